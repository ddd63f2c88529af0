#pragma once

// What of a text may reach a log line or a trace file. Both libraries keep
// secrets out of what they write in three ways, each replacing what it finds
// by "<redacted>":
// - by value: every secret a library receives (tokens, access codes,
//   passwords, keys, tickets, presigned URLs' signatures) is remembered as
//   it arrives, and found again in any text, also in the forms URLs, forms,
//   JSON and XML give it;
// - by URL: the user information of "scheme://user:password@host" URLs;
// - by name: the values of fields whose names speak of a credential, in
//   JSON (escaped or not), XML, forms, queries and header lines.
// Each library holds its own memory of secrets; it is read by every
// logging thread and written by the threads that receive secrets.

#include <cstddef>
#include <string>
#include <string_view>

namespace logmask {

inline constexpr std::string_view kRedacted = "<redacted>";

// The shortest value masked by value. Shorter values turn up by chance in
// ordinary log text (sizes, counts, ids, dates, words) so often that
// masking them would cut into unrelated lines, and a value that short is
// guessed sooner than read from a log. Such values still go where the URL
// and name rules find them (a six-digit P2P password after "passwd=", an
// RTSP password in a login). Eight characters, the length of a P2P key, is
// the floor.
inline constexpr size_t kShortestValue = 8;
// The longest value masked by value: credentials are far shorter, and a
// longer text (a document, a file) handed in by mistake must not make
// every line's masking slow.
inline constexpr size_t kLongestValue = 4096;
// How many values are kept. A value registered again counts as new, so the
// secrets in use stay while an access token renewed every few minutes for
// days, or a presigned URL per upload, pushes out only the oldest ones.
inline constexpr size_t kKeptValues = 256;

// Remembers a secret value (nothing for values outside the lengths above).
void remember(std::string_view value);
// Remembers the secrets of a URL: the password of its user information and
// the values of query keys that speak of a credential (a signature, a key
// id, a token, a ticket).
void remember_url(std::string_view url);
// The values remembered now (for tests and benchmarks).
size_t remembered_count();

enum class Names {
    // Bodies and traces: "name: value" and "name=value" alike.
    Everywhere,
    // Log lines, whose own free text may read "refresh_token: need ...":
    // quoted names, XML elements, "name=value" pairs and header lines.
    Structured,
};

std::string mask_url_userinfo(std::string_view text);
std::string mask_names(std::string_view text, Names where);

// A line of a log: remembered values, URL user information and names.
std::string mask_line(std::string_view text);
// A text received or sent whole (a reply body): the same, with every
// "name: value" masked.
std::string mask_text(std::string_view text);
// As mask_text for a piece cut out of a longer text (a chunk of a trace, a
// body cut for a line), which may start with the end of a secret or end
// with its start: such edges go as well.
std::string mask_text_piece(std::string_view text);

} // namespace logmask
