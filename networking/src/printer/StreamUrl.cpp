/*
 * Checks, builds, reads and masks the one stream-URL form accepted: the fixed scheme, a ticket
 * segment, then optional '&'-separated key=value parts with keys from a fixed list. Building uses
 * the same ticket and value tests as checking, so any non-empty result of build_p2p_ticket_url
 * passes is_p2p_ticket_url; reading and masking do not check the form.
 */
#include "printer/StreamUrl.h"

#include <algorithm>
#include <cctype>

namespace ZVF {

namespace {

constexpr std::string_view kScheme = "zelvo:///";
// Paths the stream source reads as another kind of source than a device.
constexpr std::string_view kOtherKinds[] = {"logo/", "debug/", "camera", "rtsp___", "rtsps___", "local/"};
// Query keys the check accepts; a part with any other key fails the whole URL.
constexpr std::string_view kKeys[] = {"authkey", "passwd", "region"};

// Needs an '=', compares the key exactly and tests only what follows the first '=': "region=eu"
// and "authkey=a=b" pass, "region" and "Region=eu" fail.
bool is_query_part(std::string_view part)
{
    const size_t equals = part.find('=');
    if (equals == std::string_view::npos)
        return false;
    const std::string_view key = part.substr(0, equals);
    return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys) &&
           is_stream_url_value(part.substr(equals + 1));
}

// Calls visit(part) for each "&"-separated part of a query, an empty query
// having one empty part, until visit returns false; false then.
template <typename Visit>
bool each_query_part(std::string_view query, Visit&& visit)
{
    // For "a&b" it visits "a", drops "a&", visits "b" and stops at npos; a trailing '&' or a bare
    // '?' yields an empty part, which is_query_part rejects for lacking '='.
    for (;;) {
        const size_t amp = query.find('&');
        if (!visit(query.substr(0, amp)))
            return false;
        if (amp == std::string_view::npos)
            return true;
        query.remove_prefix(amp + 1);
    }
}

} // namespace

bool is_p2p_ticket(std::string_view ticket)
{
    if (ticket.empty())
        return false;
    // std::isalnum on bytes at or above 0x80 depends on the locale, so the bound keeps tickets to
    // ASCII letters and digits.
    const bool plain = std::all_of(ticket.begin(), ticket.end(), [](unsigned char c) {
        return (c < 0x80 && std::isalnum(c)) || c == '_' || c == '-';
    });
    // substr clamps to the ticket's length, so a short ticket just compares unequal; "camera1" is
    // refused by the "camera" prefix.
    return plain && std::none_of(std::begin(kOtherKinds), std::end(kOtherKinds),
                                 [&](std::string_view kind) { return ticket.substr(0, kind.size()) == kind; });
}

bool is_stream_url_value(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](unsigned char c) {
        return c < 0x20 || c == 0x7F || c == ' ' || std::string_view("%&?+#").find(static_cast<char>(c)) !=
                                                         std::string_view::npos;
    });
}

bool is_p2p_ticket_url(std::string_view url)
{
    if (url.substr(0, kScheme.size()) != kScheme)
        return false;
    const std::string_view rest = url.substr(kScheme.size());
    const size_t question = rest.find('?');
    if (!is_p2p_ticket(rest.substr(0, question)))
        return false;
    return question == std::string_view::npos || each_query_part(rest.substr(question + 1), is_query_part);
}

std::string build_p2p_ticket_url(const std::string& ticket, const std::string& authkey, const std::string& passwd,
                                 const std::string& region)
{
    if (!is_p2p_ticket(ticket))
        return {};
    std::string url = std::string(kScheme) + ticket;
    const std::pair<const char*, const std::string*> parts[] = {
        {"authkey=", &authkey}, {"passwd=", &passwd}, {"region=", &region}};
    bool first = true;
    for (const auto& [key, value] : parts) {
        if (value->empty())
            continue;
        if (!is_stream_url_value(*value))
            return {};
        url += first ? '?' : '&';
        url += key;
        url += *value;
        first = false;
    }
    return url;
}

// The view points into url. The first part whose exact key is followed by '=' wins; "authkeyx=1"
// does not match "authkey", and "authkey=" gives an empty value, the same as no key.
std::string_view p2p_ticket_value(std::string_view url, std::string_view key)
{
    const size_t question = url.find('?');
    if (question == std::string_view::npos)
        return {};
    std::string_view value;
    each_query_part(url.substr(question + 1), [&](std::string_view part) {
        if (part.size() <= key.size() || part.substr(0, key.size()) != key || part[key.size()] != '=')
            return true;
        value = part.substr(key.size() + 1);
        return false;
    });
    return value;
}

// Keeps the text through '?', then rebuilds each part; a part without '=' becomes "***", so
// "x?authkey=k&region=r&z" becomes "x?authkey=***&region=r&***".
std::string masked_stream_url(std::string_view url)
{
    const size_t question = url.find('?');
    if (question == std::string_view::npos)
        return std::string(url);
    std::string masked(url.substr(0, question + 1));
    bool first = true;
    each_query_part(url.substr(question + 1), [&](std::string_view part) {
        if (!first)
            masked += '&';
        first = false;
        const size_t equals = part.find('=');
        if (equals == std::string_view::npos)
            masked += "***";
        else if (part.substr(0, equals) == "region")
            masked += part;
        else
            masked.append(part.substr(0, equals)).append("=***");
        return true;
    });
    return masked;
}

} // namespace ZVF
