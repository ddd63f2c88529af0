#pragma once

// A log text written with escapes where it could break or spoof its line. A
// log holds one line per event and stays text: a line feed that a peer or
// the host put into a logged text would end the line and forge the next
// one, and a NUL (the framing byte of a printer's message) makes text tools
// take the whole file as binary. Viewers also end lines at U+0085, U+2028
// and U+2029, take C1 bytes as terminal controls, and reorder what follows
// a bidirectional override (so that a line reads other than it is).
// - C0 controls and DEL become "\n", "\r", "\t", "\0" or "\xNN";
// - a byte that starts no valid UTF-8 character (a raw C1 byte such as
//   0x9b, a cut or overlong sequence, an encoded surrogate) becomes "\xNN";
// - the C1 controls, U+2028, U+2029 and the overrides and isolates
//   U+202A-U+202E and U+2066-U+2069 become "\uNNNN";
// every other character, and the backslash, stands as it is.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace logmask {

namespace escape_detail {

// The length of the valid UTF-8 character at `at` (2 to 4 bytes, shortest
// form, no surrogate, at most U+10FFFF) and its code point; 0 when none
// starts there.
inline size_t utf8_character(std::string_view text, size_t at, uint32_t& code)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    size_t length = 0;
    uint32_t lowest = 0;
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1f;
        lowest = 0x80;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0f;
        lowest = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07;
        lowest = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - at < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (next & 0x3f);
    }
    if (code < lowest || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

inline bool is_escaped_character(uint32_t code)
{
    return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029 || (code >= 0x202a && code <= 0x202e) ||
           (code >= 0x2066 && code <= 0x2069);
}

} // namespace escape_detail

// The longest escape: "\uNNNN".
inline constexpr size_t kLongestEscape = 6;

// What stands at `at` (before the text's end): sets `consumed` to the bytes
// it takes, and writes its escape into `out`, returning the escape's
// length; 0 when those bytes stand as they are.
inline size_t escape_at(std::string_view text, size_t at, size_t& consumed, char (&out)[kLongestEscape])
{
    static constexpr char kHex[] = "0123456789abcdef";
    const auto c = static_cast<unsigned char>(text[at]);
    consumed = 1;
    if (c >= 0x20 && c < 0x7f)
        return 0;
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
        break;
    }
    uint32_t code = 0;
    const size_t length = c >= 0x80 ? escape_detail::utf8_character(text, at, code) : 0;
    if (length == 0) {
        out[1] = 'x';
        out[2] = kHex[c >> 4];
        out[3] = kHex[c & 0xf];
        return 4;
    }
    consumed = length;
    if (!escape_detail::is_escaped_character(code))
        return 0;
    out[1] = 'u';
    for (int i = 0; i < 4; ++i)
        out[2 + i] = kHex[(code >> (12 - 4 * i)) & 0xf];
    return 6;
}

inline bool needs_escape(std::string_view text)
{
    char escape[kLongestEscape];
    for (size_t at = 0, consumed = 0; at < text.size(); at += consumed) {
        if (escape_at(text, at, consumed, escape) != 0)
            return true;
    }
    return false;
}

inline std::string escape_for_log(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + 8);
    char escape[kLongestEscape];
    for (size_t at = 0, consumed = 0; at < text.size(); at += consumed) {
        const size_t shown = escape_at(text, at, consumed, escape);
        if (shown == 0)
            out.append(text.substr(at, consumed));
        else
            out.append(escape, shown);
    }
    return out;
}

// The same in place, for a text of `length` bytes in a buffer of `capacity`
// bytes that also holds its terminating NUL; nothing is allocated. What no
// longer fits is cut before the first character whose escape (or whose
// bytes) would not fit whole. Returns the new length.
inline size_t escape_for_log_in_place(char* text, size_t length, size_t capacity)
{
    if (capacity == 0)
        return 0;
    const std::string_view whole(text, length);
    char escape[kLongestEscape];
    size_t kept = 0;
    size_t escaped = 0;
    bool changed = false;
    for (size_t consumed = 0; kept < length; kept += consumed) {
        const size_t shown = escape_at(whole, kept, consumed, escape);
        const size_t width = shown == 0 ? consumed : shown;
        if (escaped + width > capacity - 1)
            break;
        escaped += width;
        changed = changed || shown != 0;
    }
    if (!changed) {
        text[kept] = '\0';
        return kept;
    }
    // The kept text moves to the end of what the escaped text takes, then is
    // escaped forwards from there to the buffer's start. No escape is
    // shorter than what it replaces, so writing never overtakes reading.
    const size_t shift = escaped - kept;
    std::memmove(text + shift, text, kept);
    const std::string_view moved(text + shift, kept);
    size_t to = 0;
    for (size_t at = 0, consumed = 0; at < kept; at += consumed) {
        const size_t shown = escape_at(moved, at, consumed, escape);
        if (shown == 0) {
            std::memmove(text + to, moved.data() + at, consumed);
            to += consumed;
        } else {
            std::memcpy(text + to, escape, shown);
            to += shown;
        }
    }
    text[escaped] = '\0';
    return escaped;
}

} // namespace logmask
