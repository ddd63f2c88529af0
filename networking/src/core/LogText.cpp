#include "core/LogText.h"

#include <cctype>

#include "LogMask.h"
#include "core/Logging.h"

namespace ZVF {

namespace {

void log_forgetting(const char* line)
{
    get_logger()->warn("{}", line);
}

// Set as the library loads: the line that tells of credentials forgotten
// goes to the plug-in's log.
const bool kForgettingLogged = (logmask::set_forgetting_notice(&log_forgetting), true);

// The text of the first element of that name, when the document has one.
bool xml_element(std::string_view document, std::string_view name, std::string_view& text)
{
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    const size_t start = document.find(open);
    if (start == std::string_view::npos)
        return false;
    const size_t from = start + open.size();
    const size_t end = document.find(close, from);
    if (end == std::string_view::npos)
        return false;
    text = document.substr(from, end - from);
    return true;
}

} // namespace

std::string mask_secrets(std::string_view text)
{
    return logmask::mask_text(text);
}

std::string loggable_body(std::string_view body)
{
    if (body.size() <= kLoggedBodyLimit)
        return logmask::mask_text(body);
    // A secret the cut falls into goes with its part inside the line.
    return logmask::mask_text_piece(body.substr(0, kLoggedBodyLimit)) + "... (" + std::to_string(body.size()) +
           " bytes)";
}

std::string loggable_storage_body(std::string_view body)
{
    size_t first = 0;
    while (first < body.size() && std::isspace(static_cast<unsigned char>(body[first])))
        ++first;
    if (first == body.size() || body[first] != '<')
        return loggable_body(body);
    std::string shown;
    for (const char* name : {"Code", "Message"}) {
        std::string_view text;
        if (!xml_element(body, name, text))
            continue;
        if (!shown.empty())
            shown += ", ";
        shown += std::string(name) + "=" + loggable_body(text);
    }
    return shown.empty() ? "(" + std::to_string(body.size()) + " bytes of markup)" : shown;
}

std::string mask_url_login(std::string_view text)
{
    return logmask::mask_url_userinfo(text);
}

void remember_secret(std::string_view value)
{
    logmask::remember(value);
}

void remember_credential(std::string_view value)
{
    logmask::remember_credential(value);
}

void remember_url_secrets(std::string_view url)
{
    logmask::remember_url(url);
}

} // namespace ZVF
