// The account manager's two requests for tracking: the key for the
// signed-in user and a presigned upload URL for a stored file. Both are
// bounded and can be cancelled, so that stopping the tracking manager never
// waits on a silent cloud.

#include <regex>

#include <nlohmann/json.hpp>

#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"

namespace ZVF {

namespace tracking_requests {

// The text with every URL's query and fragment cut off: presigned URLs
// carry their signature there.
std::string without_queries(const std::string& text)
{
    static const auto* query = new const std::regex("(https?://[^?#\\s\"]*)[?#][^\\s\"]*");
    return std::regex_replace(text, *query, "$1");
}

// The reply's list of URLs, when it has one.
const nlohmann::json* reply_urls(const nlohmann::json& reply)
{
    if (!reply.is_object())
        return nullptr;
    const auto urls = reply.find("urls");
    return urls != reply.end() && urls->is_array() ? &*urls : nullptr;
}

} // namespace tracking_requests

std::string AccountManager::config_dir() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_config_dir;
}

int AccountManager::get_track_key(EncryptKey& key, std::string client_id, std::function<bool()> cancelled)
{
    unsigned status = 0;
    std::string body;
    return CloudRequest(CloudRequest::Verb::Get, "get_track_key",
                        CloudRequest::make_url("%1%/analysis-st/tag/?UID=%2%", get_host(), {client_id}))
        .authorization(get_token_str(false))
        .timeout(TrackingManager::kRequestTimeoutSeconds)
        .cancel_when(std::move(cancelled))
        .success([&key](unsigned, const std::string& reply_text) {
            const nlohmann::json reply = nlohmann::json::parse(reply_text);
            if (!reply.is_object() || !reply.contains("secret") || !reply.contains("tag") || !reply.contains("iv"))
                return false;
            key.secret = reply.at("secret").get<std::string>();
            key.tag = reply.at("tag").get<std::string>();
            key.iv = reply.at("iv").get<std::string>();
            // The tag names the stored files and may be shown; the rest
            // encrypts them, and decrypts them for as long as they are kept.
            logmask::Batch credentials;
            credentials.remember_credential(key.secret);
            credentials.remember_credential(key.iv);
            credentials.commit();
            return true;
        })
        .error_log([](unsigned code, const std::string& reply, const std::string&) {
            get_logger()->error("get_track_key failed code = {}, error = {}", code, reply);
        })
        .perform_sync(status, body);
}

int AccountManager::get_user_track_url(std::string file_name, std::string& url, std::function<bool()> cancelled)
{
    unsigned status = 0;
    std::string body;
    return CloudRequest(CloudRequest::Verb::Get, "get_user_track_url",
                        CloudRequest::make_url("%1%/iot-service/api/user/upload?event_track/slicer=%2%", get_host(),
                                               {file_name}))
        .authorization(get_token_str(false))
        .timeout(TrackingManager::kRequestTimeoutSeconds)
        .cancel_when(std::move(cancelled))
        .success([&url](unsigned, const std::string& reply_text) {
            const nlohmann::json reply = nlohmann::json::parse(reply_text, nullptr, false);
            const nlohmann::json* urls = tracking_requests::reply_urls(reply);
            // Each URL's signature is remembered before the reply, which
            // may quote it outside the URL, is logged.
            if (urls) {
                for (const nlohmann::json& item : *urls) {
                    if (item.is_object() && item.contains("url") && item.at("url").is_string())
                        remember_url_secrets(item.at("url").get_ref<const std::string&>());
                }
            }
            get_logger()->info("Tracking get_url = {}",
                               tracking_requests::without_queries(loggable_body(reply_text)));
            if (!reply.is_object() || !is_valid_property(reply, "message") || reply.at("message") != "success")
                return false;
            if (!urls || urls->empty() || !urls->at(0).is_object() || !urls->at(0).contains("url"))
                return false;
            url = urls->at(0).at("url").get<std::string>();
            return true;
        })
        .error_log([](unsigned code, const std::string& reply, const std::string& error) {
            get_logger()->error("get_user_track_url error = {}, body = {}, status = {}", error,
                                tracking_requests::without_queries(reply), code);
        })
        .perform_sync(status, body);
}

} // namespace ZVF
