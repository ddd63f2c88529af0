#pragma once

// What of a text may reach a log line or a trace file. Both libraries keep
// secrets out of what they write in three ways, each replacing what it finds
// by "<redacted>":
// - by value: every secret a library receives (tokens, access codes,
//   passwords, keys, tickets, presigned URLs' signatures) is remembered as
//   it arrives, and found again in any text, also where the text carries it
//   percent-encoded (once or more), as HTML or XML entities, with JSON
//   escapes or inside a "Basic" login;
// - by URL: the login of "scheme://user:password@host" URLs;
// - by name: the values of fields named as credentials, in JSON (escaped or
//   not), XML and HTML, forms, queries and header lines.
// Texts are decoded only to find what to mask: what stays is shown as it
// was received. Each library holds its own memory of secrets; it is read by
// every logging thread and written by the threads that receive secrets.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace logmask {

inline constexpr std::string_view kRedacted = "<redacted>";

// The shortest value remembered as it arrives. Shorter values turn up by
// chance in ordinary log text (sizes, counts, ids, dates, words) so often
// that masking them would cut into unrelated lines; such values still go
// where the URL and name rules find them.
inline constexpr size_t kShortestValue = 8;
// The shortest credential remembered: a value known to be a password or an
// access code (a P2P password may have six digits) is masked down to this
// length.
inline constexpr size_t kShortestCredential = 4;
// A value shorter than this is masked only where it stands as a whole token
// (no letter or digit touches it), so that a remembered "12345678" leaves
// "job_id=91234567890" whole. A word-like password still masks that word.
inline constexpr size_t kWholeTokenBelow = 16;
// A longer value is remembered by its first kLongValueHead characters, and
// a match is masked to the end of the run of token characters it starts.
inline constexpr size_t kLongestValue = 4096;
inline constexpr size_t kLongValueHead = 64;
// How many values that come and go with one request (signed URLs, tickets,
// a camera's credentials) are kept, the oldest going first. Values a
// library holds (Held) are kept besides these as long as they are held.
inline constexpr size_t kKeptValues = 256;

// Remembers a secret value in the ring of kept values; again, it counts as
// new.
void remember(std::string_view value);
// As remember, for a value that arrived as a credential (a password, an
// access code): kept down to kShortestCredential characters.
void remember_credential(std::string_view value);
// Remembers the secrets of a URL: the password of its login and the values
// of query keys named as credentials.
void remember_url(std::string_view url);
// The values in the ring now (for tests and benchmarks).
size_t remembered_count();
// Forgets the values in the ring, so that a test starts with an empty
// memory; held values stay, and masking goes on as before.
void forget_remembered();

// Secrets a library holds while it uses them: a session's tokens, a
// connection's access code or password, an open stream's credentials. They
// stay remembered however many values come and go, down to
// kShortestCredential characters; once let go (replaced, signed out,
// closed) they move into the ring as its newest values, as a late reply
// may still quote them.
class Held {
public:
    Held() = default;
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Holds these values, letting go of the ones held before.
    void hold(std::initializer_list<std::string_view> values);
    void let_go();

private:
    std::vector<std::string> m_keys;
};

// Where the login of a URL ends: the offset of the "@" after it in `rest`,
// the URL from just after its "//" (or a stream path's "___") to its end;
// npos when it has none. A password may hold "/", "?", "#" or "@": the last
// "@" of the URL ends the login when a ":" that is not a port's stands
// before the first "/", "?" or "#"; otherwise only an "@" inside the host
// part does, so that "?mail=jo@example.org" or a path's "v1@2x" keeps the
// host. A port is 1 to 5 digits, at most 65535, with no "@" in the segment
// after them: "viewer:12/34@cam" holds a password.
size_t url_login_end(std::string_view rest);

enum class Names {
    // Bodies and traces: "name: value" and "name=value" alike.
    Everywhere,
    // Log lines, whose own free text may read "refresh_token: need ...":
    // quoted names, XML elements, "name=value" pairs and header lines.
    Structured,
};

std::string mask_url_userinfo(std::string_view text);
std::string mask_names(std::string_view text, Names where);

// A line of a log: remembered values, URL logins and names.
std::string mask_line(std::string_view text);
// As mask_line, written into `out` (size bytes, at least 1) and cut there,
// ended by a NUL; the length written. Allocates nothing for a line that
// holds nothing to mask, other than one that needs decoding.
size_t mask_line_into(std::string_view text, char* out, size_t size);
// A text received or sent whole (a reply body): the same, with every
// "name: value" masked.
std::string mask_text(std::string_view text);
// As mask_text for a piece cut out of a longer text (a chunk of a trace, a
// body cut for a line), which may start with the end of a secret or end
// with its start: such edges go as well.
std::string mask_text_piece(std::string_view text);

} // namespace logmask
