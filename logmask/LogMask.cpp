#include "LogMask.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace logmask {

namespace {

// Names, keys and URL syntax are ASCII: folded and classed without the
// locale, which also keeps the per-byte cost of every log line low.
constexpr char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_alnum(char c)
{
    return is_ascii_alpha(c) || (c >= '0' && c <= '9');
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) { return p == lower(t); });
}

// Parts of names (in lower case) that a name may hold, looked up by the
// letter they start with.
class NameParts {
public:
    NameParts(std::initializer_list<std::string_view> parts) : m_parts(parts)
    {
        for (const std::string_view part : m_parts) {
            m_shortest = std::min(m_shortest, part.size());
            m_first[static_cast<unsigned char>(part.front())] = true;
        }
    }

    // Whether the name holds one of the parts, in any case. Every name of
    // every line passes here: the name is folded as it is read, and only
    // parts that start with the letter at hand are compared.
    bool in(std::string_view name) const
    {
        for (size_t at = 0; at + m_shortest <= name.size(); ++at) {
            const char first = lower(name[at]);
            if (!m_first[static_cast<unsigned char>(first)])
                continue;
            for (const std::string_view part : m_parts) {
                if (part.front() != first || part.size() > name.size() - at)
                    continue;
                size_t k = 1;
                while (k < part.size() && lower(name[at + k]) == part[k])
                    ++k;
                if (k == part.size())
                    return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string_view> m_parts;
    size_t m_shortest = std::string_view::npos;
    bool m_first[256] = {};
};

// ---- The forms a value takes in the texts that carry it ----------------

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

bool is_unreserved(unsigned char c)
{
    return is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percent_encoded(std::string_view value, const char* hex, bool plus_for_space)
{
    std::string out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(ch);
        } else if (plus_for_space && c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const char l = lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// "%XY" decoded; a '%' that does not start two hexadecimal digits stays.
std::string percent_decoded(std::string_view value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const int high = hex_value(value[i + 1]);
            const int low = hex_value(value[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return out;
}

std::string json_escaped(std::string_view value, bool escape_slash)
{
    std::string out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += escape_slash ? "\\/" : "/";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kLowerHex[c >> 4]);
                out.push_back(kLowerHex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    return out;
}

std::string xml_escaped(std::string_view value)
{
    std::string out;
    for (const char ch : value) {
        switch (ch) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out.push_back(ch);
        }
    }
    return out;
}

// The value as it stands, and as a URL, a form, JSON (with "/" escaped or
// not) and XML would carry it; decoded too when it came encoded.
std::vector<std::string> forms_of(std::string_view value)
{
    std::vector<std::string> forms = {std::string(value),
                                      percent_encoded(value, kUpperHex, false),
                                      percent_encoded(value, kLowerHex, false),
                                      percent_encoded(value, kUpperHex, true),
                                      json_escaped(value, false),
                                      json_escaped(value, true),
                                      xml_escaped(value)};
    if (value.find('%') != std::string_view::npos)
        forms.push_back(percent_decoded(value));
    std::sort(forms.begin(), forms.end());
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    forms.erase(std::remove_if(forms.begin(), forms.end(),
                               [](const std::string& form) { return form.size() < kShortestValue; }),
                forms.end());
    return forms;
}

// ---- Finding remembered values -----------------------------------------

static_assert(kShortestValue >= sizeof(uint64_t), "every form has a key of eight bytes");

uint64_t key_at(const char* at)
{
    uint64_t key = 0;
    std::memcpy(&key, at, sizeof(key));
    return key;
}

// Every form of every remembered value, found by its first eight bytes: a
// bit filter answers "none here" for almost every position of a text, and
// only a hit looks at the forms with those bytes, longest first.
class Matcher {
public:
    explicit Matcher(std::vector<std::string> forms) : m_forms(std::move(forms)), m_filter(kFilterWords, 0)
    {
        m_keys.reserve(m_forms.size());
        for (uint32_t i = 0; i < m_forms.size(); ++i) {
            const uint64_t key = key_at(m_forms[i].data());
            m_keys.emplace_back(key, i);
            const size_t bit = slot(key);
            m_filter[bit >> 6] |= uint64_t(1) << (bit & 63);
        }
        std::sort(m_keys.begin(), m_keys.end(), [this](const auto& a, const auto& b) {
            return a.first != b.first ? a.first < b.first : m_forms[a.second].size() > m_forms[b.second].size();
        });
    }

    const std::vector<std::string>& forms() const { return m_forms; }

    // The length of the longest form that starts at `at`, 0 when none does.
    size_t match_at(std::string_view text, size_t at) const
    {
        if (text.size() - at < kShortestValue)
            return 0;
        const uint64_t key = key_at(text.data() + at);
        const size_t bit = slot(key);
        if (((m_filter[bit >> 6] >> (bit & 63)) & 1) == 0)
            return 0;
        auto first = std::lower_bound(m_keys.begin(), m_keys.end(), key,
                                      [](const std::pair<uint64_t, uint32_t>& entry, uint64_t k) {
                                          return entry.first < k;
                                      });
        for (; first != m_keys.end() && first->first == key; ++first) {
            const std::string& form = m_forms[first->second];
            if (form.size() <= text.size() - at && text.compare(at, form.size(), form) == 0)
                return form.size();
        }
        return 0;
    }

private:
    static constexpr unsigned kFilterBitsLog2 = 16;
    static constexpr size_t kFilterWords = (size_t(1) << kFilterBitsLog2) / 64;

    static size_t slot(uint64_t key)
    {
        return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kFilterBitsLog2));
    }

    std::vector<std::string> m_forms;
    std::vector<std::pair<uint64_t, uint32_t>> m_keys;
    std::vector<uint64_t> m_filter;
};

struct Remembered {
    uint64_t used = 0;
    std::vector<std::string> forms;
};

// Made on first use and never destroyed: threads may log while the
// process exits. A new matcher is built under `mutex` (one writer at a
// time); a logging thread takes only `matcher_mutex`, for the pointer, and
// never waits for a build.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Remembered> values;
    uint64_t clock = 0;
    std::mutex matcher_mutex;
    std::shared_ptr<const Matcher> matcher;

    static Registry& instance()
    {
        static Registry* registry = new Registry;
        return *registry;
    }
};

std::shared_ptr<const Matcher> current_matcher()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.matcher_mutex);
    return r.matcher;
}

// Where the text starts with the end of a form (at least this long), or
// ends with its start: the rest of the form lay in the piece before or
// after. Shorter fragments are no use to anyone and too common by chance.
constexpr size_t kShortestFragment = 4;

// The length of the longest proper suffix of a form that begins the text.
size_t leading_fragment(const Matcher& matcher, std::string_view text)
{
    if (text.size() < kShortestFragment)
        return 0;
    const std::string_view head = text.substr(0, kShortestFragment);
    size_t longest = 0;
    for (const std::string& form : matcher.forms()) {
        for (size_t j = form.find(head, 1); j != std::string::npos; j = form.find(head, j + 1)) {
            const size_t length = form.size() - j;
            if (length > longest && length <= text.size() && text.compare(0, length, form, j, length) == 0) {
                longest = length;
                break; // later starts are shorter
            }
        }
    }
    return longest;
}

// The length of the longest proper prefix of a form that ends the text.
size_t trailing_fragment(const Matcher& matcher, std::string_view text)
{
    if (text.size() < kShortestFragment)
        return 0;
    const std::string_view tail = text.substr(text.size() - kShortestFragment);
    size_t longest = 0;
    for (const std::string& form : matcher.forms()) {
        for (size_t j = form.find(tail); j != std::string::npos; j = form.find(tail, j + 1)) {
            const size_t length = j + kShortestFragment;
            if (length < form.size() && length > longest && length <= text.size() &&
                text.compare(text.size() - length, length, form, 0, length) == 0)
                longest = length;
        }
    }
    return longest;
}

bool inside_a_form(const Matcher& matcher, std::string_view text)
{
    return text.size() >= kShortestFragment &&
           std::any_of(matcher.forms().begin(), matcher.forms().end(), [&](const std::string& form) {
               return form.size() > text.size() && form.find(text) != std::string::npos;
           });
}

std::string mask_values_with(const Matcher* matcher, std::string_view text)
{
    if (matcher == nullptr || text.size() < kShortestValue)
        return std::string(text);
    std::string out;
    size_t copied = 0;
    for (size_t i = 0; i + kShortestValue <= text.size();) {
        const size_t length = matcher->match_at(text, i);
        if (length == 0) {
            ++i;
            continue;
        }
        if (out.empty())
            out.reserve(text.size());
        out.append(text.substr(copied, i - copied)).append(kRedacted);
        i += length;
        copied = i;
    }
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

// ---- URLs --------------------------------------------------------------

bool is_scheme_char(char c)
{
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

// Where a URL written inside a longer text ends.
bool ends_url(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' || c == '>' ||
           c == '\\' || c == '`';
}

// A login that holds no password and ends in a mark of masking: a stream
// URL's "zelvo:///rtsp___***@host", as its own masking writes it.
bool masked_already(std::string_view login)
{
    auto ends_with = [&](std::string_view end) {
        return login.size() >= end.size() && login.substr(login.size() - end.size()) == end;
    };
    return login.find(':') == std::string_view::npos && (ends_with("***") || ends_with(kRedacted));
}

bool is_secret_query_name(std::string_view name)
{
    // Never destroyed, as the registry: threads may log while the process exits.
    static const NameParts& parts =
        *new NameParts{"signature", "credential", "token", "key", "secret", "ticket", "passw", "auth"};
    return parts.in(percent_decoded(name));
}

// ---- Names -------------------------------------------------------------

// Header lines whose whole value is a credential.
constexpr std::string_view kSecretHeaders[] = {"authorization", "x-oss-security-token", "x-amz-security-token"};

bool is_name_char(char c)
{
    return is_ascii_alnum(c) || c == '_' || c == '-';
}

// Parts of a field name that mark its value as a credential. A bind ticket,
// once posted, ties a printer to the account: it counts too, as do a
// presigned upload URL, its ticket and its signature, the storage's key id
// and the texts a storage signs, which hold its security token.
bool is_secret_name(std::string_view name)
{
    static const NameParts& parts =
        *new NameParts{"token", "password", "passwd", "secret", "authorization", "ticket", "upload_url",
                       "authkey", "signature", "credential", "accesskey", "stringtosign", "canonicalrequest"};
    return parts.in(name);
}

// How a value opens: bare, with a quote, or with an escaped quote (JSON
// inside a JSON text).
enum class ValueOpening { Bare, Quote, EscapedQuote };

// Where a value that follows a name starts: past a closing quote (plain or
// escaped), blanks, ':' or '=' (the separator), blanks and an opening quote.
// npos when the name is not followed by a value.
size_t value_start(std::string_view text, size_t at, ValueOpening& opening, char& separator)
{
    auto skip_quote = [&](size_t i, ValueOpening* kind) {
        if (i < text.size() && text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '"') {
            if (kind)
                *kind = ValueOpening::EscapedQuote;
            return i + 2;
        }
        if (i < text.size() && text[i] == '"') {
            if (kind)
                *kind = ValueOpening::Quote;
            return i + 1;
        }
        return i;
    };
    auto skip_blanks = [&](size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        return i;
    };
    size_t i = skip_blanks(skip_quote(at, nullptr));
    if (i >= text.size() || (text[i] != ':' && text[i] != '='))
        return std::string_view::npos;
    separator = text[i];
    i = skip_blanks(i + 1);
    opening = ValueOpening::Bare;
    return skip_quote(i, &opening);
}

// The end of a value. A quoted one (a URL with its query, say) ends at its
// closing quote, escapes inside skipped; one opened by an escaped quote at
// the next escaped quote. A bare one ends at a quote, a backslash, a
// separator, white space or the end of the text; a bare "Bearer" or
// "Basic" goes on with the credential after its blank.
size_t value_end(std::string_view text, size_t at, ValueOpening opening)
{
    if (opening == ValueOpening::Quote) {
        size_t i = at;
        while (i < text.size() && text[i] != '"')
            i += text[i] == '\\' ? 2 : 1;
        return std::min(i, text.size());
    }
    if (opening == ValueOpening::EscapedQuote) {
        const size_t end = text.find("\\\"", at);
        return end == std::string_view::npos ? text.size() : end;
    }
    auto word_end = [&](size_t i) {
        while (i < text.size() && std::string_view("\"\\&,;} \t\r\n").find(text[i]) == std::string_view::npos)
            ++i;
        return i;
    };
    size_t end = word_end(at);
    const std::string_view word = text.substr(at, end - at);
    if ((starts_with_nocase(word, "bearer") && word.size() == 6) ||
        (starts_with_nocase(word, "basic") && word.size() == 5)) {
        if (end < text.size() && text[end] == ' ')
            end = word_end(end + 1);
    }
    return end;
}

// A header line at `i` whose value is a credential: the value's start and
// end, or false.
bool secret_header_at(std::string_view text, size_t i, size_t& start, size_t& end)
{
    const auto header = std::find_if(std::begin(kSecretHeaders), std::end(kSecretHeaders),
                                     [&](std::string_view name) { return starts_with_nocase(text.substr(i), name); });
    if (header == std::end(kSecretHeaders))
        return false;
    size_t colon = i + header->size();
    while (colon < text.size() && (text[colon] == ' ' || text[colon] == '\t'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':')
        return false;
    start = colon + 1;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t'))
        ++start;
    end = std::min(text.find_first_of("\r\n", start), text.size());
    return true;
}

} // namespace

void remember(std::string_view value)
{
    if (value.size() < kShortestValue || value.size() > kLongestValue)
        return;
    try {
        Registry& r = Registry::instance();
        std::lock_guard<std::mutex> lock(r.mutex);
        const std::string key(value);
        const auto found = r.values.find(key);
        if (found != r.values.end()) {
            found->second.used = ++r.clock;
            return;
        }
        r.values.emplace(key, Remembered{++r.clock, forms_of(value)});
        if (r.values.size() > kKeptValues) {
            const auto oldest = std::min_element(r.values.begin(), r.values.end(), [](const auto& a, const auto& b) {
                return a.second.used < b.second.used;
            });
            r.values.erase(oldest);
        }
        std::vector<std::string> forms;
        for (const auto& entry : r.values)
            forms.insert(forms.end(), entry.second.forms.begin(), entry.second.forms.end());
        auto built = std::make_shared<const Matcher>(std::move(forms));
        std::lock_guard<std::mutex> swap(r.matcher_mutex);
        r.matcher = std::move(built);
    } catch (...) {
        // Out of memory: the value goes unmasked rather than the caller down.
    }
}

void remember_url(std::string_view url)
{
    const size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        const size_t host = scheme_end + 3;
        const size_t authority_end = std::min(url.find_first_of("/?#", host), url.size());
        const size_t at = url.substr(host, authority_end - host).rfind('@');
        if (at != std::string_view::npos) {
            const std::string_view userinfo = url.substr(host, at);
            const size_t colon = userinfo.find(':');
            if (colon != std::string_view::npos)
                remember(userinfo.substr(colon + 1));
        }
    }
    const size_t question = url.find('?');
    if (question == std::string_view::npos)
        return;
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && is_secret_query_name(pair.substr(0, equals)))
            remember(pair.substr(equals + 1));
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
}

size_t remembered_count()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.values.size();
}

std::string mask_url_userinfo(std::string_view text)
{
    std::string out;
    size_t copied = 0;
    for (size_t from = 0;;) {
        const size_t marker = text.find("://", from);
        if (marker == std::string_view::npos)
            break;
        size_t scheme = marker;
        while (scheme > 0 && is_scheme_char(text[scheme - 1]))
            --scheme;
        while (scheme < marker && !is_ascii_alpha(text[scheme]))
            ++scheme;
        const size_t start = marker + 3;
        size_t end = start;
        while (end < text.size() && !ends_url(text[end]))
            ++end;
        // The last "@" ends the user information: a password may hold "/",
        // "?", "#" or "@" itself, and a path with an "@" is rare enough to
        // lose its host from a line.
        const size_t at = scheme < marker ? text.substr(start, end - start).rfind('@') : std::string_view::npos;
        if (at != std::string_view::npos && at > 0 && !masked_already(text.substr(start, at))) {
            out.append(text.substr(copied, start - copied)).append(kRedacted);
            copied = start + at;
        }
        from = std::max(end, start);
    }
    if (copied == 0)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string mask_names(std::string_view text, Names where)
{
    // Most lines hold no credential: text is only copied once a value is
    // masked, and then in whole runs.
    std::string out;
    bool changed = false;
    size_t copied = 0;
    const auto mask = [&](size_t from, size_t to) {
        if (!changed)
            out.reserve(text.size());
        changed = true;
        out.append(text.substr(copied, from - copied)).append(kRedacted);
        copied = to;
    };
    size_t i = 0;
    while (i < text.size()) {
        size_t start = 0;
        size_t stop = 0;
        if ((i == 0 || text[i - 1] == '\n') && secret_header_at(text, i, start, stop)) {
            mask(start, stop);
            i = stop;
            continue;
        }
        if (!is_name_char(text[i]) || (i > 0 && is_name_char(text[i - 1]))) {
            ++i;
            continue;
        }
        const size_t name_start = i;
        size_t end = i;
        while (end < text.size() && is_name_char(text[end]))
            ++end;
        const std::string_view name = text.substr(i, end - i);
        i = end;
        if (!is_secret_name(name))
            continue;
        // An XML element: its text up to the next closing tag.
        if (name_start > 0 && text[name_start - 1] == '<' && end < text.size() && text[end] == '>') {
            const size_t closing = std::min(text.find("</", end + 1), text.size());
            mask(end + 1, closing);
            i = closing;
            continue;
        }
        // A quoted name is JSON, whose credentials are texts; a number or
        // an object after it ("tokens_left": 3) is no credential.
        const bool quoted_name = name_start > 0 && text[name_start - 1] == '"';
        ValueOpening opening = ValueOpening::Bare;
        char separator = 0;
        start = value_start(text, end, opening, separator);
        if (start == std::string_view::npos || (opening == ValueOpening::Bare && quoted_name))
            continue;
        // Free text of a log line may read "name: words".
        if (where == Names::Structured && !quoted_name && separator == ':')
            continue;
        const size_t value_stop = value_end(text, start, opening);
        // A value masked already ("***" is the stream URLs' own mark) stays.
        const std::string_view value = text.substr(start, value_stop - start);
        if (value == "***" || value == kRedacted)
            continue;
        mask(start, value_stop);
        i = value_stop;
    }
    if (!changed)
        return std::string(text);
    out.append(text.substr(copied));
    return out;
}

std::string mask_line(std::string_view text)
{
    const std::shared_ptr<const Matcher> matcher = current_matcher();
    return mask_names(mask_url_userinfo(mask_values_with(matcher.get(), text)), Names::Structured);
}

std::string mask_text(std::string_view text)
{
    const std::shared_ptr<const Matcher> matcher = current_matcher();
    return mask_names(mask_url_userinfo(mask_values_with(matcher.get(), text)), Names::Everywhere);
}

std::string mask_text_piece(std::string_view text)
{
    const std::shared_ptr<const Matcher> matcher = current_matcher();
    if (!matcher)
        return mask_text(text);
    if (inside_a_form(*matcher, text))
        return std::string(kRedacted);
    const size_t head = leading_fragment(*matcher, text);
    const size_t tail = trailing_fragment(*matcher, text.substr(head));
    std::string values = head > 0 ? std::string(kRedacted) : std::string();
    values += mask_values_with(matcher.get(), text.substr(head, text.size() - head - tail));
    if (tail > 0)
        values += kRedacted;
    return mask_names(mask_url_userinfo(values), Names::Everywhere);
}

} // namespace logmask
