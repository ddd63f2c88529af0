#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#include <limits>
#include <numeric>

#include "MaskParts.h"

namespace logmask {

namespace detail {

namespace {

// ---- Decoding ----------------------------------------------------------

// What one escape stands for: at most the four bytes of a UTF-8 character.
struct Decoded {
    char bytes[4];
    size_t size = 0;

    void push_back(char c) { bytes[size++] = c; }
};

void append_utf8(Decoded& out, uint32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

bool is_scalar(uint32_t code)
{
    return code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

// `digits` hexadecimal digits at `at`, or -1.
long hex_number(std::string_view text, size_t at, size_t digits)
{
    if (at + digits > text.size())
        return -1;
    long value = 0;
    for (size_t i = 0; i < digits; ++i) {
        const int digit = hex_value(text[at + i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// The named references of HTML that stand for a character of URL syntax
// (RFC 3986's delimiters, "%", "." and "_", and the backslash some readers
// take for a slash), with XML's: a URL written with them reads as one.
// Sorted, and as HTML has them, in their letter case.
constexpr std::pair<std::string_view, char> kNamedReferences[] = {
    {"amp", '&'},    {"apos", '\''},   {"ast", '*'},    {"bsol", '\\'},  {"colon", ':'},  {"comma", ','},
    {"commat", '@'}, {"dollar", '$'},  {"equals", '='}, {"excl", '!'},    {"gt", '>'},     {"lbrack", '['},
    {"lowbar", '_'}, {"lpar", '('},    {"lsqb", '['},   {"lt", '<'},      {"midast", '*'}, {"num", '#'},
    {"percnt", '%'}, {"period", '.'},  {"plus", '+'},   {"quest", '?'},   {"quot", '"'},   {"rbrack", ']'},
    {"rpar", ')'},   {"rsqb", ']'},    {"semi", ';'},   {"sol", '/'},
};

constexpr bool references_in_order()
{
    for (size_t i = 1; i < std::size(kNamedReferences); ++i) {
        if (!(kNamedReferences[i - 1].first < kNamedReferences[i].first))
            return false;
    }
    return true;
}
static_assert(references_in_order(), "named references are looked up by binary search");

// A named reference at `at` ("&colon;"): its length, or 0.
size_t named_reference(std::string_view text, size_t at, Decoded& decoded)
{
    constexpr size_t kLongestName = 6;
    const size_t end = text.substr(at + 1, kLongestName + 1).find(';');
    if (end == std::string_view::npos || end == 0)
        return 0;
    const std::string_view name = text.substr(at + 1, end);
    const auto found = std::lower_bound(std::begin(kNamedReferences), std::end(kNamedReferences), name,
                                        [](const auto& reference, std::string_view n) { return reference.first < n; });
    if (found == std::end(kNamedReferences) || found->first != name)
        return 0;
    decoded.push_back(found->second);
    return end + 2;
}

// An escape at `at`: its length and what it stands for, or 0.
size_t escape_at(std::string_view text, size_t at, Decoded& decoded)
{
    decoded.size = 0;
    const char c = text[at];
    if (c == '%') {
        const long byte = hex_number(text, at + 1, 2);
        if (byte < 0)
            return 0;
        decoded.push_back(static_cast<char>(byte));
        return 3;
    }
    if (c == '\\' && at + 1 < text.size()) {
        const char next = text[at + 1];
        char meant = 0;
        switch (next) {
        case '"':
        case '\\':
        case '/':
            meant = next;
            break;
        case 'b':
            meant = '\b';
            break;
        case 'f':
            meant = '\f';
            break;
        case 'n':
            meant = '\n';
            break;
        case 'r':
            meant = '\r';
            break;
        case 't':
            meant = '\t';
            break;
        case 'u':
            break;
        default:
            return 0;
        }
        if (meant != 0) {
            decoded.push_back(meant);
            return 2;
        }
        const long code = hex_number(text, at + 2, 4);
        if (code < 0)
            return 0;
        if (code >= 0xD800 && code <= 0xDBFF && text.compare(at + 6, 2, "\\u") == 0) {
            const long low = hex_number(text, at + 8, 4);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(decoded, 0x10000 + ((static_cast<uint32_t>(code) - 0xD800) << 10) +
                                         (static_cast<uint32_t>(low) - 0xDC00));
                return 12;
            }
        }
        if (!is_scalar(static_cast<uint32_t>(code)))
            return 0;
        append_utf8(decoded, static_cast<uint32_t>(code));
        return 6;
    }
    if (c == '&') {
        if (text.compare(at, 2, "&#") != 0)
            return named_reference(text, at, decoded);
        const bool hex = at + 2 < text.size() && lower(text[at + 2]) == 'x';
        size_t i = at + (hex ? 3 : 2);
        uint32_t code = 0;
        const size_t first = i;
        while (i < text.size() && i - first < 8) {
            const int digit = hex ? hex_value(text[i]) : (text[i] >= '0' && text[i] <= '9' ? text[i] - '0' : -1);
            if (digit < 0)
                break;
            code = code * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
            ++i;
        }
        if (i == first || i >= text.size() || text[i] != ';' || !is_scalar(code))
            return 0;
        append_utf8(decoded, code);
        return i + 1 - at;
    }
    return 0;
}

} // namespace

// The characters an escape starts with.
constexpr std::array<bool, 256> kEscapeStart = [] {
    std::array<bool, 256> starts{};
    starts['%'] = starts['\\'] = starts['&'] = true;
    return starts;
}();

bool decode_layer(std::string_view text, const Layer* previous, Layer& out)
{
    Decoded decoded;
    size_t length = 0;
    // Where the next escape starts (what it stands for in `decoded`, its
    // length in `length`), or the text's end. Most texts hold none: they
    // are only read.
    auto next_escape = [&](size_t i) {
        for (; i < text.size(); ++i) {
            if (kEscapeStart[static_cast<unsigned char>(text[i])] && (length = escape_at(text, i, decoded)) != 0)
                return i;
        }
        return text.size();
    };
    size_t escape = next_escape(0);
    if (escape == text.size())
        return false;
    const std::vector<uint32_t>* from = previous != nullptr ? &previous->from : nullptr;
    out.decodings = previous != nullptr ? previous->decodings + 1 : 1;
    // No escape stands for more bytes than it is written with.
    out.text.resize(text.size());
    out.from.resize(text.size() + 1);
    out.made.resize(text.size());
    auto origin = [&](size_t i) { return from != nullptr ? (*from)[i] : static_cast<uint32_t>(i); };
    size_t written = 0;
    for (size_t copied = 0;;) {
        const size_t n = escape - copied;
        std::memcpy(&out.text[written], text.data() + copied, n);
        if (previous != nullptr) {
            std::memcpy(&out.from[written], from->data() + copied, n * sizeof(uint32_t));
            std::memcpy(&out.made[written], previous->made.data() + copied, n);
            written += n;
        } else {
            std::memset(&out.made[written], 0, n);
            for (size_t i = copied; i < escape; ++i)
                out.from[written++] = static_cast<uint32_t>(i);
        }
        if (escape == text.size())
            break;
        const uint32_t start = origin(escape);
        const auto made = static_cast<uint8_t>(out.decodings << 1 | (text[escape] == '%' ? 1 : 0));
        for (size_t i = 0; i < decoded.size; ++i) {
            out.text[written] = decoded.bytes[i];
            out.made[written] = made;
            out.from[written++] = start;
        }
        copied = escape + length;
        escape = next_escape(copied);
    }
    out.text.resize(written);
    out.made.resize(written);
    out.from[written] = origin(text.size());
    out.from.resize(written + 1);
    return true;
}

std::string percent_decoded(std::string_view value)
{
    std::string out;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            const long byte = hex_number(value, i + 1, 2);
            if (byte >= 0) {
                out.push_back(static_cast<char>(byte));
                i += 2;
                continue;
            }
        }
        out.push_back(value[i]);
    }
    return out;
}

// ---- Base64 ------------------------------------------------------------

namespace {

// A base64 digit's value (standard or URL-safe), -1 for any other
// character: "=" pads, and ends a run.
constexpr std::array<int8_t, 256> kBase64Digits = [] {
    std::array<int8_t, 256> digits{};
    for (auto& digit : digits)
        digit = -1;
    for (int i = 0; i < 26; ++i) {
        digits['A' + i] = static_cast<int8_t>(i);
        digits['a' + i] = static_cast<int8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        digits['0' + i] = static_cast<int8_t>(52 + i);
    digits['+'] = digits['-'] = 62;
    digits['/'] = digits['_'] = 63;
    return digits;
}();

int base64_digit(char c)
{
    return kBase64Digits[static_cast<unsigned char>(c)];
}

// Decodes n base64 digits into out from `at` on: where it ends. A last
// digit that completes no byte adds none.
size_t decode_base64(const char* digits, size_t n, char* out, size_t at)
{
    auto bits = [&](size_t k) { return static_cast<uint32_t>(base64_digit(digits[k])); };
    size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        const uint32_t group = bits(k) << 18 | bits(k + 1) << 12 | bits(k + 2) << 6 | bits(k + 3);
        out[at++] = static_cast<char>(group >> 16);
        out[at++] = static_cast<char>(group >> 8);
        out[at++] = static_cast<char>(group);
    }
    if (n - k >= 2) {
        const uint32_t group = bits(k) << 18 | bits(k + 1) << 12 | (n - k == 3 ? bits(k + 2) << 6 : 0);
        out[at++] = static_cast<char>(group >> 16);
        if (n - k == 3)
            out[at++] = static_cast<char>(group >> 8);
    }
    return at;
}

// What a search of decoded runs works in, kept by each thread.
struct Base64Work {
    // The runs decoded from each offset, each ended by a line feed, which
    // is no token's character.
    std::string decoded;
    // Where each decoding starts in `decoded`, and which run it is of.
    std::vector<std::pair<uint32_t, uint32_t>> starts;
    std::vector<Span> runs;
};

// The longest buffers a thread keeps.
constexpr size_t kKeptDecoded = size_t(1) << 17;

} // namespace

void base64_spans(std::string_view text, const ValueMatcher& values, Spans& spans)
{
    // A run shorter than the base64 of the shortest value remembered holds
    // none. What precedes a login in a run may be any number of base64
    // characters ("auth/", a URL's path, a token's name glued to it): each
    // run is decoded from each of its first four characters, one of which
    // starts the login's first group.
    const size_t shortest = values.shortest();
    if (shortest == 0 || text.size() >= std::numeric_limits<uint32_t>::max())
        return;
    const size_t shortest_run = (4 * shortest + 2) / 3;
    Base64Work spare;
    Base64Work& work = ThreadKept<Base64Work>::get(spare);
    struct Trim {
        Base64Work& work;
        ~Trim()
        {
            if (work.decoded.capacity() > kKeptDecoded) {
                std::string().swap(work.decoded);
                std::vector<std::pair<uint32_t, uint32_t>>().swap(work.starts);
                std::vector<Span>().swap(work.runs);
            }
        }
    } trim{work};
    work.decoded.clear();
    work.starts.clear();
    work.runs.clear();
    for (size_t i = 0; i < text.size();) {
        if (base64_digit(text[i]) < 0) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < text.size() && base64_digit(text[end]) >= 0)
            ++end;
        if (end - i >= shortest_run) {
            // Each decoding's bytes and its line feed.
            size_t at = work.decoded.size();
            work.decoded.resize(at + 4 * ((end - i) / 4 * 3 + 3));
            char* out = work.decoded.data();
            for (size_t offset = 0; offset < 4 && end - i - offset >= shortest_run; ++offset) {
                work.starts.emplace_back(static_cast<uint32_t>(at), static_cast<uint32_t>(work.runs.size()));
                at = decode_base64(text.data() + i + offset, end - i - offset, out, at);
                out[at++] = '\n';
            }
            work.decoded.resize(at);
            size_t padded = end;
            while (padded < text.size() && padded - end < 2 && text[padded] == '=')
                ++padded;
            work.runs.push_back({i, padded});
        }
        i = end;
    }
    if (work.runs.empty())
        return;
    Spans found;
    values.find(work.decoded, found);
    // Spans and decodings come in order: each decoding that a span reaches
    // into masks its run.
    Spans masked;
    size_t next = 0;
    for (const Span& span : found.all()) {
        while (next + 1 < work.starts.size() && work.starts[next + 1].first <= span.start)
            ++next;
        for (size_t k = next; k < work.starts.size() && work.starts[k].first < span.end; ++k) {
            const Span& run = work.runs[work.starts[k].second];
            masked.add(run.start, run.end);
        }
    }
    spans.merge(masked);
}

// ---- URLs --------------------------------------------------------------

namespace {

bool is_scheme_char(char c)
{
    return is_ascii_alnum(c) || c == '+' || c == '-' || c == '.';
}

// Where a URL written inside a longer text ends.
// Looked up: every character of every URL is.
constexpr std::array<bool, 256> kEndsUrl = [] {
    std::array<bool, 256> ends{};
    for (const char c : {' ', '\t', '\r', '\n', '\f', '\v', '"', '\'', '<', '>', '\\', '`'})
        ends[static_cast<unsigned char>(c)] = true;
    return ends;
}();

bool ends_url(char c)
{
    return kEndsUrl[static_cast<unsigned char>(c)];
}

// What may stand before a scheme-relative "//": not a path's or a word's
// character.
bool opens_url(char c)
{
    return ends_url(c) || c == '(' || c == '[' || c == '{' || c == '=' || c == ',' || c == ';';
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

// Where libcurl's authority of a URL that starts at `start` ends: at the
// first "/", "?" or "#", and before the end of the URL in the text, but
// for a backslash, which libcurl reads as any other character.
size_t libcurl_authority_end(std::string_view text, size_t start)
{
    size_t end = start;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' &&
           (text[end] == '\\' || !ends_url(text[end])))
        ++end;
    return end;
}

} // namespace

void each_url(std::string_view text, const Received* received,
              const std::function<void(std::string_view read, size_t start, const UrlReadings& readings,
                                       bool needs_password)>& found)
{
    // In a decoded text, a URL is read in a copy that holds the characters
    // of URL syntax that were percent-encoded where it was written as "%":
    // they are its data. One copy for each layer a URL was written at,
    // made when first needed.
    constexpr size_t kLevels = kDecodings + 2;
    std::string copies[kLevels];
    std::string_view views[kLevels];
    bool ready[kLevels] = {};
    // The fallback search of each text read.
    FallbackSearch searches[kLevels];
    auto level_of = [&](size_t syntax) -> size_t {
        if (received == nullptr)
            return 0;
        const int written = received->written_at(syntax);
        const size_t level = static_cast<size_t>(std::min(written + 1, static_cast<int>(kLevels) - 1));
        if (!ready[level]) {
            ready[level] = true;
            views[level] = text;
            for (size_t i = 0; i < text.size(); ++i) {
                const char c = text[i];
                if ((c != '@' && c != '/' && c != '?' && c != '#' && c != ':') ||
                    !received->percent_encoded(i, written))
                    continue;
                if (copies[level].empty())
                    copies[level].assign(text);
                copies[level][i] = '%';
            }
            if (!copies[level].empty())
                views[level] = copies[level];
        }
        return level;
    };
    if (received == nullptr) {
        ready[0] = true;
        views[0] = text;
    }
    // Where a URL ends, found only once it is taken: slashes that start
    // none cost no more than themselves. A URL inside another ends where
    // that one does: its end is known.
    size_t known_end = 0;
    auto url_end = [&](size_t start) {
        if (start < known_end)
            return known_end;
        size_t end = start;
        while (end < text.size() && !ends_url(text[end]))
            ++end;
        known_end = end;
        return end;
    };
    for (size_t from = 0;;) {
        const size_t slash = text.find('/', from);
        if (slash == std::string_view::npos)
            return;
        from = slash + 1;
        if (slash > 0 && text[slash - 1] == ':') {
            size_t scheme = slash - 1;
            while (scheme > 0 && is_scheme_char(text[scheme - 1]))
                --scheme;
            while (scheme < slash - 1 && !is_ascii_alpha(text[scheme]))
                ++scheme;
            if (scheme == slash - 1)
                continue; // ":/" with no scheme
            size_t start = slash;
            while (start < text.size() && text[start] == '/')
                ++start;
            const size_t slashes = start - slash;
            from = start;
            if (slashes > 3)
                continue;
            const size_t end = url_end(start);
            const size_t level = level_of(slash - 1);
            const std::string_view read = views[level];
            FallbackSearch& search = searches[level];
            if (slashes == 3) {
                // A stream path: "zelvo:///rtsp___user:password@host/...".
                size_t kind = start;
                while (kind < end && is_scheme_char(text[kind]))
                    ++kind;
                if (kind > start && text.compare(kind, 3, "___") == 0 && kind + 3 <= end) {
                    const size_t login = kind + 3;
                    found(read, login, detail::read_url(read.substr(login, end - login), search), false);
                    from = login;
                    continue;
                }
            }
            UrlReadings readings;
            if (slashes == 2)
                readings = detail::read_url(read.substr(start, end - start), search);
            readings.libcurl = libcurl_reading(read.substr(start, libcurl_authority_end(read, start) - start));
            found(read, start, readings, false);
        } else if (slash + 1 < text.size() && text[slash + 1] == '/') {
            // The second "/" starts nothing: no ":" or opening stands before it.
            from = slash + 2;
            if (slash > 0 && !opens_url(text[slash - 1]))
                continue;
            // "//user:password@host": taken for a URL only with a password.
            const size_t start = slash + 2;
            const size_t end = url_end(start);
            const size_t level = level_of(slash);
            const std::string_view read = views[level];
            found(read, start, detail::read_url(read.substr(start, end - start), searches[level]), true);
        }
    }
}

void url_login_spans(std::string_view text, Spans& spans, const Received* received)
{
    // The standard reading's login, and the password another reading would
    // send (libcurl's also where it would refuse the host: a lenient reader
    // may not): the log hides every reading, while the standard reading's
    // host stays readable.
    each_url(text, received,
             [&](std::string_view read, size_t start, const UrlReadings& readings, bool needs_password) {
                 const UrlAuthority& standard = readings.standard;
                 if (standard.login_end != UrlAuthority::npos && standard.login_end > 0) {
                     const std::string_view login = read.substr(start, standard.login_end);
                     if (!(needs_password && standard.password_begin == UrlAuthority::npos) &&
                         !masked_already(login))
                         spans.add(start, start + standard.login_end);
                 }
                 for (const UrlAuthority* reading : {&readings.libcurl, &readings.fallback}) {
                     if (reading->login_end != UrlAuthority::npos && reading->password_begin != UrlAuthority::npos)
                         spans.add(start + reading->password_begin, start + reading->login_end);
                 }
             });
}

// ---- Names -------------------------------------------------------------

namespace {

// Names of credentials as name_kind compares them: lower case, without
// separators. A bind ticket, once posted, ties a printer to the account;
// a presigned upload URL carries its signature; a storage's key id and the
// texts it signs (which hold its security token) count too.
struct ListedName {
    std::string_view name;
    NameKind kind;
};
constexpr ListedName kNames[] = {
    {"accesscode", NameKind::Password},
    {"accesskey", NameKind::Secret},
    {"accesskeyid", NameKind::Secret},
    {"accesskeysecret", NameKind::Secret},
    {"accesstoken", NameKind::Secret},
    {"apikey", NameKind::Secret},
    {"authkey", NameKind::Secret},
    {"authorization", NameKind::Secret},
    {"autotesttoken", NameKind::Secret},
    {"awsaccesskeyid", NameKind::Secret},
    {"bindticket", NameKind::Secret},
    {"canonicalrequest", NameKind::Secret},
    {"canonicalrequestbytes", NameKind::Secret},
    {"clientsecret", NameKind::Secret},
    {"cookie", NameKind::Secret},
    {"credential", NameKind::Secret},
    {"credentials", NameKind::Secret},
    {"devaccesscode", NameKind::Password},
    {"ftppassword", NameKind::Password},
    {"idtoken", NameKind::Secret},
    {"ossaccesskeyid", NameKind::Secret},
    {"pass", NameKind::Password},
    {"passwd", NameKind::Password},
    {"password", NameKind::Password},
    {"proxyauthorization", NameKind::Secret},
    {"pwd", NameKind::Password},
    {"refreshtoken", NameKind::Secret},
    {"secret", NameKind::Secret},
    {"secretaccesskey", NameKind::Secret},
    {"secretkey", NameKind::Secret},
    {"securitytoken", NameKind::Secret},
    {"sessiontoken", NameKind::Secret},
    {"setcookie", NameKind::Secret},
    {"sig", NameKind::Secret},
    {"sign", NameKind::Secret},
    {"signature", NameKind::Secret},
    {"signatureprovided", NameKind::Secret},
    {"stringtosign", NameKind::Secret},
    {"stringtosignbytes", NameKind::Secret},
    {"ticket", NameKind::Secret},
    {"token", NameKind::Secret},
    {"uploadticket", NameKind::Secret},
    {"uploadurl", NameKind::Secret},
    {"xaccesstoken", NameKind::Secret},
    {"xamzcredential", NameKind::Secret},
    {"xamzsecuritytoken", NameKind::Secret},
    {"xamzsignature", NameKind::Secret},
    {"xapikey", NameKind::Secret},
    {"xosssecuritytoken", NameKind::Secret},
};
constexpr size_t kShortestName = 3;
constexpr size_t kLongestName = 32;

constexpr bool listed_in_order()
{
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if ((i > 0 && !(kNames[i - 1].name < kNames[i].name)) || kNames[i].name.size() < kShortestName ||
            kNames[i].name.size() > kLongestName)
            return false;
    }
    return true;
}
static_assert(listed_in_order(), "name_kind looks names up by binary search, within their lengths");

// Every name of every line is looked up: the lengths of the listed names
// by their first and last letters answer "no" for almost all of them at
// once.
struct NameFilter {
    uint64_t lengths[26][26] = {};

    NameFilter()
    {
        for (const ListedName& listed : kNames)
            lengths[listed.name.front() - 'a'][listed.name.back() - 'a'] |= uint64_t(1) << listed.name.size();
    }
};

constexpr bool is_separator(char c)
{
    return c == '_' || c == '-' || c == '.';
}

constexpr bool is_name_char(char c)
{
    return is_ascii_alnum(c) || is_separator(c);
}

bool equals_nocase(std::string_view text, std::string_view word)
{
    return text.size() == word.size() &&
           std::equal(word.begin(), word.end(), text.begin(), [](char w, char t) { return w == lower(t); });
}

bool starts_with_nocase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equals_nocase(text.substr(0, prefix.size()), prefix);
}

bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

// Header lines whose whole value is a credential.
constexpr std::string_view kSecretHeaders[] = {"authorization", "proxy-authorization", "x-oss-security-token",
                                               "x-amz-security-token", "x-api-key", "x-access-token",
                                               "cookie", "set-cookie"};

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

// How a value opens: bare, with a quote (double or single), or with an
// escaped quote (JSON inside a JSON text).
enum class ValueOpening { Bare, Quote, EscapedQuote };

// Where a value that follows a name starts: past a closing quote (plain or
// escaped), blanks, ':' or '=' (the separator), blanks and an opening quote.
// npos when the name is not followed by a value.
size_t value_start(std::string_view text, size_t at, ValueOpening& opening, char& quote, char& separator)
{
    auto skip_quote = [&](size_t i, bool opening_quote) {
        if (i + 1 < text.size() && text[i] == '\\' && text[i + 1] == '"') {
            if (opening_quote) {
                opening = ValueOpening::EscapedQuote;
                quote = '"';
            }
            return i + 2;
        }
        if (i < text.size() && is_quote(text[i])) {
            if (opening_quote) {
                opening = ValueOpening::Quote;
                quote = text[i];
            }
            return i + 1;
        }
        return i;
    };
    auto skip_blanks = [&](size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        return i;
    };
    size_t i = skip_blanks(skip_quote(at, false));
    if (i >= text.size() || (text[i] != ':' && text[i] != '='))
        return std::string_view::npos;
    separator = text[i];
    i = skip_blanks(i + 1);
    opening = ValueOpening::Bare;
    quote = 0;
    return skip_quote(i, true);
}

// The end of a value. A quoted one (a URL with its query, say) ends at its
// closing quote, escapes inside skipped; one opened by an escaped quote at
// the next escaped quote. A bare one ends at a quote, a backslash, a
// separator, white space or the end of the text; a bare "Bearer" or
// "Basic" goes on with the credential after its blank. In a decoded text
// (`from`, see name_spans), a value whose quote stood as written in the
// text as received has had its escapes decoded: it ends at the next quote
// that stood as written, and a backslash in it is its own (a received
// "pw\\" decodes to "pw\", whose backslash escapes nothing).
size_t value_end(std::string_view text, size_t at, ValueOpening opening, char quote,
                 const std::vector<uint32_t>* from)
{
    if (opening == ValueOpening::Quote) {
        auto as_written = [&](size_t i) { return from != nullptr && (*from)[i + 1] - (*from)[i] == 1; };
        size_t i = at;
        if (as_written(at - 1)) {
            while (i < text.size() && !(text[i] == quote && as_written(i)))
                ++i;
            return i;
        }
        while (i < text.size() && text[i] != quote)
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
    if (equals_nocase(word, "bearer") || equals_nocase(word, "basic")) {
        if (end < text.size() && text[end] == ' ')
            end = word_end(end + 1);
    }
    return end;
}

bool starts_number(std::string_view text, size_t at)
{
    auto digit = [&](size_t i) { return i < text.size() && text[i] >= '0' && text[i] <= '9'; };
    return digit(at) || (at < text.size() && text[at] == '-' && digit(at + 1));
}

// The name at [start, end) opens an element ("<Password>", "<Password a=..>"
// or "<ns:Password>"): where its text starts, else npos.
size_t element_text(std::string_view text, size_t start, size_t end)
{
    if (start == 0)
        return std::string_view::npos;
    size_t open = start - 1;
    if (text[open] == ':') {
        while (open > 0 && is_name_char(text[open - 1]))
            --open;
        if (open == start - 1 || open == 0)
            return std::string_view::npos;
        --open;
    }
    if (text[open] != '<' || end >= text.size())
        return std::string_view::npos;
    if (text[end] == '>')
        return end + 1;
    if (text[end] != ' ' && text[end] != '\t' && text[end] != '\r' && text[end] != '\n')
        return std::string_view::npos;
    const size_t close = text.find_first_of("<>", end);
    if (close == std::string_view::npos || text[close] != '>' || text[close - 1] == '/')
        return std::string_view::npos;
    return close + 1;
}

// What the last look at the rest of a tag found, for the next name in the
// same tag: a tag that never ends, full of names, is then read once, not
// once per name.
struct TagRest {
    // The look started here and found the first `value="..."` from there
    // at value_at (its value at [value_from, value_to)), or none before
    // tag_end (value_at npos).
    size_t from = std::string_view::npos;
    size_t tag_end = 0;
    size_t value_at = std::string_view::npos;
    size_t value_from = 0;
    size_t value_to = 0;
};

// A credential's name given as a quoted attribute, `name="passwd"`, whose
// tag goes on with `value="..."`: the value's span, else false.
bool attribute_value(std::string_view text, size_t start, size_t end, TagRest& rest, size_t& value_from,
                     size_t& value_to)
{
    if (start < 2 || end >= text.size() || !is_quote(text[start - 1]) || text[end] != text[start - 1])
        return false;
    size_t k = start - 1;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t'))
        --k;
    if (k == 0 || text[k - 1] != '=')
        return false;
    --k;
    while (k > 0 && (text[k - 1] == ' ' || text[k - 1] == '\t'))
        --k;
    if (k < 4 || !equals_nocase(text.substr(k - 4, 4), "name") || (k > 4 && is_name_char(text[k - 5])))
        return false;
    // The rest of the tag, read up to its end, unless the last look, which
    // started before, found what lies past this name.
    const size_t from = end + 1;
    const bool known = rest.from != std::string_view::npos && rest.from <= from &&
                       (rest.value_at != std::string_view::npos ? from <= rest.value_at : from < rest.tag_end);
    if (!known) {
        rest = TagRest{};
        rest.from = from;
        rest.tag_end = std::min(text.find_first_of("<>", end), text.size());
        for (size_t i = from; i + 5 <= rest.tag_end; ++i) {
            if (!equals_nocase(text.substr(i, 5), "value") || is_name_char(text[i - 1]))
                continue;
            size_t j = i + 5;
            while (j < rest.tag_end && (text[j] == ' ' || text[j] == '\t'))
                ++j;
            if (j >= rest.tag_end || text[j] != '=')
                continue;
            ++j;
            while (j < rest.tag_end && (text[j] == ' ' || text[j] == '\t'))
                ++j;
            if (j >= rest.tag_end || !is_quote(text[j]))
                continue;
            rest.value_at = i;
            rest.value_from = j + 1;
            rest.value_to = std::min(text.find(text[j], rest.value_from), text.size());
            break;
        }
    }
    if (rest.value_at == std::string_view::npos)
        return false;
    value_from = rest.value_from;
    value_to = rest.value_to;
    return true;
}

} // namespace

namespace {

// The kind of a name of the list, folded; None for any other.
NameKind listed_kind(std::string_view name)
{
    static const NameFilter* filter = new NameFilter;
    const char head = lower(name.front());
    const char tail = lower(name.back());
    if (head < 'a' || head > 'z' || tail < 'a' || tail > 'z')
        return NameKind::None;
    const uint64_t lengths = filter->lengths[head - 'a'][tail - 'a'];
    if (lengths == 0)
        return NameKind::None;
    const auto length =
        static_cast<size_t>(std::count_if(name.begin(), name.end(), [](char c) { return !is_separator(c); }));
    if (length > kLongestName || ((lengths >> length) & 1) == 0)
        return NameKind::None;
    char folded[kLongestName];
    size_t at = 0;
    for (const char c : name) {
        if (!is_separator(c))
            folded[at++] = lower(c);
    }
    const std::string_view key(folded, length);
    const auto found = std::lower_bound(std::begin(kNames), std::end(kNames), key,
                                        [](const ListedName& listed, std::string_view k) { return listed.name < k; });
    return found != std::end(kNames) && found->name == key ? found->kind : NameKind::None;
}

// Whether the name, folded, ends in a word that names a password or an
// access code ("wifi_password", "mqtt.password", "userPwd").
bool ends_in_password_word(std::string_view name)
{
    static constexpr std::string_view kEndings[] = {"password", "passwd", "pwd", "accesscode"};
    const char tail = lower(name.back());
    if (tail != 'd' && tail != 'e')
        return false;
    for (const std::string_view word : kEndings) {
        size_t left = word.size();
        for (size_t i = name.size(); i-- > 0 && left > 0;) {
            if (is_separator(name[i]))
                continue;
            if (lower(name[i]) != word[left - 1])
                break;
            --left;
        }
        if (left == 0)
            return true;
    }
    return false;
}

} // namespace

NameKind name_kind(std::string_view name)
{
    if (name.size() < kShortestName)
        return NameKind::None;
    size_t first = 0;
    while (first < name.size() && is_separator(name[first]))
        ++first;
    size_t last = name.size();
    while (last > first && is_separator(name[last - 1]))
        --last;
    if (first == last)
        return NameKind::None;
    name = name.substr(first, last - first);
    const NameKind listed = listed_kind(name);
    if (listed != NameKind::None)
        return listed;
    return ends_in_password_word(name) ? NameKind::PasswordEnding : NameKind::None;
}

bool is_literal(std::string_view value)
{
    return equals_nocase(value, "true") || equals_nocase(value, "false") || equals_nocase(value, "null");
}

void name_spans(std::string_view text, Names where, Spans& spans, const std::vector<uint32_t>* from)
{
    TagRest tag_rest;
    size_t i = 0;
    while (i < text.size()) {
        size_t start = 0;
        size_t stop = 0;
        if ((i == 0 || text[i - 1] == '\n') && secret_header_at(text, i, start, stop)) {
            spans.add(start, stop);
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
        const NameKind kind = name_kind(name);
        if (kind == NameKind::None)
            continue;
        // A flag named for a password ("has_password") tells no password.
        auto kept = [&](size_t from, size_t to) {
            return kind == NameKind::PasswordEnding && is_literal(text.substr(from, to - from));
        };
        // An element: its text up to the next closing tag.
        const size_t element = element_text(text, name_start, end);
        if (element != std::string_view::npos) {
            const size_t closing = std::min(text.find("</", element), text.size());
            if (!kept(element, closing))
                spans.add(element, closing);
            i = closing;
            continue;
        }
        if (attribute_value(text, name_start, end, tag_rest, start, stop)) {
            if (!kept(start, stop))
                spans.add(start, stop);
            i = stop;
            continue;
        }
        // A quoted name is JSON's (or a script's), whose credentials are
        // texts or numbers; an object, a list or a literal after it is none.
        const bool quoted_name = name_start > 0 && is_quote(text[name_start - 1]);
        ValueOpening opening = ValueOpening::Bare;
        char quote = 0;
        char separator = 0;
        start = value_start(text, end, opening, quote, separator);
        if (start == std::string_view::npos ||
            (opening == ValueOpening::Bare && quoted_name && !starts_number(text, start)))
            continue;
        // Free text of a log line may read "name: words".
        if (where == Names::Structured && !quoted_name && separator == ':')
            continue;
        const size_t value_stop = value_end(text, start, opening, quote, from);
        // A value masked already ("***" is the stream URLs' own mark) stays.
        const std::string_view value = text.substr(start, value_stop - start);
        if (value == "***" || value == kRedacted || (opening == ValueOpening::Bare && kept(start, value_stop)))
            continue;
        spans.add(start, value_stop);
        i = std::max(i, value_stop);
    }
}

} // namespace detail

} // namespace logmask
