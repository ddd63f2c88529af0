#pragma once

// The frame every cloud method follows: URL from the API base and the
// method's arguments, the standard headers, a compact JSON body, a success
// test, status and body as out-values, one error line, result 0 or -1.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/AgentLife.h"
#include "core/Http.h"

namespace ZVF {

class CloudRequest {
public:
    enum class Verb { Get, Post, Put, Patch, Delete };

    // Decides success from a completed reply (status 200-299); may read the
    // body into the caller's further out-values. An exception means failure.
    using SuccessTest = std::function<bool(unsigned status, const std::string& body)>;
    // Writes the error line; the body it is given is already cut to a few KB
    // and masked, ready for the log.
    using ErrorLog = std::function<void(unsigned status, const std::string& body, const std::string& error)>;
    // Asynchronous outcome: (body, status, success), on the request's thread.
    using Done = std::function<void(std::string body, unsigned status, bool success)>;

    // `name` names the method in its error line: "<name> failed!, status={}, body={}, error={}".
    CloudRequest(Verb verb, std::string name, std::string url);

    // "%1%" is the API base; "%2%", "%3%"... the arguments, each URL-encoded
    // so that no argument can change the path or the query it lands in.
    static std::string make_url(const std::string& templ, const std::string& host,
                                std::initializer_list<std::string> args = {});
    // As make_url with a list for "%2%": each item URL-encoded, joined by the
    // separator, which stays as it is.
    static std::string make_list_url(const std::string& templ, const std::string& host,
                                     const std::vector<std::string>& items, const std::string& separator);

    // Success tests.
    static bool any_completion(unsigned status, const std::string& body);
    static bool status_200(unsigned status, const std::string& body);
    static bool message_success(unsigned status, const std::string& body);

    // The "Authorization" value, e.g. "Bearer <token>"; none is sent when empty.
    CloudRequest& authorization(std::string value);
    CloudRequest& no_authorization();
    // "Content-Type" is sent with a body; this sends it on a body-less request too.
    CloudRequest& content_type(bool send = true);
    // "Content-Type" goes after the method's own headers, not before them.
    CloudRequest& content_type_last();
    CloudRequest& body(const nlohmann::json& body);
    // A body text sent as it is (the caller's JSON).
    CloudRequest& raw_body(std::string text);
    // "accept: application/json" is sent unless turned off here.
    CloudRequest& accept(bool send);
    CloudRequest& header(std::string name, std::string value);
    CloudRequest& timeout(long seconds);
    // Gives up once the exchange has stood still this long (see Http::timeout_stall).
    CloudRequest& stall_limit(long seconds);
    // A reply body larger than this fails the request ("HTTP body data size
    // exceeded limit", status 0) instead of being read whole.
    CloudRequest& size_limit(size_t bytes);
    // On failure the body out-value receives the client's error text (empty
    // for a reply of 400 or more) in place of the reply body.
    CloudRequest& error_text_out();
    CloudRequest& success(SuccessTest test);
    CloudRequest& error_log(ErrorLog log);
    // No error line at all.
    CloudRequest& quiet();
    // A reply of 400 or more does not reach the process-wide error hook
    // (the host's HTTP-error callback) during the request: the caller hands
    // it on with Http::call_global_handler once it holds no lock.
    CloudRequest& skip_error_hook();
    // The body carries credentials (a refresh token, a ticket): a redirect
    // is followed only within the same scheme, host and port.
    CloudRequest& credentials_in_body();

    // The request is given up (neither success nor failure is reported) as
    // soon as this answers true; it is asked while the transfer runs.
    CloudRequest& cancel_when(std::function<bool()> cancelled);

    // The account manager that makes the request and its agent's life: its
    // tear-down cancels the request, and `done` of perform_async runs only
    // while the agent takes host callbacks.
    CloudRequest& owner(std::shared_ptr<Occupancy> owner, std::shared_ptr<AgentLife> life);

    // Runs on the calling thread; returns 0 on success, -1 otherwise, and
    // fills status and body from the reply or the transfer failure.
    int perform_sync(unsigned& status, std::string& body);
    // Runs on a thread of its own and returns at once.
    void perform_async(Done done);

    const std::string& url() const { return m_url; }

private:
    Http build() const;

    Verb m_verb;
    std::string m_name;
    std::string m_url;
    std::string m_authorization;
    bool m_send_authorization = true;
    bool m_content_type = false;
    bool m_content_type_last = false;
    bool m_accept = true;
    bool m_error_text_out = false;
    long m_stall = 0;
    size_t m_size_limit = 0;
    bool m_has_body = false;
    std::string m_body;
    std::vector<std::pair<std::string, std::string>> m_headers;
    long m_timeout = 0;
    SuccessTest m_success = any_completion;
    ErrorLog m_error_log;
    bool m_quiet = false;
    bool m_error_hook = true;
    bool m_credentials_in_body = false;
    std::function<bool()> m_cancelled;
    std::shared_ptr<Occupancy> m_owner;
    std::shared_ptr<AgentLife> m_life;
};

} // namespace ZVF
