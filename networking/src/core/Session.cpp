#include "core/AccountInfo.h"
#include "core/AccountManager.h"
#include "core/Logging.h"
#include "cloud/TrackingManager.h"

namespace ZVF {

int AccountInfo::save_to_json(nlohmann::json& config) const
{
    if (!config.is_object())
        config = nlohmann::json::object();
    nlohmann::json& user = config["user"];
    if (!user.is_object())
        user = nlohmann::json::object();
    user["account"] = account;
    user["token"] = token;
    user["expires_in"] = expires_in;
    user["refresh_token"] = refresh_token;
    user["refresh_expires_in"] = refresh_expires_in;
    user["user_id"] = user_id;
    user["login_status"] = static_cast<int32_t>(login_status);
    user["autotest_token"] = autotest_token;
    user["name"] = name;
    user["avatar"] = avatar;
    // Written with the record so that one user's identifier never carries
    // over to the next user signed in on this machine.
    user["identifier"] = identifier;
    return 0;
}

namespace {

int64_t read_integer(const nlohmann::json& value)
{
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    if (!value.is_number())
        throw nlohmann::json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()),
                                                 &value);
    return value.get<int64_t>();
}

} // namespace

AccountInfo* AccountInfo::load_from_json(const nlohmann::json& config)
{
    if (!config.is_object() || !config.contains("user"))
        return nullptr;
    const nlohmann::json& user = config.at("user");
    if (!user.is_object() || !user.contains("account") || !user.contains("token") || !user.contains("user_id"))
        return nullptr;
    try {
        auto text = [&](const char* key) { return user.at(key).get<std::string>(); };
        std::string account = text("account");
        std::string token = text("token");
        std::string refresh_token = text("refresh_token");
        std::string user_id = text("user_id");
        std::string autotest_token = text("autotest_token");
        std::string avatar = text("avatar");
        std::string name = text("name");
        int64_t expires_in = read_integer(user.at("expires_in"));
        int64_t refresh_expires_in = read_integer(user.at("refresh_expires_in"));
        int64_t identifier = user.contains("identifier") ? read_integer(user.at("identifier")) : -1;
        int64_t status = user.contains("login_status") ? read_integer(user.at("login_status")) : 1;
        auto* info = new AccountInfo(account, user_id, name, avatar, static_cast<LoginStatus>(status), refresh_token,
                                     refresh_expires_in, token, expires_in, autotest_token);
        info->identifier = static_cast<int32_t>(identifier);
        return info;
    } catch (const std::exception& e) {
        get_logger()->error("AccountManager::load_from_json() failed! exception={}", e.what());
        return nullptr;
    }
}

bool AccountInfo::is_upload_record() const
{
    if (!user_settings.is_object() || user_settings.empty() || !user_settings.contains("isModelSave"))
        return true;
    return read_integer(user_settings.at("isModelSave")) == 1;
}

void AccountManager::set_curr_user(std::unique_ptr<AccountInfo> user, bool clear_selected)
{
    if (clear_selected)
        set_selected_machine("");
    std::unique_ptr<AccountInfo> old;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        old = std::move(m_user);
        m_user = std::move(user);
    }
    save_user_info();
    if (m_tracking && is_user_login())
        m_tracking->clean_encrypt_key();
}

int AccountManager::load_user_info()
{
    get_logger()->info("load_user_info");
    std::unique_ptr<AccountInfo> user;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        user.reset(AccountInfo::load_from_json(m_config));
    }
    set_curr_user(std::move(user), false);
    if (is_user_login())
        call_host(&AccountManager::on_user_login_fn, 0, true);
    return 0;
}

int AccountManager::save_user_info()
{
    get_logger()->info("save_user_info");
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        if (!m_user)
            return 0;
        m_user->save_to_json(m_config);
        m_config_touched = true;
    }
    save_config();
    return 0;
}

bool AccountManager::is_user_login() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_user && !m_user->user_id.empty() && !m_user->token.empty() && !m_user->account.empty() &&
           m_user->login_status == AccountInfo::LOGIN_STATUS_LOGIN;
}

bool AccountManager::can_publish() const
{
    return is_user_login();
}

std::string AccountManager::get_user_name() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_user ? m_user->account : std::string();
}

std::string AccountManager::get_nick_name() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_user ? m_user->name : std::string();
}

bool AccountManager::_check_valid(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty();
}

} // namespace ZVF
