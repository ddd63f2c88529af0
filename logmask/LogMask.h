#pragma once

// What of a text may reach a log line or a trace file. Both libraries keep
// secrets out of what they write in three ways, each replacing what it finds
// by "<redacted>":
// - by value: every secret a library receives (tokens, access codes,
//   passwords, keys, tickets, presigned URLs' signatures) is remembered as
//   it arrives, and found again in any text, also where the text carries it
//   percent-encoded (up to three times), as HTML or XML references (those
//   named for URL syntax among them), with JSON escapes, or in base64
//   (a login, "Basic" before it or not): a run of base64 characters whose
//   decoding holds a remembered value goes whole;
// - by URL: the login of "scheme://user:password@host" URLs, and what
//   another reading of a URL (libcurl's among them) would take for a
//   password (see read_url), wherever a scheme and its slashes start one
//   (inside another URL's path, query or fragment too), in the text and in
//   each layer of its escapes decoded (a URL percent-encoded twice);
// - by name: the values of fields named as credentials, in JSON (escaped or
//   not), XML and HTML, forms, queries and header lines.
// Texts are decoded only to find what to mask: what stays is shown as it
// was received. A masked number or literal of a JSON member, or in an
// array that is one, becomes the string "<redacted>", so that the text
// still parses. Each library holds
// its own memory of secrets; it is read by every logging thread and written
// by the threads that receive secrets.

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
// A terminal's control sequence before it ("ESC[1m", whose final letter a
// terminal does not show) parts it from the text as a control character
// does, raw or escaped.
inline constexpr size_t kWholeTokenBelow = 16;
// A longer value is remembered by its first kLongValueHead characters, and
// a match is masked to the end of the run of token characters it starts.
inline constexpr size_t kLongestValue = 4096;
inline constexpr size_t kLongValueHead = 64;
// How many values that serve one request (a signed URL's signature, a
// ticket) are kept, the oldest going first.
inline constexpr size_t kKeptValues = 256;
// How many credentials are kept: a count no session reaches. Past it, the
// oldest that is not held goes, and the library's log says so.
inline constexpr size_t kKeptCredentials = 4096;

// Two kinds of values are remembered, by how long they stay valid:
// - a credential (a token, an access code, a password or key of a printer,
//   a camera, a storage or an HTTP login) can still open something after
//   the library lets it go, for as long as its owner does not change it:
//   it stays remembered until the process ends (but for kKeptCredentials),
//   down to kShortestCredential characters;
// - a value of one request (a signed URL's signature, a ticket) joins the
//   ring of the kKeptValues newest such values.
// Remembering a value again counts it as new; a value remembered as both
// is a credential.

// Remembers a value of one request.
void remember(std::string_view value);
// Remembers a credential.
void remember_credential(std::string_view value);
// Remembers the secrets of a URL: the password of its login by every
// reading (those of URLs inside it as well, as written or percent-encoded
// once or more) and the values of query keys named as credentials (of its
// own query: not of a URL inside it), signatures and tickets as values of
// one request, the others (passwords, keys, tokens) as credentials.
void remember_url(std::string_view url);

// Values that arrive together (a reply's), remembered at once when the
// batch commits or ends: one rebuild of the matcher for all of them. Until
// then none of them is masked, so a batch commits before anything that
// quotes them is logged.
class Batch {
public:
    Batch() = default;
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void remember(std::string_view value);
    void remember_credential(std::string_view value);
    void remember_url(std::string_view url);
    void commit();

private:
    friend class Held;

    std::vector<std::string> m_passing;
    std::vector<std::string> m_credentials;
};

// The values in the ring now, and the credentials (for tests and
// benchmarks).
size_t remembered_count();
size_t remembered_credentials();
// Forgets every value that is not held, so that a test starts with an
// empty memory; masking goes on as before.
void forget_remembered();

// Where the library writes the line that tells of credentials forgotten
// (by default, the standard error); the one set before. Called on the
// thread that remembered, with no lock of the masking held.
using Notice = void (*)(const char* line);
Notice set_forgetting_notice(Notice notice);

// Credentials a library holds while it uses them: a session's tokens, a
// connection's access code or password, an open stream's credentials.
// Beyond being remembered, they never go while held; let go (replaced,
// signed out, closed), they stay remembered as the newest credentials.
class Held {
public:
    Held() = default;
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Holds these values, letting go of the ones held before.
    void hold(std::initializer_list<std::string_view> values);
    // Commits the batch and holds its credentials as well as those held
    // already: what one request gathers as it is built (its URL's, its
    // header lines', its login's), held until it ends.
    void hold_also(Batch& batch);
    void let_go();

private:
    std::vector<std::string> m_keys;
};

// One reading of a URL's authority: where it connects, and with which
// login. Offsets are into the text read_url was given; npos where a part is
// absent.
struct UrlAuthority {
    static constexpr size_t npos = std::string_view::npos;
    // A host, and a port that is absent, empty or 1 to 5 digits up to 65535.
    bool valid = false;
    // The "@" that ends the login, and the first character of its password
    // (after the ":" that ends the user).
    size_t login_end = npos;
    size_t password_begin = npos;
    // The host (an IPv6 address with its brackets), and the port's digits.
    size_t host_begin = 0;
    size_t host_end = 0;
    size_t port_begin = npos;
    size_t port_end = npos;
};

struct UrlReadings {
    // RFC 3986's: the authority ends at the first "/", "?" or "#", and its
    // login at the last "@" inside it. So "viewer:12/34@cam" connects to the
    // host "viewer", port 12: a password of digits followed by "/", "?" or
    // "#" reads as a port, and must come percent-encoded.
    UrlAuthority standard;
    // A password that holds "/", "?" or "#": the login then ends at the first
    // "@" after which a valid host and port run to the next "/", "?", "#" or
    // the end. Read where the standard reading's host is followed by a ":"
    // and that reading is not valid or has no login; login_end is npos
    // where no such reading differs from the standard one.
    UrlAuthority fallback;
    // libcurl's, which sends the HTTP requests: after the scheme's ":" it
    // takes one to three "/" (a URL with none or more it refuses), and reads
    // the authority after them up to the first "/", "?" or "#" (a "\" ends
    // none), its login up to its first "@". It is valid where libcurl takes
    // that authority's host and port; where it does not, libcurl refuses
    // the URL and sends no login. Read only by read_url(rest, slashes).
    UrlAuthority libcurl;

    // The reading a connection takes: the standard one where it is valid,
    // else the fallback where there is one. The log hides the standard
    // reading's login and the fallback's password, whichever connects.
    const UrlAuthority& connection() const&
    {
        return standard.valid || fallback.login_end == UrlAuthority::npos ? standard : fallback;
    }
    // A part of the readings: not to be taken from a temporary.
    const UrlAuthority& connection() const&& = delete;
};

// The readings of `rest`, the URL from just after its "//" (or a stream
// path's "___") to its end.
UrlReadings read_url(std::string_view rest);
// The readings of a URL whose scheme's ":" is followed by `slashes` "/",
// then by `rest`, with libcurl's among them. After two, the standard and
// fallback readings are read_url(rest)'s; after one or three the standard
// reading finds no valid host (an empty one, or none) and no login, and
// there is no fallback.
UrlReadings read_url(std::string_view rest, size_t slashes);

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
