#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/AccountManager.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "printer/StreamUrl.h"

namespace ZVF {

namespace {

using boost::property_tree::ptree;

bool read_camera_reply(const std::string& body, ptree& tree)
{
    try {
        std::istringstream in(body);
        boost::property_tree::read_json(in, tree);
        return true;
    } catch (...) {
        return false;
    }
}

// The cloud's error text, unless it could pass for a stream URL: callers
// tell a URL from an error by the scheme, and would open it. The host may
// show or log it, so it goes masked, as a job's texts do.
std::string camera_error_text(const ptree& tree)
{
    const std::string error = tree.get<std::string>("error", "");
    return error.rfind("zelvo", 0) == 0 ? std::string() : mask_secrets(error);
}

std::string camera_url_from_reply(const std::string& body, const std::string& region)
{
    ptree tree;
    if (!read_camera_reply(body, tree))
        return {};
    std::string ticket = tree.get<std::string>("ttcode", "");
    if (ticket == "null")
        ticket.clear();
    if (ticket.empty())
        return camera_error_text(tree);
    const std::string authkey = tree.get<std::string>("authkey", "");
    const std::string password = tree.get<std::string>("passwd", "");
    logmask::Batch credentials;
    credentials.remember_credential(authkey);
    credentials.remember_credential(password);
    credentials.commit();
    std::string url = build_p2p_ticket_url(ticket, authkey, password, region);
    if (url.empty())
        get_logger()->error("get_camera_url: the cloud's ticket or credentials do not form a P2P ticket URL, refused");
    return url;
}

void hand_over(const std::function<void(std::string)>& callback, std::string result)
{
    try {
        callback(std::move(result));
    } catch (const std::exception& e) {
        get_logger()->error("get_camera_url: the result callback failed, exception={}", e.what());
    } catch (...) {
        get_logger()->error("get_camera_url: the result callback failed");
    }
}

} // namespace

void AccountManager::get_camera_url(std::string dev_id, std::function<void(std::string)> callback)
{
    std::string user_id;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        if (!m_user)
            return;
        user_id = m_user->user_id;
    }
    const std::string region = get_tutk_region();
    // The service's own body layout, with the id as a JSON string: a quote
    // in it cannot end the string early.
    const std::string id = nlohmann::json(dev_id).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    cloud_request(CloudRequest::Verb::Post, "get_camera_ttcode", "%1%/iot-service/api/user/ttcode")
        .header("user-id", user_id)
        .content_type_last()
        .raw_body("{\"dev_id\": " + id + "}")
        .error_log([](unsigned, const std::string& body, const std::string&) {
            get_logger()->info("get_camera_ttcode info failed! body={}", body);
        })
        .perform_async([callback = std::move(callback), region](std::string body, unsigned, bool completed) {
            if (completed) {
                hand_over(callback, camera_url_from_reply(body, region));
                return;
            }
            ptree tree;
            hand_over(callback, !body.empty() && read_camera_reply(body, tree) ? camera_error_text(tree) : "");
        });
}

} // namespace ZVF
