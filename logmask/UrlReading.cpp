#include <cstdint>

#include "LogMask.h"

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

} // namespace url_reading

UrlReadings read_url(std::string_view rest)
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
    if ((standard.valid && at != npos) || standard.port_begin == npos)
        return readings;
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
                fallback.login_end = last_at;
                fallback.password_begin = password_of(rest, last_at);
                readings.fallback = fallback;
                return readings;
            }
        }
        segment = end;
    }
    return readings;
}

} // namespace logmask
