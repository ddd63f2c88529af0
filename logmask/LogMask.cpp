#include "LogMask.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "MaskParts.h"

namespace logmask {

using namespace detail;

namespace {

// ---- The memory of secrets ---------------------------------------------

// The key of a value in the memory: its text, or for a value longer than
// kLongestValue its head, marked apart.
std::optional<std::string> key_of(std::string_view value, size_t shortest)
{
    if (value.size() < shortest)
        return std::nullopt;
    if (value.size() > kLongestValue)
        return "h" + std::string(value.substr(0, kLongValueHead));
    return "v" + std::string(value);
}

struct Entry {
    uint64_t used = 0;
    uint32_t held = 0;
    std::vector<Pattern> patterns;
};

// The forms of a value the matcher looks for: as it stands, with "+" for
// its blanks (as a form writes it), and decoded when it came
// percent-encoded (as URLs carry it). Texts are decoded before they are
// searched, so these forms cover the others.
std::vector<Pattern> patterns_of(const std::string& key)
{
    const std::string_view text = std::string_view(key).substr(1);
    const bool head_only = key[0] == 'h';
    const bool whole_token = !head_only && text.size() < kWholeTokenBelow;
    std::vector<Pattern> patterns;
    patterns.emplace_back(std::string(text), whole_token, head_only);
    if (head_only)
        return patterns;
    if (text.find(' ') != std::string_view::npos) {
        std::string plus(text);
        std::replace(plus.begin(), plus.end(), ' ', '+');
        patterns.emplace_back(std::move(plus), whole_token, false);
    }
    if (text.find('%') != std::string_view::npos) {
        std::string decoded = percent_decoded(text);
        // Decoded, a value may fall below the length found anywhere.
        const bool decoded_whole_token = decoded.size() < kWholeTokenBelow;
        if (decoded != text)
            patterns.emplace_back(std::move(decoded), decoded_whole_token, false);
    }
    return patterns;
}

// Made on first use and never destroyed: threads may log while the
// process exits. A new matcher is built under `mutex` (one writer at a
// time); a logging thread takes only `matcher_mutex`, for the pointer, and
// never waits for a build.
struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> values;
    // Values that are not held: the ring, at most kKeptValues of them.
    size_t ring = 0;
    uint64_t clock = 0;
    std::mutex matcher_mutex;
    std::shared_ptr<const ValueMatcher> matcher;

    static Registry& instance()
    {
        static Registry* registry = new Registry;
        return *registry;
    }

    // With `mutex` held: the oldest values of the ring go while it is
    // over its size. Whether any went.
    bool trim()
    {
        bool trimmed = false;
        while (ring > kKeptValues) {
            auto oldest = values.end();
            for (auto it = values.begin(); it != values.end(); ++it) {
                if (it->second.held == 0 && (oldest == values.end() || it->second.used < oldest->second.used))
                    oldest = it;
            }
            values.erase(oldest);
            --ring;
            trimmed = true;
        }
        return trimmed;
    }

    // With `mutex` held: the matcher of what is remembered now.
    void rebuild()
    {
        std::vector<Pattern> patterns;
        patterns.reserve(values.size() + 16);
        for (auto& [key, entry] : values) {
            if (entry.patterns.empty())
                entry.patterns = patterns_of(key);
            patterns.insert(patterns.end(), entry.patterns.begin(), entry.patterns.end());
        }
        auto built = std::make_shared<const ValueMatcher>(std::move(patterns));
        std::lock_guard<std::mutex> swap(matcher_mutex);
        matcher = std::move(built);
    }
};

void remember_key(std::optional<std::string> key)
{
    if (!key)
        return;
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto [it, inserted] = r.values.try_emplace(std::move(*key));
    it->second.used = ++r.clock;
    if (!inserted)
        return;
    ++r.ring;
    r.trim();
    r.rebuild();
}

std::shared_ptr<const ValueMatcher> current_matcher()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.matcher_mutex);
    return r.matcher;
}

// ---- Masking -----------------------------------------------------------

// How many layers of escapes are decoded: a value percent-encoded twice,
// then written into JSON or HTML, is found.
constexpr int kDecodings = 3;
// The longest text whose decoding buffers a thread keeps.
constexpr size_t kKeptLayer = size_t(1) << 17;

struct Found {
    Spans spans;
    // A piece that lies whole inside a remembered value.
    bool inside = false;
};

void find_in(std::string_view text, Names where, const ValueMatcher* values, bool piece, bool structure,
             Found& found, Spans& spans)
{
    if (values != nullptr) {
        values->find(text, spans);
        if (piece) {
            if (values->inside_a_value(text))
                found.inside = true;
            spans.add(0, values->leading_fragment(text));
            spans.add(text.size() - values->trailing_fragment(text), text.size());
        }
    }
    if (!structure)
        return;
    url_login_spans(text, spans);
    name_spans(text, where, values, spans);
}

// Every span to mask of the text: remembered values in it as received and
// in each layer of its escapes decoded, URL logins and names in it as
// received and once decoded (an escaped name, a percent-encoded query).
void find_all(std::string_view text, Names where, const ValueMatcher* values, bool piece, Found& found)
{
    find_in(text, where, values, piece, true, found, found.spans);
    if (text.size() >= std::numeric_limits<uint32_t>::max())
        return;
    std::array<Layer, 2> spare;
    std::array<Layer, 2>& layers = ThreadKept<std::array<Layer, 2>>::get(spare);
    struct Trim {
        std::array<Layer, 2>& layers;
        ~Trim()
        {
            for (Layer& layer : layers) {
                if (layer.text.capacity() > kKeptLayer) {
                    std::string().swap(layer.text);
                    std::vector<uint32_t>().swap(layer.from);
                }
            }
        }
    } trim{layers};
    const Layer* previous = nullptr;
    for (int depth = 0; depth < kDecodings; ++depth) {
        Layer& next = layers[depth % 2];
        if (!decode_layer(previous != nullptr ? std::string_view(previous->text) : text,
                          previous != nullptr ? &previous->from : nullptr, next))
            return;
        Spans decoded;
        find_in(next.text, where, values, piece, depth == 0, found, decoded);
        found.spans.add_decoded(decoded, next.from);
        previous = &next;
    }
}

std::string rendered(std::string_view text, const Spans& spans)
{
    if (spans.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for (const Span& span : spans.all()) {
        out.append(text.substr(copied, span.start - copied)).append(kRedacted);
        copied = span.end;
    }
    out.append(text.substr(copied));
    return out;
}

std::string masked(std::string_view text, Names where, bool piece)
{
    const std::shared_ptr<const ValueMatcher> values = current_matcher();
    Found found;
    find_all(text, where, values.get(), piece, found);
    if (found.inside)
        return std::string(kRedacted);
    return rendered(text, found.spans);
}

} // namespace

void remember(std::string_view value)
{
    try {
        remember_key(key_of(value, kShortestValue));
    } catch (...) {
        // Out of memory: the value goes unmasked rather than the caller down.
    }
}

void remember_credential(std::string_view value)
{
    try {
        remember_key(key_of(value, kShortestCredential));
    } catch (...) {
        // As in remember.
    }
}

void remember_url(std::string_view url)
{
    size_t query_from = 0;
    const size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos) {
        const size_t host = scheme_end + 3;
        const size_t at = url_login_end(url.substr(host));
        if (at != std::string_view::npos) {
            const std::string_view login = url.substr(host, at);
            const size_t colon = login.find(':');
            if (colon != std::string_view::npos)
                remember_credential(login.substr(colon + 1));
            query_from = host + at + 1;
        }
    }
    const size_t question = url.find('?', query_from);
    if (question == std::string_view::npos)
        return;
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos) {
            std::string name;
            try {
                name = percent_decoded(pair.substr(0, equals));
            } catch (...) {
                return;
            }
            const std::string_view value = pair.substr(equals + 1);
            switch (name_kind(name)) {
            case NameKind::PasswordEnding:
                if (is_literal(value))
                    break;
                [[fallthrough]];
            case NameKind::Password:
                remember_credential(value);
                break;
            case NameKind::Secret:
                remember(value);
                break;
            case NameKind::None:
                break;
            }
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
}

size_t remembered_count()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.ring;
}

void forget_remembered()
{
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.values.begin(); it != r.values.end();)
        it = it->second.held == 0 ? r.values.erase(it) : std::next(it);
    r.ring = 0;
    try {
        r.rebuild();
    } catch (...) {
        // Out of memory: the previous matcher, which masks more, stays.
    }
}

Held::~Held()
{
    let_go();
}

void Held::hold(std::initializer_list<std::string_view> values)
{
    try {
        std::vector<std::string> keys;
        for (const std::string_view value : values) {
            if (std::optional<std::string> key = key_of(value, kShortestCredential))
                keys.push_back(std::move(*key));
        }
        Registry& r = Registry::instance();
        std::lock_guard<std::mutex> lock(r.mutex);
        bool changed = false;
        // The new ones first: a value held before and now stays held.
        for (const std::string& key : keys) {
            const auto [it, inserted] = r.values.try_emplace(key);
            if (inserted)
                changed = true;
            else if (it->second.held == 0)
                --r.ring;
            ++it->second.held;
        }
        for (const std::string& key : m_keys) {
            const auto it = r.values.find(key);
            if (it != r.values.end() && --it->second.held == 0) {
                it->second.used = ++r.clock;
                ++r.ring;
            }
        }
        m_keys = std::move(keys);
        if (r.trim() || changed)
            r.rebuild();
    } catch (...) {
        // Out of memory: what was held stays held.
    }
}

void Held::let_go()
{
    // The keys are read and changed under the registry's lock only: a
    // holder may be let go by one thread while another holds anew.
    Registry& r = Registry::instance();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (m_keys.empty())
        return;
    for (const std::string& key : m_keys) {
        const auto it = r.values.find(key);
        if (it != r.values.end() && --it->second.held == 0) {
            it->second.used = ++r.clock;
            ++r.ring;
        }
    }
    m_keys.clear();
    try {
        if (r.trim())
            r.rebuild();
    } catch (...) {
        // Out of memory: the previous matcher, which masks more, stays.
    }
}

std::string mask_url_userinfo(std::string_view text)
{
    Spans spans;
    url_login_spans(text, spans);
    return rendered(text, spans);
}

std::string mask_names(std::string_view text, Names where)
{
    Spans spans;
    name_spans(text, where, nullptr, spans);
    return rendered(text, spans);
}

std::string mask_line(std::string_view text)
{
    return masked(text, Names::Structured, false);
}

size_t mask_line_into(std::string_view text, char* out, size_t size)
{
    if (size == 0)
        return 0;
    try {
        const std::shared_ptr<const ValueMatcher> values = current_matcher();
        Found found;
        find_all(text, Names::Structured, values.get(), false, found);
        size_t written = 0;
        auto put = [&](std::string_view piece) {
            const size_t n = std::min(piece.size(), size - 1 - written);
            if (n > 0)
                std::memcpy(out + written, piece.data(), n);
            written += n;
        };
        size_t copied = 0;
        for (const Span& span : found.spans.all()) {
            put(text.substr(copied, span.start - copied));
            put(kRedacted);
            copied = span.end;
        }
        put(text.substr(copied));
        out[written] = '\0';
        return written;
    } catch (...) {
        // Out of memory: the line goes empty rather than unmasked.
        out[0] = '\0';
        return 0;
    }
}

std::string mask_text(std::string_view text)
{
    return masked(text, Names::Everywhere, false);
}

std::string mask_text_piece(std::string_view text)
{
    return masked(text, Names::Everywhere, true);
}

} // namespace logmask
