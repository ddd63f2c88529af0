#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace ZVF {

// The signed-in user, stored under "user" in the configuration document.
class AccountInfo {
public:
    enum LoginStatus : int32_t { LOGIN_STATUS_LOGIN = 0, LOGIN_STATUS_LOGOUT = 1 };

    AccountInfo(std::string account, std::string user_id, std::string name, std::string avatar,
                LoginStatus login_status, std::string refresh_token, int64_t refresh_expires_in,
                std::string token, int64_t expires_in, std::string autotest_token)
        : account(std::move(account)), name(std::move(name)), user_id(std::move(user_id)),
          avatar(std::move(avatar)), token(std::move(token)), expires_in(expires_in),
          refresh_token(std::move(refresh_token)), refresh_expires_in(refresh_expires_in),
          login_status(login_status), autotest_token(std::move(autotest_token))
    {
    }

    std::string account;
    std::string name;
    std::string user_id;
    std::string avatar;
    int32_t identifier = -1;
    std::string token;
    int64_t expires_in = 0;
    std::string refresh_token;
    int64_t refresh_expires_in = 0;
    LoginStatus login_status = LOGIN_STATUS_LOGOUT;
    nlohmann::json user_settings;
    std::string autotest_token;

    // Writes the record under "user", keeping the other keys there.
    int save_to_json(nlohmann::json& config) const;
    // A new record from config["user"], or null when there is no usable one.
    static AccountInfo* load_from_json(const nlohmann::json& config);
    bool is_upload_record() const;
};

} // namespace ZVF
