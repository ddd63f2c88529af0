#pragma once

// The one form of stream URL that the plug-in hands on: a P2P ticket with
// its credentials. The stream source decodes a whole URL before it splits
// it, chooses its kind of source by the path and obeys query keys that
// write files, so a URL from the cloud is taken only in this form.

#include <string>
#include <string_view>

namespace ZVF {

// One path segment of [A-Za-z0-9_-] that names no other kind of source.
bool is_p2p_ticket(std::string_view ticket);
// A query value the source reads back as it stands: no '%', '&', '?',
// '+', '#', blank or control byte. An '=' is fine: the source splits a
// part at the first one.
bool is_stream_url_value(std::string_view value);
// "zelvo:///" + ticket, then "?" and "&"-joined parts "authkey=…",
// "passwd=…" or "region=…" with values as above.
bool is_p2p_ticket_url(std::string_view url);

// "zelvo:///<ticket>?authkey=…&passwd=…&region=…", each part only when its
// value is not empty; empty when the ticket or a value is not acceptable.
std::string build_p2p_ticket_url(const std::string& ticket, const std::string& authkey, const std::string& passwd,
                                 const std::string& region);

// The value of a query key of such a URL ("authkey", "passwd"); empty when
// the URL has none.
std::string_view p2p_ticket_value(std::string_view url, std::string_view key);

// The text with every query value but the region's shown as "***".
std::string masked_stream_url(std::string_view url);

} // namespace ZVF
