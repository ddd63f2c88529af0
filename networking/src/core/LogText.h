#pragma once

// What of a text from the network may reach the log or the HTTP trace file
// (the rules themselves: logmask/LogMask.h).

#include <cstddef>
#include <string>
#include <string_view>

#include "LogMask.h"

namespace ZVF {

// The most of a body that one log line shows.
inline constexpr size_t kLoggedBodyLimit = 4096;

// The text with its credentials replaced by "<redacted>": the values of
// secrets the plug-in received, the user information of URLs, header lines
// of authorization and security tokens, and every value whose name speaks
// of a token, password, secret, authorization, ticket, key or signature,
// whether the name stands in JSON (escaped or not), XML, a form or a query.
std::string mask_secrets(std::string_view text);

// A body as a log line may show it: at most kLoggedBodyLimit bytes, with
// the whole size noted when it was cut, and masked.
std::string loggable_body(std::string_view body);

// A body of the object storage as a log line may show it. Its errors are
// XML documents that may quote the request's signature, key id and
// security token (also hex-encoded): only their Code and Message are
// shown. Other bodies are shown as loggable_body shows them.
std::string loggable_storage_body(std::string_view body);

// The text with the login of every URL in it ("scheme://user:password@")
// masked; the login ends at the URL's last "@".
std::string mask_url_login(std::string_view text);

// Remembers a secret the plug-in received, so that no log line and no
// trace shows it (see logmask::remember): a value of one request (a ticket,
// a signature) among the newest of its kind, a credential (a token, a
// password, an access code, a key) until the process ends; and the secrets
// of a URL. Values that arrive together: logmask::Batch. Credentials held
// while in use: logmask::Held.
void remember_secret(std::string_view value);
void remember_credential(std::string_view value);
void remember_url_secrets(std::string_view url);

} // namespace ZVF
