#pragma once

// The parts of the masking behind LogMask.h: the spans a text loses, the
// matcher of remembered values, the decoding of escapes, and the URL and
// name rules. Every part finds spans of a text; the text is rebuilt once,
// from the spans of all of them.

#include <array>
#include <cstddef>
#include <cstdint>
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
    void add(size_t start, size_t end);
    // Adds spans found in a decoded text: from[i] is where its character i
    // starts in the text as received, from[size] where that text ends.
    void add_decoded(const Spans& decoded, const std::vector<uint32_t>& from);
    bool empty() const { return m_spans.empty(); }
    const std::vector<Span>& all() const { return m_spans; }

private:
    std::vector<Span> m_spans;
};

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

// Finds remembered values in a text at a bounded cost whatever is
// remembered. Values are found by their heads (their first kLongValueHead
// characters) with one automaton over all heads, which reads each byte of
// a text once; a filter of the first four bytes of every head lets it skip
// the positions where none starts. A longer value is masked from its head
// to the end of the run of token characters there, and to its own end when
// it holds other characters and follows whole (checked by a hash of each
// such value, at most once per head's length of text).
class ValueMatcher {
public:
    explicit ValueMatcher(std::vector<Pattern> patterns);

    // Adds the span of every value found in the text.
    void find(std::string_view text, Spans& spans) const;
    bool any_in(std::string_view text) const;
    // The longest end of a value (at least four characters) that starts the
    // text, and the longest start of one that ends it.
    size_t leading_fragment(std::string_view text) const;
    size_t trailing_fragment(std::string_view text) const;
    // Whether the whole text (at least four characters) lies inside a value.
    bool inside_a_value(std::string_view text) const;

private:
    struct Node {
        uint32_t fail = 0;
        // The longest head that ends here (a group, counted from 1), 0 none.
        uint32_t output = 0;
        uint32_t edges = 0;
        uint32_t edge_count = 0;
    };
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
    class Scan;

    uint32_t step(uint32_t state, unsigned char c) const;
    size_t next_start(const unsigned char* text, size_t size, size_t from) const;
    size_t extend(const Group& group, size_t start, Scan& scan) const;

    std::vector<Pattern> m_patterns;
    size_t m_longest = 0;
    std::vector<Node> m_nodes;
    std::vector<unsigned char> m_edge_bytes;
    std::vector<uint32_t> m_edge_targets;
    std::array<uint32_t, 256> m_root{};
    std::vector<Group> m_groups;
    std::vector<Check> m_checks;
    std::vector<uint64_t> m_filter;
};

// A text with one layer of escapes decoded, and where each of its
// characters came from in the text as received.
struct Layer {
    std::string text;
    std::vector<uint32_t> from;
};

// Decodes one layer: "%XY" (either case), HTML and XML entities ("&amp;",
// "&#64;", "&#x2F;") and JSON's backslash escapes ("\"", "\/", "\u0077").
// `from` maps the text to the one received (null: it is that text). False
// when the text holds no such escape.
bool decode_layer(std::string_view text, const std::vector<uint32_t>* from, Layer& out);

// The logins of the URLs in a text.
void url_login_spans(std::string_view text, Spans& spans);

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

// The values of credentials by name, and "Basic" logins holding a value the
// matcher knows (none without one).
void name_spans(std::string_view text, Names where, const ValueMatcher* values, Spans& spans);

std::string percent_decoded(std::string_view value);

} // namespace logmask::detail
