#pragma once

// The parts of the masking behind LogMask.h: the spans a text loses, the
// matcher of remembered values, the decoding of escapes, and the URL and
// name rules. Every part finds spans of a text; the text is rebuilt once,
// from the spans of all of them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "LogMask.h"

namespace logmask::detail {

// Names, keys and URL syntax are ASCII: folded and classed without the
// locale, which also keeps the per-byte cost of every log line low.
constexpr char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A hexadecimal digit's value, -1 for any other character.
constexpr int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    const char l = lower(c);
    return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

constexpr bool is_ascii_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_ascii_alnum(char c)
{
    return is_ascii_alpha(c) || (c >= '0' && c <= '9');
}

// The characters tokens, keys and signatures are written with (base64,
// base64url, JWTs, percent-encoding).
constexpr bool is_token_char(char c)
{
    return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '+' || c == '/' || c == '=' ||
           c == '%';
}

// A buffer each thread keeps for its next text: fresh buffers for every
// long text would cost more in page faults than the work. A thread's own
// objects are destroyed before the process's exit handlers and static
// destructors run, which may still log: from then on `spare`, the caller's
// own, serves.
template <typename T>
class ThreadKept {
public:
    static T& get(T& spare)
    {
        if (t_gone)
            return spare;
        thread_local Holder holder;
        return holder.value;
    }

private:
    struct Holder {
        T value;
        ~Holder() { t_gone = true; }
    };
    // Trivially destroyed: still readable once the thread's objects are not.
    static thread_local bool t_gone;
};
template <typename T>
thread_local bool ThreadKept<T>::t_gone = false;

struct Span {
    size_t start;
    size_t end;
};

// The parts of a text to replace, sorted and merged as they are added.
class Spans {
public:
    void add(size_t start, size_t end)
    {
        // Most spans come in order, each after or over the last one.
        if (m_spans.empty() || m_spans.back().end < start) {
            if (start < end)
                m_spans.push_back({start, end});
        } else if (m_spans.back().start <= start) {
            m_spans.back().end = std::max(m_spans.back().end, end);
        } else {
            add_before(start, end);
        }
    }
    // Whether the last span holds [start, end).
    bool last_holds(size_t start, size_t end) const
    {
        return !m_spans.empty() && m_spans.back().start <= start && end <= m_spans.back().end;
    }
    // Adds spans found in a decoded text: from[i] is where its character i
    // starts in the text as received, from[size] where that text ends.
    void add_decoded(const Spans& decoded, const std::vector<uint32_t>& from);
    // Adds the spans another rule found, in one pass over both: added one by
    // one, each would move all the later ones here.
    void merge(const Spans& other);
    bool empty() const { return m_spans.empty(); }
    const std::vector<Span>& all() const { return m_spans; }

private:
    void add_before(size_t start, size_t end);

    std::vector<Span> m_spans;
};

// Makes room for at least n elements, with room to grow: arrays reused from
// one build to the next would otherwise move to fresh memory whenever the
// memory of secrets grows a little.
template <typename Vector>
void reserve_ahead(Vector& v, size_t n)
{
    if (v.capacity() < n)
        v.reserve(2 * n);
}

// A form of a remembered value as the matcher looks for it.
struct Pattern {
    Pattern(std::string text, bool whole_token, bool head_only);

    std::string text;
    // Shorter than kWholeTokenBelow: found only as a whole token.
    bool whole_token = false;
    // Remembered by its head (text): masked to the end of its token run.
    bool head_only = false;
    // Longer than its head and not all token characters: checked whole,
    // by this hash first.
    bool checked = false;
    uint64_t hash = 0;
};

// The forms of one remembered value, made once and shared by every
// automaton that looks for them.
using Forms = std::vector<Pattern>;

// The first kLongValueHead characters of a form: what an automaton finds.
inline std::string_view head_of(const Pattern& pattern)
{
    return std::string_view(pattern.text).substr(0, std::min(pattern.text.size(), kLongValueHead));
}

// Whether a's head sorts before b's, byte by byte.
inline bool head_before(const Pattern* a, const Pattern* b)
{
    return head_of(*a) < head_of(*b);
}

// Looks for the heads of a fixed set of forms with one Aho-Corasick
// automaton, which reads each byte of a text once. A node finds the edge of
// a byte at the same cost however many edges it has (a node with many keeps
// a table of all 256 bytes), so values the cloud chooses cannot slow a step.
// Built from the forms in the order of their heads, so that the trie comes
// out of one pass that shares each head's path with the head before it.
class HeadAutomaton {
private:
    // Plain data, so that arrays of them are cleared in bulk.
    struct Node {
        uint32_t fail;
        // The longest head that ends here (a group, counted from 1), 0 none.
        uint32_t output;
        uint32_t edges;
        // Up to kListedEdges, the count of its edges, which a step
        // compares in turn; above, kListedEdges + 1 + the index of its
        // table of 256 targets (0: no edge).
        uint32_t shape;
    };
    static constexpr uint32_t kListedEdges = 8;
    // The values that share one head.
    struct Group {
        uint32_t length = 0;
        // The next shorter head that ends where this one does, 0 none.
        uint32_t next = 0;
        // A value is the head itself; one such value is found anywhere.
        bool complete = false;
        bool complete_anywhere = false;
        // The head of longer values.
        bool longer = false;
        // Longer values with characters other than token characters.
        uint32_t first_check = 0;
        uint32_t check_count = 0;
    };
    struct Check {
        uint64_t hash;
        uint32_t length;
        uint32_t pattern;
        // Where the checks of this group and length end.
        uint32_t same_end;
    };
    struct Made {
        uint32_t parent;
        unsigned char byte;
    };

public:
    // What an automaton is made of. Memory touched for the first time costs
    // more than filling it, so the arrays of an automaton no search uses any
    // more go to the next one.
    struct Arrays {
        // Forms in head_before order, kept alive by `owners`.
        std::vector<const Pattern*> patterns;
        std::vector<std::shared_ptr<const Forms>> owners;
        std::vector<Node> nodes;
        std::vector<unsigned char> edge_bytes;
        std::vector<uint32_t> edge_targets;
        std::vector<uint32_t> tables;
        std::vector<Group> groups;
        std::vector<Check> checks;
    };
    // Where a build works, kept from one build to the next by its owner.
    struct Scratch {
        std::vector<Made> made;
        std::vector<uint32_t> children;
        std::vector<std::pair<uint32_t, Check>> checks;
    };

    // Where the arrays of automata gone wait for the next automaton of the
    // same owner, which has about their size. Never destroyed while
    // automata of it may live.
    class Pool {
    public:
        // Empty arrays: those of an automaton gone, when there are.
        std::unique_ptr<Arrays> take();

    private:
        friend class HeadAutomaton;
        std::mutex m_mutex;
        // One is enough: the automaton in use, and these for the next.
        std::unique_ptr<Arrays> m_kept;
    };

    // Built over arrays->patterns; the arrays go back to `pool` with it.
    HeadAutomaton(std::unique_ptr<Arrays> arrays, Scratch& scratch, Pool& pool);
    ~HeadAutomaton();
    HeadAutomaton(const HeadAutomaton&) = delete;
    HeadAutomaton& operator=(const HeadAutomaton&) = delete;

    const std::vector<const Pattern*>& sorted() const { return m->patterns; }
    size_t shortest() const { return m_shortest; }

private:
    friend class ValueMatcher;
    class Scan;

    // The arrays a step reads, as plain pointers: a search or a build
    // steps through them without reloading them after every store.
    struct View {
        const Node* nodes;
        const unsigned char* edge_bytes;
        const uint32_t* edge_targets;
        const uint32_t* tables;
        const uint32_t* root;
    };
    View view() const;
    static uint32_t step(const View& v, uint32_t state, unsigned char c);
    // Reads the text from `start` until no head is under way; where it
    // stopped.
    size_t run(size_t start, Scan& scan, size_t& checked_until, Spans& spans) const;
    size_t extend(const Group& group, size_t start, Scan& scan, size_t& checked_until) const;
    size_t leading_fragment(std::string_view text) const;
    size_t trailing_fragment(std::string_view text) const;
    bool inside_a_value(std::string_view text) const;

    std::unique_ptr<Arrays> m;
    Pool& m_pool;
    size_t m_longest = 0;
    size_t m_shortest = 0;
    std::array<uint32_t, 256> m_root{};
};

// Finds remembered values in a text at a bounded cost whatever is
// remembered. The memory keeps its values in a few automata (see
// HeadAutomaton), from the few newest to all the oldest, so that a new
// value rebuilds only a small one; a filter of the first four bytes of
// every head, over all of them, lets a search skip the positions where
// none starts. A longer value is masked from its head to the end of the
// run of token characters there, and to its own end when it holds other
// characters and follows whole (checked by a hash of each such value, at
// most once per head's length of text).
// A filter of the first four bytes of heads: kFilterWords words of bits.
constexpr unsigned kFilterBitsLog2 = 16;
constexpr size_t kFilterWords = (size_t(1) << kFilterBitsLog2) / 64;
// Marks where the heads of an automaton start (sized to kFilterWords).
void mark_starts(const HeadAutomaton& part, std::vector<uint64_t>& filter);

class ValueMatcher {
public:
    // The filter marks the starts of every part's heads (mark_starts).
    ValueMatcher(std::vector<std::shared_ptr<const HeadAutomaton>> parts, std::vector<uint64_t> filter);

    // Adds the span of every value found in the text.
    void find(std::string_view text, Spans& spans) const;
    // The length of the shortest value remembered.
    size_t shortest() const { return m_shortest; }
    // The longest end of a value (at least four characters) that starts the
    // text, and the longest start of one that ends it.
    size_t leading_fragment(std::string_view text) const;
    size_t trailing_fragment(std::string_view text) const;
    // Whether the whole text (at least four characters) lies inside a value.
    bool inside_a_value(std::string_view text) const;

    // The most automata a matcher is made of.
    static constexpr size_t kMostParts = 4;

private:
    size_t next_start(const unsigned char* text, size_t size, size_t from) const;

    std::vector<std::shared_ptr<const HeadAutomaton>> m_parts;
    std::vector<uint64_t> m_filter;
    size_t m_shortest = 0;
};

// The matcher of what the library remembers now (null: nothing yet), for
// as long as the caller holds it.
std::shared_ptr<const ValueMatcher> current_matcher();

// A text with one layer of escapes decoded, and where each of its
// characters came from in the text as received.
struct Layer {
    std::string text;
    std::vector<uint32_t> from;
    // For each character, the decoding that made it from an escape (0: it
    // stands as received), times two, plus one where that escape was a
    // percent escape.
    std::vector<uint8_t> made;
    // How many decodings the text is below the text as received.
    int decodings = 0;
};

// How many layers of escapes are decoded: a value percent-encoded twice,
// then written into JSON or HTML, is found.
constexpr int kDecodings = 3;

// Decodes one layer: "%XY" (either case), HTML and XML entities ("&amp;",
// "&commat;", "&#64;", "&#x2F;"; of the named ones, those of URL syntax) and
// JSON's backslash escapes ("\"", "\/", "\u0077").
// `previous` is the layer whose text `text` is (null: `text` is the text
// as received). False when the text holds no such escape.
bool decode_layer(std::string_view text, const Layer* previous, Layer& out);

// Calls visit(layer, depth) for each layer of the text's escapes decoded,
// the first below the text as received, at most kDecodings deep, in the
// two layers given (one decodes from the other).
template <class Visit>
void each_decoded_layer(std::string_view text, std::array<Layer, 2>& layers, Visit&& visit)
{
    const Layer* previous = nullptr;
    for (int depth = 0; depth < kDecodings; ++depth) {
        Layer& next = layers[static_cast<size_t>(depth % 2)];
        if (!decode_layer(previous != nullptr ? std::string_view(previous->text) : text, previous, next))
            return;
        visit(static_cast<const Layer&>(next), depth);
        previous = &next;
    }
}

// What the last search of a fallback reading found (see UrlReadings), for
// the next one in the same text: the URLs nested in one another end where
// it ends, and a search that starts where an earlier one passed finds what
// that one found. Their searches then read the text once between them.
struct FallbackSearch {
    // The search started at `from`, in a text ending at `end`, and found a
    // reading in the part that starts at `part` (the "/", "?" or "#" before
    // it), null when it found none up to the end.
    const char* from = nullptr;
    const char* end = nullptr;
    const char* part = nullptr;
    // The reading found, at offsets from `part`.
    UrlAuthority found;
};

// As read_url(rest), `search` kept from one URL of a text to the next.
UrlReadings read_url(std::string_view rest, FallbackSearch& search);

// libcurl's reading of `rest`, the URL from just after the "/" that follow
// its scheme's ":" (see UrlReadings::libcurl).
UrlAuthority libcurl_reading(std::string_view rest);

// Where the characters of a decoded text came from (decode_layer): in such
// a text, what a URL holds percent-encoded where it was written is its
// data, not its syntax. A URL was written where its syntax stands: in the
// text received, in the layer a percent escape of it was decoded to (a
// URL encoded once or twice inside another, or whole), or in the one a
// JSON or HTML escape of it was decoded from (a JSON string, an HTML text
// that holds a URL with its own percent escapes).
struct Received {
    const std::vector<uint32_t>& from;
    const std::vector<uint8_t>& made;

    // The decodings that a URL whose syntax character is at `syntax` was
    // written above, counted from the text received (-1 for that text).
    int written_at(size_t syntax) const
    {
        const int decoding = made[syntax] >> 1;
        return (made[syntax] & 1) != 0 ? decoding : decoding - 1;
    }
    // Whether the character at i was percent-encoded where a URL written
    // at `written` holds it.
    bool percent_encoded(size_t i, int written) const
    {
        return (made[i] & 1) != 0 && (made[i] >> 1) > written;
    }
};

// Calls found(read, start, readings, needs_password) for each URL in a
// text, wherever a scheme and its slashes start one: inside another URL's
// path, query or fragment as well. Its readings (those after one to three
// slashes with libcurl's among them) are of read.substr(start), where
// `read` is the text, or in a decoded text (`received` not null) a copy of
// it that holds the "@", "/", "?", "#" and ":" that were percent-encoded
// where the URL was written as "%" (at the same offsets). A scheme-relative
// "//user@host" is a URL only with a password (needs_password). The cost
// is linear in the text's length.
void each_url(std::string_view text, const Received* received,
              const std::function<void(std::string_view read, size_t start, const UrlReadings& readings,
                                       bool needs_password)>& found);

// The logins of the URLs in a text, decoded when `received` is not null.
void url_login_spans(std::string_view text, Spans& spans, const Received* received = nullptr);

// PasswordEnding: a name not listed that ends in a password's or an access
// code's word; its value is a password unless it is a literal
// ("has_password=true").
enum class NameKind { None, Secret, Password, PasswordEnding };
// Whether a name is a credential's: it equals a listed name, ignoring case
// and the separators "_", "-" and "."; Password for those whose values are
// passwords and access codes. Otherwise, folded the same way, it may end in
// "password", "passwd", "pwd" or "accesscode".
NameKind name_kind(std::string_view name);
// "true", "false" or "null", in any case.
bool is_literal(std::string_view value);

// The values of credentials by name. For a decoded layer's text, `from` is
// the layer's: which of its characters stood as written in the text as
// received.
void name_spans(std::string_view text, Names where, Spans& spans, const std::vector<uint32_t>* from = nullptr);

// Each run of base64 characters (standard or URL-safe; "=" ends one) whose
// decoding, from any of its first four characters, holds a value the
// matcher knows: a login ("Basic" or none before it, in JSON, after a
// name's ":"), a token encoded. Masked whole, with its padding. Only runs
// long enough to hold the shortest value remembered are decoded; the cost
// is linear in the text's length.
void base64_spans(std::string_view text, const ValueMatcher& values, Spans& spans);

std::string percent_decoded(std::string_view value);

} // namespace logmask::detail
