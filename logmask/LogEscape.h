#pragma once

// Control characters in a log text, written as escapes. A log holds one line
// per event and stays text: a line feed that a peer or the host put into a
// logged text would end the line and forge the next one, and a NUL (the
// framing byte of a printer's message) makes text tools take the whole file
// as binary. C0 controls and DEL become "\n", "\r", "\t", "\0" or "\xNN";
// every other byte, UTF-8 included, and the backslash stand as they are.

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace logmask {

inline bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

inline bool has_control(std::string_view text)
{
    for (const char c : text) {
        if (is_control(static_cast<unsigned char>(c)))
            return true;
    }
    return false;
}

// The escape of a control character into `out`; its length.
inline size_t control_escape(unsigned char c, char (&out)[4])
{
    static constexpr char kHex[] = "0123456789abcdef";
    out[0] = '\\';
    switch (c) {
    case '\n':
        out[1] = 'n';
        return 2;
    case '\r':
        out[1] = 'r';
        return 2;
    case '\t':
        out[1] = 't';
        return 2;
    case '\0':
        out[1] = '0';
        return 2;
    default:
        out[1] = 'x';
        out[2] = kHex[c >> 4];
        out[3] = kHex[c & 0xf];
        return 4;
    }
}

inline std::string escape_controls(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!is_control(c)) {
            out.push_back(ch);
            continue;
        }
        char escape[4];
        out.append(escape, control_escape(c, escape));
    }
    return out;
}

// The same in place, for a text of `length` bytes in a buffer of `capacity`
// bytes that also holds its terminating NUL; nothing is allocated. What no
// longer fits is cut before the first character whose escape would not fit
// whole. Returns the new length.
inline size_t escape_controls_in_place(char* text, size_t length, size_t capacity)
{
    if (capacity == 0)
        return 0;
    size_t kept = 0;
    size_t escaped = 0;
    for (; kept < length; ++kept) {
        const auto c = static_cast<unsigned char>(text[kept]);
        const size_t width = !is_control(c) ? 1 : (c == '\n' || c == '\r' || c == '\t' || c == '\0') ? 2 : 4;
        if (escaped + width > capacity - 1)
            break;
        escaped += width;
    }
    if (escaped == kept && kept == length)
        return length;
    // From the back: every character lands at or after its own place.
    size_t to = escaped;
    for (size_t from = kept; from-- > 0;) {
        const auto c = static_cast<unsigned char>(text[from]);
        if (!is_control(c)) {
            text[--to] = static_cast<char>(c);
            continue;
        }
        char escape[4];
        const size_t n = control_escape(c, escape);
        to -= n;
        std::memcpy(text + to, escape, n);
    }
    text[escaped] = '\0';
    return escaped;
}

} // namespace logmask
