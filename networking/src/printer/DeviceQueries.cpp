// The cloud's calls about the user's printers: rename, unbind, firmware
// versions, bind state and bind list.

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/Logging.h"

namespace ZVF {

using json = nlohmann::json;

namespace device_query_detail {

// Parses the body as JSON and compares its "message" string with each accepted text; a body that
// is not JSON, or has no string "message", throws instead of returning false, and an empty list
// gives false.
bool message_is(const std::string& body, std::initializer_list<const char*> accepted)
{
    const json reply = json::parse(body);
    const std::string message = reply.at("message").get<std::string>();
    for (const char* text : accepted) {
        if (message == text)
            return true;
    }
    return false;
}

} // namespace device_query_detail

// The host is copied under the session lock and the URL is built after it is released; with no
// signed-in user the URL is empty.
std::string AccountManager::_get_qeury_bind_list_url(const std::vector<std::string>& dev_ids) const
{
    std::string host;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        if (!m_user)
            return "";
        host = m_host;
    }
    // The device ids fill the second placeholder, with "," passed as their separator.
    return CloudRequest::make_list_url("%1%/iot-service/api/user/bind_list?dev_ids=%2%", host, dev_ids, ",");
}

// Unlike the list URL, this one is formatted while the session lock is still held.
std::string AccountManager::_get_bind_list_url() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    if (!m_user)
        return "";
    return CloudRequest::make_url("%1%/iot-service/api/user/bind", m_host);
}

int AccountManager::modify_device_name(std::string dev_id, std::string dev_name, unsigned int& http_code,
                                       std::string& http_body)
{
    // Sends a PATCH with a JSON body of the id and new name; whether the reply counts as success
    // is decided by CloudRequest::message_success.
    return cloud_request(CloudRequest::Verb::Patch, "modify_device_name", "%1%/iot-service/api/user/device/info")
        .body({{"dev_id", dev_id}, {"dev_name", dev_name}})
        .success(CloudRequest::message_success)
        .quiet()
        .perform_sync(http_code, http_body);
}

int AccountManager::request_user_unbind(std::string dev_id)
{
    unsigned int http_code = 0;
    std::string http_body;
    // The HTTP code and body are kept in locals and dropped, so the caller sees only the result
    // code.
    return cloud_request(CloudRequest::Verb::Delete, "request_user_unbind", "%1%/iot-service/api/user/bind")
        .body({{"dev_id", dev_id}, {"force", false}})
        .success([](unsigned, const std::string& body) {
            // A reply whose message is "free" counts as a successful unbind, the same as
            // "success".
            return device_query_detail::message_is(body, {"success", "free"});
        })
        .perform_sync(http_code, http_body);
}

int AccountManager::get_machine_version(std::string dev_id, unsigned int& http_code, std::string& http_body)
{
    // An empty id returns -1 before any request is made.
    if (dev_id.empty())
        return -1;
    return cloud_request(CloudRequest::Verb::Get, "get_machine_version",
                         "%1%/iot-service/api/user/device/version?dev_id=%2%", {dev_id})
        .content_type()
        .success(CloudRequest::message_success)
        .error_log([](unsigned status, const std::string& body, const std::string& error) {
            get_logger()->error("get_machine_version error, body={}, error={}, status={}", body, error, status);
        })
        .perform_sync(http_code, http_body);
}

int AccountManager::query_bind_status(std::vector<std::string> dev_ids, unsigned int& http_code,
                                      std::string& http_body)
{
    CloudRequest request(CloudRequest::Verb::Get, "query_bind_status", _get_qeury_bind_list_url(dev_ids));
    return request.authorization(get_token_str(false)).content_type().perform_sync(http_code, http_body);
}

int AccountManager::request_bind_list(std::function<void(int, std::string)> callback)
{
    if (!is_user_login()) {
        if (callback)
            callback(-1, "User is not login");
        return -1;
    }
    // When the URL or token is empty, this returns -1 without calling the callback, unlike the
    // signed-out case above.
    const std::string url = _get_bind_list_url();
    const std::string token = get_token_str(false);
    if (url.empty() || token.empty())
        return -1;
    // The request runs asynchronously; a return of 0 only means it was started, and the outcome
    // arrives through the callback.
    CloudRequest(CloudRequest::Verb::Get, "request_bind_list", url)
        .authorization(token)
        .owner(m_requests, m_life)
        .error_log([](unsigned status, const std::string& body, const std::string& error) {
            get_logger()->info("Get bind list failed!, status={}, body={}, error={}", status, body, error);
        })
        .perform_async([callback](std::string body, unsigned, bool completed) {
            if (!callback)
                return;
            if (!completed) {
                callback(-1, "Get bind list failed! body=" + body);
                return;
            }
            // The list counts as received only when the reply is an object whose string "message"
            // is "success" or "nodev"; for example {"message":"nodev"} gives callback(0, ...).
            bool listed = false;
            try {
                const json reply = json::parse(body);
                listed = reply.is_object() && reply.contains("message") && reply["message"].is_string() &&
                         (reply["message"] == "success" || reply["message"] == "nodev");
            } catch (const std::exception& e) {
                // A body that fails to parse is logged here and then reported to the callback as a
                // failure.
                get_logger()->info("request_bind_list, on_complete exception={}", exception_text(e));
            }
            if (listed)
                callback(0, "get bind list ok");
            else
                callback(-1, "Get bind list failed! body=" + body);
        });
    return 0;
}

} // namespace ZVF
