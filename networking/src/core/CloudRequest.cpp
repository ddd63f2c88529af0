/*
 * Describes one HTTP request to the cloud service through chainable setters, and turns it into an
 * Http object in build(). The setters only record fields, and build() applies them in a fixed
 * order. perform_sync and perform_async attach completion and error handlers that apply the
 * success test and log failures. perform_sync returns 0 only when the request completed and the
 * success test passed. perform_async hands the outcome to a callback, which is gated on the
 * agent's life when owner() supplied one before the call.
 */
#include "core/CloudRequest.h"

#include <boost/format.hpp>

#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"

namespace ZVF {

CloudRequest::CloudRequest(Verb verb, std::string name, std::string url)
    : m_verb(verb), m_name(std::move(name)), m_url(std::move(url))
{
}

std::string CloudRequest::make_url(const std::string& templ, const std::string& host,
                                   std::initializer_list<std::string> args)
{
    // Format errors are switched off, so a template whose placeholders do not match the arguments
    // does not throw. The host is inserted as given; only the later arguments pass through
    // Http::url_encode.
    boost::format url(templ);
    url.exceptions(boost::io::no_error_bits);
    url % host;
    for (const std::string& arg : args)
        url % Http::url_encode(arg);
    return url.str();
}

std::string CloudRequest::make_list_url(const std::string& templ, const std::string& host,
                                        const std::vector<std::string>& items, const std::string& separator)
{
    // Each item is encoded on its own and joined by the unencoded separator, so {"a","b"} with ","
    // gives a,b. The whole list then fills the template's second placeholder, after the host.
    std::string list;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            list += separator;
        list += Http::url_encode(items[i]);
    }
    boost::format url(templ);
    url.exceptions(boost::io::no_error_bits);
    url % host % list;
    return url.str();
}

bool CloudRequest::any_completion(unsigned, const std::string&)
{
    return true;
}

bool CloudRequest::status_200(unsigned status, const std::string&)
{
    // Only 200 passes this test: a 201 or 204 reply counts as a failure.
    return status == 200;
}

bool CloudRequest::message_success(unsigned, const std::string& body)
{
    // parse throws on a body that is not JSON; both perform paths catch the exception and count it
    // as a failure.
    const nlohmann::json reply = nlohmann::json::parse(body);
    return is_valid_property(reply, "message") && reply["message"].is_string() &&
           reply["message"].get<std::string>() == "success";
}

CloudRequest& CloudRequest::authorization(std::string value)
{
    // An empty value sends no Authorization header at all, because build() skips it.
    m_authorization = std::move(value);
    m_send_authorization = true;
    return *this;
}

CloudRequest& CloudRequest::no_authorization()
{
    // This only suppresses the header; the stored value is kept.
    m_send_authorization = false;
    return *this;
}

CloudRequest& CloudRequest::content_type(bool send)
{
    m_content_type = send;
    return *this;
}

CloudRequest& CloudRequest::content_type_last()
{
    // Moves the Content-Type header after the custom headers instead of before them.
    m_content_type_last = true;
    return *this;
}

CloudRequest& CloudRequest::body(const nlohmann::json& body)
{
    // The body is dumped compactly, with invalid UTF-8 replaced, so a bad string does not throw
    // here.
    m_body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    m_has_body = true;
    return *this;
}

CloudRequest& CloudRequest::raw_body(std::string text)
{
    m_body = std::move(text);
    m_has_body = true;
    return *this;
}

CloudRequest& CloudRequest::accept(bool send)
{
    m_accept = send;
    return *this;
}

CloudRequest& CloudRequest::header(std::string name, std::string value)
{
    m_headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

CloudRequest& CloudRequest::timeout(long seconds)
{
    // Zero or less leaves the Http default in place, because build() applies the value only when
    // it is positive. The same holds for the stall and size limits.
    m_timeout = seconds;
    return *this;
}

CloudRequest& CloudRequest::stall_limit(long seconds)
{
    m_stall = seconds;
    return *this;
}

CloudRequest& CloudRequest::size_limit(size_t bytes)
{
    m_size_limit = bytes;
    return *this;
}

CloudRequest& CloudRequest::error_text_out()
{
    m_error_text_out = true;
    return *this;
}

CloudRequest& CloudRequest::success(SuccessTest test)
{
    m_success = std::move(test);
    return *this;
}

CloudRequest& CloudRequest::error_log(ErrorLog log)
{
    m_error_log = std::move(log);
    return *this;
}

CloudRequest& CloudRequest::quiet()
{
    m_quiet = true;
    return *this;
}

CloudRequest& CloudRequest::skip_error_hook()
{
    m_error_hook = false;
    return *this;
}

CloudRequest& CloudRequest::credentials_in_body()
{
    m_credentials_in_body = true;
    return *this;
}

CloudRequest& CloudRequest::cancel_when(std::function<bool()> cancelled)
{
    m_cancelled = std::move(cancelled);
    return *this;
}

Http CloudRequest::build() const
{
    // Get is also the fallback for any verb value outside the listed cases.
    Http http = [&] {
        switch (m_verb) {
        case Verb::Post:
            return Http::post(m_url);
        case Verb::Put:
            return Http::put2(m_url);
        case Verb::Patch:
            return Http::patch(m_url);
        case Verb::Delete:
            return Http::del(m_url);
        case Verb::Get:
            break;
        }
        return Http::get(m_url);
    }();
    if (m_accept)
        http.header("accept", "application/json");
    if (m_send_authorization && !m_authorization.empty())
        http.header("Authorization", m_authorization);
    // Content-Type is sent whenever there is a body, even if content_type(false) was called.
    const bool content_type = m_has_body || m_content_type;
    if (content_type && !m_content_type_last)
        http.header("Content-Type", "application/json");
    for (const auto& [name, value] : m_headers)
        http.header(name, value);
    if (content_type && m_content_type_last)
        http.header("Content-Type", "application/json");
    if (m_timeout > 0)
        http.timeout_max(m_timeout);
    if (m_stall > 0)
        http.timeout_stall(m_stall);
    if (m_size_limit > 0)
        http.size_limit(m_size_limit);
    if (!m_error_hook)
        http.skip_error_hook();
    // Redirects are kept within the origin when the body carries credentials, so the body is not
    // sent to another origin.
    if (m_credentials_in_body)
        http.redirects_within_origin();
    if (m_cancelled) {
        // The predicate is copied into the progress handler, so the handler does not depend on
        // this request object. When the predicate returns true, the transfer is cancelled.
        http.on_progress([cancelled = m_cancelled](Http::Progress, bool& cancel) {
            if (cancelled())
                cancel = true;
        });
    }
    if (m_has_body) {
        // A DELETE carries its body through set_del_body; every other verb uses set_post_body,
        // even Get.
        if (m_verb == Verb::Delete)
            http.set_del_body(m_body);
        else
            http.set_post_body(m_body);
    }
    return http;
}

namespace {

// The error line shows the body cut and masked: a reply may be huge, or
// echo the credentials of the request.
void log_failure(const std::string& name, const CloudRequest::ErrorLog& custom, bool quiet, unsigned status,
                 const std::string& body, const std::string& error)
{
    // Quiet requests log nothing. A custom logger receives the cut body in place of the default
    // error line.
    if (quiet)
        return;
    const std::string shown = loggable_body(body);
    if (custom) {
        custom(status, shown, error);
        return;
    }
    get_logger()->error("{} failed!, status={}, body={}, error={}", name, status, shown, error);
}

} // namespace

int CloudRequest::perform_sync(unsigned& status, std::string& body)
{
    // result stays -1 unless the completion handler runs and the success test passes; a test that
    // throws also leaves it at -1.
    int result = -1;
    Http http = build();
    http.on_complete([&](std::string reply, unsigned code) {
        status = code;
        body = std::move(reply);
        try {
            if (m_success(code, body))
                result = 0;
        } catch (...) {
        }
    });
    http.on_error([&](std::string reply, std::string error, unsigned code) {
        status = code;
        log_failure(m_name, m_error_log, m_quiet, code, reply, error);
        // With error_text_out set, the caller receives the transport error text instead of the
        // reply body.
        body = m_error_text_out ? std::move(error) : std::move(reply);
    });
    http.perform_sync();
    return result;
}

CloudRequest& CloudRequest::owner(std::shared_ptr<Occupancy> owner, std::shared_ptr<AgentLife> life)
{
    m_owner = std::move(owner);
    m_life = std::move(life);
    return *this;
}

void CloudRequest::perform_async(Done done)
{
    Http http = build();
    // The Occupancy from owner() is handed to Http. Without an owner() call, both the occupancy
    // and the life are empty, and done runs ungated.
    http.owner(m_owner);
    if (done && m_life) {
        // The outcome goes to the host: not once the agent's destroy has
        // returned (a request it cancelled reports before that).
        done = [life = m_life, done = std::move(done)](std::string body, unsigned status, bool success) {
            AgentUse use(life);
            if (use)
                done(std::move(body), status, success);
        };
    }
    // The handlers hold copies of the test, the name and the flags rather than a reference to this
    // object.
    auto success = m_success;
    http.on_complete([done, success](std::string reply, unsigned code) {
        bool ok = false;
        // A success test that throws leaves ok false instead of letting the exception escape the
        // handler.
        try {
            ok = success(code, reply);
        } catch (...) {
        }
        if (done)
            done(std::move(reply), code, ok);
    });
    http.on_error([done, name = m_name, log = m_error_log, quiet = m_quiet, error_text_out = m_error_text_out](
                      std::string reply, std::string error, unsigned code) {
        log_failure(name, log, quiet, code, reply, error);
        if (done)
            done(error_text_out ? std::move(error) : std::move(reply), code, false);
    });
    http.perform();
}

} // namespace ZVF
