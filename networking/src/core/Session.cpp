#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <cstdlib>
#include <ctime>

#include "core/AccountInfo.h"
#include "core/AccountManager.h"
#include "core/Http.h"
#include "core/LogText.h"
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

// How long a sign-out waits, for tracking's stop and the cloud disconnect together.
constexpr auto kSignOutWait = std::chrono::seconds(10);

// Tokens travel in header lines ("Authorization: Bearer ..."): one with a
// control byte could end its line and add others.
bool has_control_byte(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// Every token the plug-in takes passes here, and is remembered so that no
// log line or trace shows it, as a credential: a token replaced or signed
// out stays valid until it expires or the cloud revokes it.
const std::string& checked_token(const std::string& token)
{
    if (has_control_byte(token))
        throw std::invalid_argument("a token holds a control byte");
    remember_credential(token);
    return token;
}

// With m_session_mutex held, whenever the user's tokens change: the new ones
// are held; the old ones stay remembered as credentials.
void hold_tokens(logmask::Held& held, const AccountInfo* user)
{
    if (user != nullptr)
        held.hold({user->token, user->refresh_token, user->autotest_token});
    else
        held.let_go();
}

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
        std::string token = checked_token(text("token"));
        std::string refresh_token = checked_token(text("refresh_token"));
        std::string user_id = text("user_id");
        std::string autotest_token = checked_token(text("autotest_token"));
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
        get_logger()->error("AccountManager::load_from_json() failed! exception={}", exception_text(e));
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
        hold_tokens(m_held_tokens, m_user.get());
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

namespace {

constexpr int64_t kRefreshMargin = 240;

int64_t now_seconds()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// The C library's text-to-integer reading: leading blanks, a sign, digits,
// stopping at the first other character. No digits or overflow fail.
int64_t parse_duration(const std::string& text)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE)
        throw std::invalid_argument("not a duration");
    return static_cast<int64_t>(value);
}

// Durations are kept within this many seconds (some 35,000 years) either
// way, so that neither the expiry time (now plus the duration) nor any
// later difference with the clock can overflow.
constexpr int64_t kDurationLimit = int64_t(1) << 40;

int64_t expiry_after(int64_t now, int64_t seconds)
{
    return now + std::clamp(seconds, -kDurationLimit, kDurationLimit);
}

// A number of seconds from a reply, read wide: a value beyond 32 (or 64)
// bits must not wrap into a negative one.
int64_t read_duration(const nlohmann::json& value)
{
    if (value.is_number_unsigned())
        return static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), kDurationLimit));
    if (value.is_number_integer())
        return value.get<int64_t>();
    if (value.is_number_float())
        return static_cast<int64_t>(std::clamp(value.get<double>(), -double(kDurationLimit), double(kDurationLimit)));
    if (value.is_boolean())
        return value.get<bool>() ? 1 : 0;
    throw std::invalid_argument("not a number of seconds");
}

// expiry - now, saturating: a stored time may be anything.
int64_t seconds_left(int64_t expiry, int64_t now)
{
    int64_t left = 0;
    if (__builtin_sub_overflow(expiry, now, &left))
        return expiry < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return left;
}

} // namespace

void AccountManager::set_curr_user(const std::string& login_result)
{
    std::unique_ptr<AccountInfo> user;
    try {
        const nlohmann::json result = nlohmann::json::parse(login_result);
        const nlohmann::json& data = result.at("data");
        const nlohmann::json& account = data.at("user");
        const int64_t now = now_seconds();
        const int64_t expires_in = expiry_after(now, parse_duration(data.at("expires_in").get<std::string>()));
        const int64_t refresh_expires_in =
            expiry_after(now, parse_duration(data.at("refresh_expires_in").get<std::string>()));
        const std::string autotest = data.contains("autotest_token") ? data.at("autotest_token").get<std::string>()
                                                                      : std::string();
        user = std::make_unique<AccountInfo>(account.at("account").get<std::string>(),
                                             account.at("uid").get<std::string>(),
                                             account.at("name").get<std::string>(),
                                             account.at("avatar").get<std::string>(), AccountInfo::LOGIN_STATUS_LOGIN,
                                             checked_token(data.at("refresh_token").get<std::string>()),
                                             refresh_expires_in, checked_token(data.at("token").get<std::string>()),
                                             expires_in, checked_token(autotest));
    } catch (const std::exception&) {
        // The host is not told; the previous user stays. The reason is
        // logged without the text, which holds the tokens.
        get_logger()->error("set_curr_user: sign-in result not usable");
        return;
    }
    set_curr_user(std::move(user), true);
}

int AccountManager::user_logout()
{
    // One deadline for the whole sign-out. Tracking is asked to stop and the
    // disconnect is started before either is waited for: a host callback
    // that holds one of them (on the tracking thread, in an MQTT handler)
    // does not add its wait to the other's, and a disconnect that can
    // finish still does.
    const auto deadline = std::chrono::steady_clock::now() + kSignOutWait;
    const uint64_t tracking_stop = track_disable_begin();
    bool signed_in = false;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        if (m_user) {
            signed_in = true;
            m_user->login_status = AccountInfo::LOGIN_STATUS_LOGOUT;
            // A signed-out session keeps no credentials, on disk or in memory.
            m_user->token.clear();
            m_user->expires_in = 0;
            m_user->refresh_token.clear();
            m_user->refresh_expires_in = 0;
            m_user->autotest_token.clear();
            hold_tokens(m_held_tokens, m_user.get());
        }
    }
    if (signed_in)
        disconnect_mqtt(deadline);
    track_disable_end(tracking_stop, deadline);
    if (!signed_in)
        return 0;
    clean_user_data();
    save_user_info();
    return 0;
}

void AccountManager::clean_user_data()
{
    set_selected_machine("");
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_config.clear();
    m_config_touched = true;
}

std::optional<AccountInfo> AccountManager::current_user() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    if (!m_user)
        return std::nullopt;
    return *m_user;
}

namespace {

// A refused refresh's reply, handed to the process-wide error hook (the
// host's HTTP-error callback) once no lock of ours is held: the host may
// call back into the plug-in from there.
struct HeldHttpError {
    unsigned status = 0;
    std::string body;

    void deliver() const
    {
        if (status >= 400)
            Http::call_global_handler(body, "", status);
    }
};

int refresh_tokens(AccountManager& am, const std::string& refresh_token, HeldHttpError& held)
{
    if (refresh_token.empty())
        return -1;
    std::string user_id;
    {
        std::lock_guard<std::mutex> lock(am.m_session_mutex);
        if (!am.m_user)
            return -1;
        user_id = am.m_user->user_id;
    }
    std::string token;
    std::string new_refresh_token;
    int64_t expires_in = 0;
    int64_t refresh_expires_in = 0;
    unsigned status = 0;
    std::string body;
    const int rc =
        CloudRequest(CloudRequest::Verb::Post, "request_refreshtoken",
                     CloudRequest::make_url("%1%/user-service/user/refreshtoken", am.get_host()))
            .no_authorization()
            .body({{"refreshToken", refresh_token}})
            .credentials_in_body()
            .skip_error_hook()
            .success([&](unsigned code, const std::string& reply) {
                if (code != 200)
                    return false;
                // All four values or none: a partial reply must not leave a
                // new access token paired with a consumed refresh token.
                const nlohmann::json json = nlohmann::json::parse(reply);
                const int64_t now = now_seconds();
                token = checked_token(json.at("accessToken").get<std::string>());
                expires_in = expiry_after(now, read_duration(json.at("expiresIn")));
                new_refresh_token = checked_token(json.at("refreshToken").get<std::string>());
                refresh_expires_in = expiry_after(now, read_duration(json.at("refreshExpiresIn")));
                return true;
            })
            .error_log([](unsigned code, const std::string& reply, const std::string& error) {
                get_logger()->error("request_refreshtoken failed, error={}, body={}, status={}", error, reply, code);
            })
            .perform_sync(status, body);
    if (rc != 0) {
        held.status = status;
        held.body = std::move(body);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(am.m_session_mutex);
        // The new tokens belong to the user who was signed in when the
        // request went out: kept while that user is signed in (even if the
        // host signed them in anew meanwhile), dropped once they signed out
        // or another user took their place.
        if (!am.m_user || am.m_user->user_id != user_id ||
            am.m_user->login_status != AccountInfo::LOGIN_STATUS_LOGIN) {
            get_logger()->info("request_refreshtoken: the session changed during the request, result not kept");
            return -1;
        }
        am.m_user->token = token;
        am.m_user->expires_in = expires_in;
        am.m_user->refresh_token = new_refresh_token;
        am.m_user->refresh_expires_in = refresh_expires_in;
        hold_tokens(am.m_held_tokens, am.m_user.get());
    }
    get_logger()->trace("request_refreshtoken success");
    // The old refresh token is spent: store the new one at once, or a
    // restart would find only a token the cloud no longer accepts.
    am.save_user_info();
    return 1;
}

} // namespace

std::string AccountManager::get_token_str(bool raw)
{
    int64_t left = 0;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        if (!m_user)
            return "";
        const int64_t now = now_seconds();
        const int64_t refresh_left = seconds_left(m_user->refresh_expires_in, now);
        if (refresh_left <= kRefreshMargin) {
            get_logger()->trace("refresh_token: refresh token expired, left time = {}", refresh_left);
            return "";
        }
        left = seconds_left(m_user->expires_in, now);
    }
    if (left < kRefreshMargin) {
        get_logger()->info("refresh_token: need new access token, left time = {}", left);
        HeldHttpError held;
        bool refreshed = false;
        int rc = 0;
        {
            // One refresh at a time: a thread that waited here finds the
            // token renewed and does not spend the rotated refresh token again.
            std::lock_guard<std::mutex> refresh_lock(m_refresh_mutex);
            bool still_needed = false;
            std::string refresh_token;
            {
                std::lock_guard<std::mutex> lock(m_session_mutex);
                still_needed = m_user && seconds_left(m_user->expires_in, now_seconds()) < kRefreshMargin;
                if (m_user)
                    refresh_token = m_user->refresh_token;
            }
            if (still_needed) {
                refreshed = true;
                rc = refresh_tokens(*this, refresh_token, held);
            }
        }
        held.deliver();
        if (refreshed && rc < 0)
            get_logger()->error("refresh_token: request refresh_token failed");
    } else {
        get_logger()->trace("refresh_token: do not need new access token, left time = {}", left);
    }
    std::lock_guard<std::mutex> lock(m_session_mutex);
    if (!m_user)
        return "";
    return raw ? m_user->token : "Bearer " + m_user->token;
}

int AccountManager::request_refreshtoken(const std::string& refresh_token)
{
    HeldHttpError held;
    const int rc = refresh_tokens(*this, refresh_token, held);
    held.deliver();
    return rc;
}

CloudRequest AccountManager::cloud_request(CloudRequest::Verb verb, std::string name, const std::string& url_template,
                                           std::initializer_list<std::string> args)
{
    CloudRequest request(verb, std::move(name), CloudRequest::make_url(url_template, get_host(), args));
    request.authorization(get_token_str(false)).owner(m_requests, m_life);
    return request;
}

} // namespace ZVF
