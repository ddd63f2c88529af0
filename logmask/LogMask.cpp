#include "LogMask.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "MaskParts.h"

namespace logmask {

using namespace detail;

namespace {

// ---- Masking -----------------------------------------------------------

// The longest text whose decoding buffers a thread keeps.
constexpr size_t kKeptLayer = size_t(1) << 17;

struct Found {
    Spans spans;
    // A piece that lies whole inside a remembered value.
    bool inside = false;
};

// `received`: for a decoded layer, where its characters came from.
// `names`: the names rule as well as the URL rule.
void find_in(std::string_view text, Names where, const ValueMatcher* values, bool piece, bool names,
             const Received* received, Found& found, Spans& spans)
{
    if (values != nullptr) {
        values->find(text, spans);
        base64_spans(text, *values, spans);
        if (piece) {
            if (values->inside_a_value(text))
                found.inside = true;
            spans.add(0, values->leading_fragment(text));
            spans.add(text.size() - values->trailing_fragment(text), text.size());
        }
    }
    // Each rule finds its spans in order; merged, they cost no more than
    // the line is long, wherever they lie among the others.
    Spans urls;
    url_login_spans(text, urls, received);
    spans.merge(urls);
    if (!names)
        return;
    Spans named;
    name_spans(text, where, named, received != nullptr ? &received->from : nullptr);
    spans.merge(named);
}

// Every span to mask of the text: remembered values and URL logins in it as
// received and in each layer of its escapes decoded (a URL percent-encoded
// twice inside another's query), names in it as received and once decoded
// (an escaped name, a percent-encoded query).
void find_all(std::string_view text, Names where, const ValueMatcher* values, bool piece, Found& found)
{
    find_in(text, where, values, piece, true, nullptr, found, found.spans);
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
                    std::vector<uint8_t>().swap(layer.made);
                }
            }
        }
    } trim{layers};
    each_decoded_layer(text, layers, [&](const Layer& layer, int depth) {
        Spans decoded;
        const Received received{layer.from, layer.made};
        find_in(layer.text, where, values, piece, depth == 0, &received, found, decoded);
        found.spans.add_decoded(decoded, layer.from);
    });
}

// ---- Keeping a text's syntax --------------------------------------------

// What a JSON number or literal is written with.
constexpr bool is_scalar_char(char c)
{
    return is_ascii_alnum(c) || c == '.' || c == '+' || c == '-';
}

constexpr bool is_json_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where a text loses a part: what stands for it is kRedacted, inside
// `quote` on either side when the part is a value of a JSON member.
struct Shown {
    size_t start;
    size_t end;
    std::string_view quote;
};

// A host may parse a masked JSON text (a refusal's reason): a number or
// literal masked bare, as a member's value ("pass":<redacted>) or in an
// array that is one ("codes":[<redacted>,1]), would no longer parse, so the
// whole value goes and a string takes its place, its quotes written as the
// member's name has them (escaped, in JSON inside a JSON string).
// Spans come in order, each given where the part shown before it ends
// (`floor`): what lies before that is masked already and is not read again.
// Only what stands around a span is read first, and its own bytes only once
// that reads as JSON; what was found serves the spans after it in the same
// value or array, so that a text costs a few steps a byte.
class JsonValues {
public:
    explicit JsonValues(std::string_view text) : m_text(text) {}

    void widen(Shown& shown, size_t floor)
    {
        if (!(m_value.start <= shown.start && shown.end <= m_value.end && m_value.start < m_value.end))
            m_value = value_around(shown.start, shown.end, floor);
        if (!m_value.quote.empty())
            shown = m_value;
    }

private:
    size_t blanks_before(size_t at) const
    {
        while (at > 0 && is_json_blank(m_text[at - 1]))
            --at;
        return at;
    }

    // The run of number or literal characters that [start, end) lies in,
    // with the quote of the member it is the value of, or of whose array it
    // is an element; an empty quote when it is neither.
    Shown value_around(size_t start, size_t end, size_t floor)
    {
        const std::string_view t = m_text;
        size_t begin = start;
        while (begin > floor && is_scalar_char(t[begin - 1]))
            --begin;
        size_t stop = end;
        while (stop < t.size() && is_scalar_char(t[stop]))
            ++stop;
        Shown value{begin, stop, {}};
        const size_t k = blanks_before(begin);
        if (k <= floor)
            return value;
        size_t after = stop;
        while (after < t.size() && is_json_blank(t[after]))
            ++after;
        if (after < t.size() && t[after] != ',' && t[after] != '}' && t[after] != ']')
            return value;
        const bool element = t[k - 1] == ',' || t[k - 1] == '[';
        const std::string_view quote = t[k - 1] == ':' ? name_quote(k - 1, floor)
                                       : element       ? array_quote(k - 1, floor)
                                                       : std::string_view();
        if (quote.empty() || !std::all_of(t.begin() + start, t.begin() + end, is_scalar_char))
            return value;
        value.quote = quote;
        if (element) {
            m_element_end = stop;
            m_element_quote = quote;
        }
        return value;
    }

    // The quote of the member's name before the ":" at `colon`, else empty.
    std::string_view name_quote(size_t colon, size_t floor) const
    {
        const std::string_view t = m_text;
        const size_t k = blanks_before(colon);
        if (k <= floor || t[k - 1] != '"')
            return {};
        const size_t quote = k - 1;
        size_t backslashes = 0;
        while (quote - backslashes > floor && t[quote - 1 - backslashes] == '\\')
            ++backslashes;
        // An odd count escapes the quote; an even one escapes backslashes.
        return backslashes % 2 == 1 ? t.substr(quote - backslashes, backslashes + 1) : t.substr(quote, 1);
    }

    // The quote of the member whose array holds the element after `at` (its
    // "[", or the "," before it), read back over the elements before it:
    // numbers, literals and strings. Empty when it is none, or when that
    // reaches what is masked already, but for the array of the element
    // quoted last, which is known.
    std::string_view array_quote(size_t at, size_t floor)
    {
        const std::string_view t = m_text;
        while (t[at] == ',') {
            const size_t element_end = blanks_before(at);
            if (element_end == m_element_end)
                return m_element_quote;
            size_t element = element_end;
            if (element > floor && is_scalar_char(t[element - 1])) {
                while (element > floor && is_scalar_char(t[element - 1]))
                    --element;
            } else if (element > floor && t[element - 1] == '"') {
                element = string_start(element - 1, floor);
            } else {
                return {};
            }
            const size_t k = element > floor ? blanks_before(element) : 0;
            if (k <= floor || (t[k - 1] != ',' && t[k - 1] != '['))
                return {};
            at = k - 1;
        }
        const size_t k = blanks_before(at);
        if (k <= floor || t[k - 1] != ':')
            return {};
        return name_quote(k - 1, floor);
    }

    // Where the string whose closing quote is at `close` opens, or `floor`
    // when it is not found after it. Each layer of JSON inside a JSON string
    // doubles the backslashes before a quote and adds one, and a backslash
    // of a string's own text adds pairs of them: how often two divides a
    // quote's count of backslashes plus one is its depth. The opening quote
    // is the first one back of the closing one's depth; a deeper one is the
    // string's own text.
    size_t string_start(size_t close, size_t floor) const
    {
        const std::string_view t = m_text;
        auto depth = [&](size_t quote) {
            size_t backslashes = 0;
            while (quote - backslashes > floor && t[quote - 1 - backslashes] == '\\')
                ++backslashes;
            return std::pair<int, size_t>(__builtin_ctzll(backslashes + 1), quote - backslashes);
        };
        const auto [own, first] = depth(close);
        for (size_t at = first; at > floor; --at) {
            if (t[at - 1] != '"')
                continue;
            const auto [found, opening] = depth(at - 1);
            if (found < own)
                return floor;
            if (found == own)
                return opening;
            at = opening + 1;
        }
        return floor;
    }

    std::string_view m_text;
    Shown m_value{0, 0, {}};
    // The end of the last array element quoted, and its quote.
    size_t m_element_end = std::string_view::npos;
    std::string_view m_element_quote;
};

// Calls show(Shown) for each part of the text that goes, in order.
template <typename Show>
void for_each_shown(std::string_view text, const Spans& spans, Show&& show)
{
    JsonValues values(text);
    std::optional<Shown> pending;
    for (const Span& span : spans.all()) {
        Shown next{span.start, span.end, {}};
        values.widen(next, pending ? pending->end : 0);
        if (pending && next.start < pending->end) {
            pending->end = std::max(pending->end, next.end);
            continue;
        }
        if (pending)
            show(*pending);
        pending = next;
    }
    if (pending)
        show(*pending);
}

std::string rendered(std::string_view text, const Spans& spans)
{
    if (spans.empty())
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t copied = 0;
    for_each_shown(text, spans, [&](const Shown& shown) {
        out.append(text.substr(copied, shown.start - copied)).append(shown.quote).append(kRedacted).append(shown.quote);
        copied = shown.end;
    });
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

std::string mask_url_userinfo(std::string_view text)
{
    Spans spans;
    url_login_spans(text, spans);
    return rendered(text, spans);
}

std::string mask_names(std::string_view text, Names where)
{
    Spans spans;
    name_spans(text, where, spans);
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
        for_each_shown(text, found.spans, [&](const Shown& shown) {
            put(text.substr(copied, shown.start - copied));
            put(shown.quote);
            put(kRedacted);
            put(shown.quote);
            copied = shown.end;
        });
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
