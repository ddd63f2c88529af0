/*
 * Runs the account manager's user-service queries for the profile, the numeric user identifier and
 * the user's settings, and builds the JSON login and logout command strings. The identifier is
 * cached on the current user record and in the config, and user state is read and written only
 * under the session mutex.
 */
#include "core/AccountManager.h"
#include "core/Logging.h"

namespace ZVF {

int AccountManager::get_my_profile(std::string token, unsigned int& http_code, std::string& http_body)
{
    if (token.empty())
        return -1;
    get_logger()->info("get_my_profile");
    // Built directly rather than through cloud_request so that the token given here is the one
    // sent as the Bearer authorization.
    return CloudRequest(CloudRequest::Verb::Get, "get_my_profile",
                        CloudRequest::make_url("%1%/user-service/my/profile", get_host()))
        .authorization("Bearer " + token)
        .content_type()
        .perform_sync(http_code, http_body);
}

int AccountManager::get_user_info(int& identifier, unsigned int& http_code, std::string& http_body)
{
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        // A cached identifier of 0 or more answers at once with no request; a negative one counts
        // as unknown.
        if (m_user && m_user->identifier >= 0) {
            identifier = m_user->identifier;
            return 0;
        }
    }
    return cloud_request(CloudRequest::Verb::Get, "get_user_info", "%1%/user-service/my/profile")
        .content_type()
        .quiet()
        .success([&](unsigned, const std::string& body) {
            // A body that is not JSON makes parse throw from inside this handler.
            const nlohmann::json reply = nlohmann::json::parse(body);
            if (reply.is_object() && reply.contains("identifier")) {
                const nlohmann::json& value = reply.at("identifier");
                // A present identifier that is not a number throws rather than being read as some
                // default.
                if (!value.is_number())
                    throw std::invalid_argument("identifier is not a number");
                identifier = value.get<int>();
            }
            bool has_user = false;
            {
                std::lock_guard<std::mutex> lock(m_session_mutex);
                if (m_user) {
                    has_user = true;
                    m_user->identifier = identifier;
                    m_config["user"]["identifier"] = identifier;
                    m_config_touched = true;
                }
            }
            // Saved only after the lock's scope has ended, so the session mutex is not held during
            // the save.
            if (has_user)
                save_user_info();
            return true;
        })
        .perform_sync(http_code, http_body);
}

int AccountManager::get_my_setting(unsigned int& http_code, std::string& http_body)
{
    return cloud_request(CloudRequest::Verb::Get, "get_my_setting", "%1%/user-service/my/setting")
        .content_type()
        .success([&](unsigned status, const std::string& body) {
            // Only a 200 counts as success; any other status returns false and leaves the settings
            // untouched.
            if (status != 200)
                return false;
            try {
                nlohmann::json settings = nlohmann::json::parse(body);
                // Parsing happens before the lock is taken, so the mutex is held only while the
                // new settings are moved in.
                std::lock_guard<std::mutex> lock(m_session_mutex);
                if (m_user)
                    m_user->user_settings = std::move(settings);
            } catch (const nlohmann::json::exception&) {
                // Unreadable settings leave the old ones; the query still succeeded.
            }
            return true;
        })
        .perform_sync(http_code, http_body);
}

std::string AccountManager::build_login_cmd() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    if (!m_user)
        return "";
    // nlohmann's default object sorts its keys, so the output reads command, data, sequence_id
    // whatever order is written here.
    const nlohmann::json cmd = {{"command", "plintra_userlogin"},
                                {"data", {{"avatar", m_user->avatar}, {"name", m_user->name}}},
                                {"sequence_id", "10001"}};
    return cmd.dump(-1, ' ', true, nlohmann::json::error_handler_t::ignore);
}

std::string AccountManager::build_logout_cmd() const
{
    const nlohmann::json cmd = {{"command", "plintra_useroffline"}, {"sequence_id", "10001"}};
    return cmd.dump();
}

} // namespace ZVF
