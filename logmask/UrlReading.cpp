#include <arpa/inet.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "MaskParts.h"

namespace logmask {

namespace url_reading {

constexpr size_t npos = UrlAuthority::npos;

bool is_unreserved(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

bool is_sub_delim(char c)
{
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

// A host name's characters, percent-encoded ones and those of names
// written in other scripts included.
bool is_name_char(char c)
{
    return is_unreserved(c) || is_sub_delim(c) || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

// What stands between the brackets of an IP literal: an IPv6 address,
// with a zone ("%25eth0") if any, or a future form.
bool is_literal_char(char c)
{
    return is_unreserved(c) || is_sub_delim(c) || c == ':' || c == '%';
}

bool is_port(std::string_view digits)
{
    if (digits.size() > 5)
        return false;
    uint32_t port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        port = port * 10 + static_cast<uint32_t>(c - '0');
    }
    return port <= 65535;
}

// The host and port in rest[begin, end), which holds no "@", "/", "?" or
// "#".
void read_host_and_port(std::string_view rest, size_t begin, size_t end, UrlAuthority& reading)
{
    reading.host_begin = begin;
    size_t i = begin;
    bool host_valid = true;
    if (i < end && rest[i] == '[') {
        const size_t close = rest.substr(0, end).find(']', i);
        if (close == std::string_view::npos) {
            reading.host_end = end;
            reading.valid = false;
            return;
        }
        for (size_t k = i + 1; k < close; ++k)
            host_valid = host_valid && is_literal_char(rest[k]);
        host_valid = host_valid && close > i + 1;
        i = close + 1;
    } else {
        for (; i < end && rest[i] != ':'; ++i)
            host_valid = host_valid && is_name_char(rest[i]);
        host_valid = host_valid && i > begin;
    }
    reading.host_end = i;
    if (i < end && rest[i] == ':') {
        reading.port_begin = i + 1;
        reading.port_end = end;
    }
    reading.valid = host_valid && (i == end || (rest[i] == ':' && is_port(rest.substr(i + 1, end - i - 1))));
}

// The first character of the password of the login rest[0, at): after the
// first ":" of it, or of what follows a bracketed host it starts with.
size_t password_of(std::string_view rest, size_t at)
{
    size_t from = 0;
    if (at > 0 && rest[0] == '[') {
        const size_t close = rest.substr(0, at).find(']');
        if (close != std::string_view::npos)
            from = close + 1;
    }
    const size_t colon = rest.substr(0, at).find(':', from);
    return colon == std::string_view::npos ? npos : colon + 1;
}

bool ends_authority(char c)
{
    return c == '/' || c == '?' || c == '#';
}

// What libcurl takes in a host name: no blank, control character or one
// of URL syntax.
constexpr std::array<bool, 256> kLibcurlNameChar = [] {
    std::array<bool, 256> takes{};
    for (size_t c = 0x21; c < 256; ++c)
        takes[c] = c != 0x7f;
    for (const char c : std::string_view(" /:#?!@{}[]\\$'\"^`*<>=;,+&()%"))
        takes[static_cast<unsigned char>(c)] = false;
    return takes;
}();

// libcurl's host name: percent-encoded characters are read decoded.
bool libcurl_takes_name(std::string_view name)
{
    if (name.empty())
        return false;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        const int high = c == '%' && i + 2 < name.size() ? detail::hex_value(name[i + 1]) : -1;
        const int low = high >= 0 ? detail::hex_value(name[i + 2]) : -1;
        if (low >= 0) {
            c = static_cast<unsigned char>(high * 16 + low);
            i += 2;
        } else if (c == '%') {
            // Not an escape: libcurl leaves it as it stands.
            continue;
        }
        if (!kLibcurlNameChar[c])
            return false;
    }
    return true;
}

// libcurl's IPv6 address between brackets, with a zone ("%25eth0" or
// "%eth0") if any.
bool libcurl_takes_literal(std::string_view literal)
{
    const size_t zone = literal.find('%');
    const std::string_view address = literal.substr(0, zone);
    if (address.empty() || address.size() >= INET6_ADDRSTRLEN)
        return false;
    for (const char c : literal.substr(zone == std::string_view::npos ? literal.size() : zone + 1)) {
        if (!is_unreserved(c) && c != '%')
            return false;
    }
    char text[INET6_ADDRSTRLEN];
    std::memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    unsigned char bytes[16];
    return inet_pton(AF_INET6, text, bytes) == 1;
}

// libcurl's port: digits, leading zeros as many as written, up to 65535;
// none after the ":" at all is no port.
bool libcurl_takes_port(std::string_view digits)
{
    size_t first = 0;
    while (first < digits.size() && digits[first] == '0')
        ++first;
    return digits.find_first_not_of("0123456789") == std::string_view::npos && is_port(digits.substr(first));
}

// Moves a reading's offsets (all but its password's, which is read from
// the text again) by `by`.
void shift(UrlAuthority& reading, std::ptrdiff_t by)
{
    for (size_t* offset : {&reading.login_end, &reading.host_begin, &reading.host_end, &reading.port_begin,
                           &reading.port_end}) {
        if (*offset != npos)
            *offset = static_cast<size_t>(static_cast<std::ptrdiff_t>(*offset) + by);
    }
}

} // namespace url_reading

namespace detail {

UrlAuthority libcurl_reading(std::string_view rest)
{
    using namespace url_reading;
    UrlAuthority reading;
    size_t end = 0;
    size_t at = npos;
    for (; end < rest.size() && !ends_authority(rest[end]); ++end) {
        if (rest[end] == '@' && at == npos)
            at = end;
    }
    size_t host = 0;
    if (at != npos) {
        reading.login_end = at;
        const size_t colon = rest.substr(0, at).find(':');
        reading.password_begin = colon == std::string_view::npos ? npos : colon + 1;
        host = at + 1;
    }
    reading.host_begin = host;
    size_t i = host;
    bool host_valid = false;
    if (i < end && rest[i] == '[') {
        const size_t close = rest.substr(0, end).find(']', i);
        if (close != std::string_view::npos) {
            host_valid = libcurl_takes_literal(rest.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            i = end;
        }
    } else {
        while (i < end && rest[i] != ':')
            ++i;
        host_valid = libcurl_takes_name(rest.substr(host, i - host));
    }
    reading.host_end = i;
    if (i < end && rest[i] == ':') {
        reading.port_begin = i + 1;
        reading.port_end = end;
    }
    // A control character or blank anywhere in it refuses the URL.
    bool clean = true;
    for (size_t k = 0; k < end; ++k)
        clean = clean && static_cast<unsigned char>(rest[k]) > 0x20 && rest[k] != 0x7f;
    reading.valid = clean && host_valid &&
                    (i == end || (rest[i] == ':' && libcurl_takes_port(rest.substr(i + 1, end - i - 1))));
    return reading;
}

UrlReadings read_url(std::string_view rest, FallbackSearch& search)
{
    using namespace url_reading;
    UrlReadings readings;
    UrlAuthority& standard = readings.standard;
    size_t authority_end = 0;
    size_t at = npos;
    for (; authority_end < rest.size() && !ends_authority(rest[authority_end]); ++authority_end) {
        if (rest[authority_end] == '@')
            at = authority_end;
    }
    if (at != npos) {
        standard.login_end = at;
        standard.password_begin = password_of(rest, at);
    }
    read_host_and_port(rest, at == npos ? 0 : at + 1, authority_end, standard);
    // A login holding "/", "?" or "#" is read only after a ":" that may
    // open a password: where it does not open a port, or where a port
    // would be followed by an "@" (which only a login has).
    if ((standard.valid && at != npos) || standard.port_begin == npos || authority_end == rest.size())
        return readings;
    // Each part from a "/", "?" or "#" to the next: the first whose last "@"
    // a valid host and port follow. Where the last search in this text
    // started before this one and found nothing before it, it found this
    // one's part too.
    const char* const from = rest.data() + authority_end;
    const char* const text_end = rest.data() + rest.size();
    const bool known = search.end == text_end && search.from != nullptr && search.from <= from &&
                       (search.part == nullptr || from <= search.part);
    if (!known) {
        search = FallbackSearch{from, text_end, nullptr, {}};
        for (size_t segment = authority_end; segment < rest.size();) {
            size_t end = segment + 1;
            size_t last_at = npos;
            for (; end < rest.size() && !ends_authority(rest[end]); ++end) {
                if (rest[end] == '@')
                    last_at = end;
            }
            if (last_at != npos) {
                UrlAuthority fallback;
                read_host_and_port(rest, last_at + 1, end, fallback);
                if (fallback.valid) {
                    // Kept at offsets from its part, for URLs that start
                    // elsewhere in the text.
                    fallback.login_end = last_at;
                    shift(fallback, -static_cast<std::ptrdiff_t>(segment));
                    search.part = rest.data() + segment;
                    search.found = fallback;
                    break;
                }
            }
            segment = end;
        }
    }
    if (search.part == nullptr)
        return readings;
    UrlAuthority& fallback = readings.fallback;
    fallback = search.found;
    shift(fallback, search.part - rest.data());
    fallback.password_begin = password_of(rest, fallback.login_end);
    return readings;
}

} // namespace detail

UrlReadings read_url(std::string_view rest)
{
    detail::FallbackSearch search;
    return detail::read_url(rest, search);
}

UrlReadings read_url(std::string_view rest, size_t slashes)
{
    UrlReadings readings;
    if (slashes == 2)
        readings = read_url(rest);
    if (slashes >= 1 && slashes <= 3)
        readings.libcurl = detail::libcurl_reading(rest);
    return readings;
}

} // namespace logmask
