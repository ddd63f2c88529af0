#include "LogMask.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "MaskParts.h"

namespace logmask {

using namespace detail;

namespace {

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
    // Each rule finds its spans in order; merged, they cost no more than
    // the line is long, wherever they lie among the others.
    Spans urls;
    url_login_spans(text, urls);
    spans.merge(urls);
    Spans names;
    name_spans(text, where, values, names);
    spans.merge(names);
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
