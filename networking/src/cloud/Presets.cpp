// The user's slicing presets in the cloud: the list with the details of each
// user preset, and create, update and delete. Preset replies are read as
// property trees, so every scalar arrives as its text ("210", "true", "null").

#include <cctype>
#include <sstream>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "core/AccountManager.h"
#include "core/LogText.h"
#include "core/Logging.h"

namespace ZVF {

namespace presets_detail {

using boost::property_tree::ptree;
using Preset = std::map<std::string, std::string>;

// The user's presets are fetched one by one; a list call stops after this many.
constexpr size_t kMaxDetailRequests = 101;
constexpr long kListTimeout = 10;
constexpr long kDetailTimeout = 5;

// Throws on a body that is not JSON.
ptree read_tree(const std::string& body)
{
    std::istringstream in(body);
    ptree tree;
    boost::property_tree::read_json(in, tree);
    return tree;
}

bool is_success(const ptree& reply)
{
    const auto message = reply.get_optional<std::string>("message");
    return message && *message == "success";
}

// Equal ignoring case: the host may spell these keys either way.
bool same_key(const std::string& key, const char* name)
{
    const std::string other(name);
    if (key.size() != other.size())
        return false;
    for (size_t i = 0; i < key.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(key[i])) != std::toupper(static_cast<unsigned char>(other[i])))
            return false;
    }
    return true;
}

// The create body (with "public" and "type") or the update body (without).
nlohmann::json setting_body(const std::string& name, const Preset* preset, bool create, bool is_public)
{
    nlohmann::json body = nlohmann::json::object();
    if (create)
        body["public"] = is_public;
    body["name"] = name;
    nlohmann::json setting; // null unless the map holds a plain setting
    if (preset) {
        for (const auto& [key, value] : *preset) {
            if (same_key(key, "version"))
                body["version"] = value;
            else if (same_key(key, "type")) {
                if (create)
                    body["type"] = value;
            } else if (same_key(key, "base_id"))
                body["base_id"] = value;
            else
                setting[key] = value;
        }
    }
    body["setting"] = setting;
    return body;
}

std::string dump_body(const nlohmann::json& body)
{
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes a usable detail reply into the preset; false when the reply has no
// members, so that the caller's completion function is not called.
bool apply_detail(const std::string& body, Preset& preset, const std::optional<std::string>& user_id)
{
    const ptree reply = read_tree(body);
    if (reply.empty())
        return false;
    if (!is_success(reply))
        return true;
    if (const auto base_id = reply.get_optional<std::string>("base_id"))
        preset["base_id"] = *base_id == "null" ? "" : *base_id;
    if (const auto setting = reply.get_child_optional("setting")) {
        for (const auto& [key, value] : *setting) {
            // Array elements have no name to be stored under.
            if (!key.empty())
                preset[key] = value.get_value<std::string>();
        }
    }
    if (const auto version = reply.get_optional<std::string>("version"))
        preset["version"] = *version;
    if (const auto filament_id = reply.get_optional<std::string>("filament_id"))
        preset["filament_id"] = *filament_id;
    if (user_id)
        preset["user_id"] = *user_id;
    return true;
}

// A usable reply says "success"; the line is logged when it does.
CloudRequest::SuccessTest success_logged(const char* line)
{
    return [line](unsigned, const std::string& body) {
        const ptree reply = read_tree(body);
        if (reply.empty() || !is_success(reply))
            return false;
        get_logger()->info("{}", line);
        return true;
    };
}

// apply_detail that reports a reply which is not JSON instead of throwing;
// the map is then as it was.
bool apply_detail_or_log(const std::string& body, Preset& preset, const std::optional<std::string>& user_id)
{
    try {
        return apply_detail(body, preset, user_id);
    } catch (const std::exception& e) {
        get_logger()->error("get_setting failed!, unreadable reply, error={}", exception_text(e));
    }
    return false;
}

} // namespace presets_detail

std::optional<std::string> AccountManager::signed_in_user_id() const
{
    if (!is_user_login())
        return std::nullopt;
    const auto user = current_user();
    if (!user)
        return std::nullopt;
    return user->user_id;
}

int AccountManager::get_setting_list(std::string version, bool only_public, OnGetProgressFn progress,
                                     WasCancelledFn cancel)
{
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_presets_mutex);
        m_user_presets.clear();
        m_public_presets.clear();
        generation = ++m_presets_generation;
    }

    unsigned status = 0;
    std::string body;
    const int listed =
        cloud_request(CloudRequest::Verb::Get, "get_setting_list", "%1%/iot-service/api/slicer/setting?version=%2%",
                      {version})
            .timeout(presets_detail::kListTimeout)
            .success([&](unsigned, const std::string& reply_body) {
                const presets_detail::ptree reply = presets_detail::read_tree(reply_body);
                if (reply.empty())
                    return false;
                if (!presets_detail::is_success(reply))
                    return true; // the maps stay empty
                std::lock_guard<std::mutex> lock(m_presets_mutex);
                if (generation != m_presets_generation)
                    return false;
                for (const char* category : {"printer", "filament", "print"}) {
                    const auto lists = reply.get_child_optional(category);
                    if (!lists)
                        continue;
                    if (const auto entries = lists->get_child_optional("public")) {
                        for (const auto& entry : *entries)
                            parse_setting(entry.second, category, "public");
                    }
                    if (only_public)
                        continue;
                    if (const auto entries = lists->get_child_optional("private")) {
                        for (const auto& entry : *entries)
                            parse_setting(entry.second, category, "private");
                    }
                }
                return true;
            })
            .perform_sync(status, body);
    if (listed != 0) {
        // An error leaves its HTTP status (400 or more) or the transfer failure
        // number; a completed reply that was not usable leaves a 2xx status,
        // and a status of 0 (a reply over the size limit) is no success either.
        const bool errored = status >= 400 || (status > 0 && status < 100);
        return errored ? static_cast<int>(status) : -1;
    }

    // The walk keeps no iterator into the maps across the host's callbacks or
    // a request: a host may read the presets, or even list again, from them.
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(m_presets_mutex);
        if (generation != m_presets_generation)
            return -1;
        for (const auto& entry : m_user_presets)
            names.push_back(entry.first);
    }
    const size_t count = names.size();
    for (size_t i = 0; i < count; ++i) {
        if (progress)
            progress(static_cast<int>(i * 100 / count));
        if (cancel && cancel())
            return -1;
        presets_detail::Preset preset;
        {
            std::lock_guard<std::mutex> lock(m_presets_mutex);
            if (generation != m_presets_generation)
                return -1;
            preset = m_user_presets[names[i]];
        }
        get_setting(names[i], preset, nullptr);
        {
            std::lock_guard<std::mutex> lock(m_presets_mutex);
            if (generation != m_presets_generation)
                return -1;
            m_user_presets[names[i]] = std::move(preset);
        }
        if (i + 1 == presets_detail::kMaxDetailRequests)
            return -2;
    }
    return 0;
}

void AccountManager::get_setting(std::string, presets_detail::Preset& preset, std::function<void()> done)
{
    // A map without an id gains an empty one, and the request then names none.
    const std::string setting_id = preset["setting_id"];
    const std::optional<std::string> user_id = signed_in_user_id();
    CloudRequest request = cloud_request(CloudRequest::Verb::Get, "get_setting",
                                         "%1%/iot-service/api/slicer/setting/%2%", {setting_id});
    request.timeout(presets_detail::kDetailTimeout);
    if (!done) {
        unsigned status = 0;
        std::string body;
        request
            .success([&](unsigned, const std::string& reply) {
                return presets_detail::apply_detail_or_log(reply, preset, user_id);
            })
            .perform_sync(status, body);
        return;
    }
    request.perform_async([&preset, done = std::move(done), user_id](std::string body, unsigned, bool completed) {
        if (completed && presets_detail::apply_detail_or_log(body, preset, user_id))
            done();
    });
}

std::string AccountManager::request_setting_id(std::string name, presets_detail::Preset* preset,
                                               unsigned int* http_code)
{
    unsigned int unused = 0;
    unsigned int& status = http_code ? *http_code : unused;
    std::string setting_id;
    std::string body;
    cloud_request(CloudRequest::Verb::Post, "request_setting_id", "%1%/iot-service/api/slicer/setting")
        .body(presets_detail::setting_body(name, preset, true, false))
        .success([&](unsigned, const std::string& reply_body) {
            get_logger()->info("request setting id, body={}", loggable_body(reply_body));
            const presets_detail::ptree reply = presets_detail::read_tree(reply_body);
            if (reply.empty() || !presets_detail::is_success(reply))
                return false;
            const auto id = reply.get_optional<std::string>("setting_id");
            if (!id)
                return false;
            setting_id = *id;
            return true;
        })
        .error_log([](unsigned code, const std::string& reply_body, const std::string& error) {
            get_logger()->info("error = {}, body = {}, code = {}", error, reply_body, code);
        })
        .perform_sync(status, body);
    return setting_id;
}

int AccountManager::put_setting(std::string setting_id, std::string name, presets_detail::Preset* preset,
                                unsigned int* http_code)
{
    unsigned int unused = 0;
    unsigned int& status = http_code ? *http_code : unused;
    std::string body;
    return cloud_request(CloudRequest::Verb::Patch, "put_setting", "%1%/iot-service/api/slicer/setting/%2%",
                         {setting_id})
        .body(presets_detail::setting_body(name, preset, false, false))
        .success(presets_detail::success_logged("put setting success!"))
        .error_log([](unsigned code, const std::string& reply_body, const std::string& error) {
            get_logger()->info("error={}, body={}, code={}", error, reply_body, code);
        })
        .perform_sync(status, body);
}

int AccountManager::del_setting(std::string setting_id, unsigned int& http_code)
{
    std::string body;
    return cloud_request(CloudRequest::Verb::Delete, "del_setting", "%1%/iot-service/api/slicer/setting/%2%",
                         {setting_id})
        .success(presets_detail::success_logged("del setting success!"))
        .error_log([](unsigned code, const std::string& reply_body, const std::string& error) {
            get_logger()->info("del_setting failed, error={}, body={}, code={}", error, reply_body, code);
        })
        .perform_sync(http_code, body);
}

PresetMap AccountManager::user_presets() const
{
    std::lock_guard<std::mutex> lock(m_presets_mutex);
    return m_user_presets;
}

void AccountManager::parse_setting(presets_detail::ptree entry, std::string category, std::string kind)
{
    if (kind == "public")
        _parse_preset_internal(m_public_presets, std::move(entry), std::move(category), true);
    else
        _parse_preset_internal(m_user_presets, std::move(entry), std::move(category), false);
}

void AccountManager::_parse_preset_internal(PresetMap& target, presets_detail::ptree entry, std::string category,
                                            bool is_public)
{
    const auto setting_id = entry.get_optional<std::string>("setting_id");
    const auto version = entry.get_optional<std::string>("version");
    const auto name = entry.get_optional<std::string>("name");
    if (!name || !setting_id)
        return;
    presets_detail::Preset preset{{"setting_id", *setting_id}, {"type", std::move(category)}};
    if (!is_public) {
        if (version)
            preset["version"] = *version;
        if (const auto user_id = signed_in_user_id())
            preset["user_id"] = *user_id;
    }
    // The first entry of a name wins.
    target.emplace(*name, std::move(preset));
}

std::string AccountManager::json_request_body_post_setting(std::string name, bool is_public,
                                                           presets_detail::Preset* preset)
{
    return presets_detail::dump_body(presets_detail::setting_body(name, preset, true, is_public));
}

std::string AccountManager::json_request_body_put_setting(std::string name, presets_detail::Preset* preset)
{
    return presets_detail::dump_body(presets_detail::setting_body(name, preset, false, false));
}

} // namespace ZVF
