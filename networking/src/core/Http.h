#pragma once

#include <functional>
#include <map>
#include <string>

namespace ZVF {

// Sees every HTTP reply with a status of 400 or more: (body, error text, status).
using HttpErrorHook = std::function<void(std::string, std::string, unsigned int)>;

class Http {
public:
    // Replaces the headers that every request built afterwards carries.
    static void set_extra_headers(std::map<std::string, std::string> headers);
    static std::map<std::string, std::string> get_extra_headers();

    // Replaces the process-wide error hook; an empty function removes it.
    // Returns only once no call of the previous hook is still running, so
    // the owner of a removed hook may be destroyed right after.
    static void register_global_handler(HttpErrorHook hook);
    static void call_global_handler(const std::string& body, const std::string& error, unsigned int status);

    // Closes the trace file, if one is open.
    static bool disable_log();
};

} // namespace ZVF
