#pragma once

// What of a text from the network may reach the log or the HTTP trace file.

#include <cstddef>
#include <string>
#include <string_view>

namespace ZVF {

// The most of a body that one log line shows.
inline constexpr size_t kLoggedBodyLimit = 4096;

// The text with the values of credentials replaced by "<redacted>": header
// lines of authorization and security tokens, and every value whose name
// speaks of a token, password, secret, authorization or ticket, whether the name
// stands in JSON (escaped or not), a form or a query.
std::string mask_secrets(std::string_view text);

// A body as a log line may show it: at most kLoggedBodyLimit bytes, with
// the whole size noted when it was cut, and masked.
std::string loggable_body(std::string_view body);

} // namespace ZVF
