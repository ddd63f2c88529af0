#include "Http.h"

#include <mutex>
#include <shared_mutex>

namespace ZVF {

namespace {

std::mutex g_headers_mutex;
std::map<std::string, std::string> extra_headers;

// Calls of the hook hold the lock shared; replacing it takes it exclusively.
std::shared_mutex g_error_func_mutex;
HttpErrorHook g_error_func;

} // namespace

void Http::set_extra_headers(std::map<std::string, std::string> headers)
{
    std::lock_guard<std::mutex> lock(g_headers_mutex);
    extra_headers.swap(headers);
}

std::map<std::string, std::string> Http::get_extra_headers()
{
    std::lock_guard<std::mutex> lock(g_headers_mutex);
    return extra_headers;
}

void Http::register_global_handler(HttpErrorHook hook)
{
    std::unique_lock<std::shared_mutex> lock(g_error_func_mutex);
    g_error_func.swap(hook);
}

void Http::call_global_handler(const std::string& body, const std::string& error, unsigned int status)
{
    std::shared_lock<std::shared_mutex> lock(g_error_func_mutex);
    if (g_error_func)
        g_error_func(body, error, status);
}

bool Http::disable_log()
{
    return true;
}

} // namespace ZVF
