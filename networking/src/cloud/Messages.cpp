// Account information the host shows as it comes: the user's messages, print
// information and the test report of the last task, plus the offered query of
// a test-report server on the local network.

#include <cstdlib>

#include "cloud/ReportServer.h"
#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"

namespace ZVF {

namespace messages_detail {

// The task id as an int: numbers of any kind and booleans convert; another
// type, or a number no int can hold, ends the reading of the reply.
bool read_task_id(const nlohmann::json& value, int& out)
{
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
        return true;
    }
    return json_number_to_int(value, out);
}

const char* environment(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

} // namespace messages_detail

std::optional<ReportServerSettings> ReportServerSettings::from_environment()
{
    const char* server = messages_detail::environment(kServerVariable);
    const char* user = messages_detail::environment(kUserVariable);
    const char* password = messages_detail::environment(kPasswordVariable);
    if (!server || !user || !password)
        return std::nullopt;
    ReportServerSettings settings{server, user, password};
    if (settings.server.rfind("http://", 0) != 0 && settings.server.rfind("https://", 0) != 0)
        return std::nullopt;
    while (!settings.server.empty() && settings.server.back() == '/')
        settings.server.pop_back();
    return settings;
}

int AccountManager::get_my_messages(int type, int after, int limit, unsigned int& http_code, std::string& http_body)
{
    // The parameters follow a "/" of the path, not a "?": the cloud reads them there.
    return cloud_request(CloudRequest::Verb::Get, "get_my_messages",
                         "%1%/user-service/my/messages/type=%2%&after=%3%&limit=%4%",
                         {std::to_string(type), std::to_string(after), std::to_string(limit)})
        .content_type()
        .success(CloudRequest::status_200)
        .perform_sync(http_code, http_body);
}

int AccountManager::get_print_info(unsigned int& http_code, std::string& http_body)
{
    return cloud_request(CloudRequest::Verb::Get, "get_print_info", "%1%/iot-service/api/user/print?force=true")
        .content_type()
        .perform_sync(http_code, http_body);
}

void AccountManager::check_user_report(int* task_id, bool* print_flag, std::string& report_url)
{
    const std::optional<std::string> user_id = signed_in_user_id();
    if (!user_id) {
        if (print_flag)
            *print_flag = false;
        return;
    }
    unsigned status = 0;
    std::string body;
    cloud_request(CloudRequest::Verb::Get, "check_user_report",
                  "%1%/autotest-report-service/api/user_last_task?user_id=%2%", {*user_id})
        // A reply that does not parse, or a value of another type, ends the
        // reading where it stands, silently: what was stored stays.
        .success([&](unsigned, const std::string& reply_body) {
            const nlohmann::json reply = nlohmann::json::parse(reply_body);
            if (!reply.is_object())
                return true;
            if (reply.contains("task_id")) {
                int id = 0;
                if (!messages_detail::read_task_id(reply["task_id"], id))
                    return true;
                if (task_id)
                    *task_id = id;
            }
            if (reply.contains("print_flag")) {
                if (!reply["print_flag"].is_boolean())
                    return true;
                if (print_flag)
                    *print_flag = reply["print_flag"].get<bool>();
            }
            if (reply.contains("report_url")) {
                if (!reply["report_url"].is_string())
                    return true;
                report_url = reply["report_url"].get<std::string>();
            }
            return true;
        })
        .error_log([](unsigned code, const std::string& reply_body, const std::string&) {
            get_logger()->info("user_check_report: body = {}, status = {}", reply_body, code);
        })
        .perform_sync(status, body);
}

void AccountManager::get_machine_last_report_url(std::string dev_id, std::string& url)
{
    std::string result;
    const std::optional<ReportServerSettings> settings = ReportServerSettings::from_environment();
    if (!settings) {
        url = result;
        return;
    }
    Http::get(settings->server + "/api/device_last_task_report?dev_id=" + Http::url_encode(dev_id))
        .auth_basic(settings->user, settings->password)
        .on_complete([&](std::string body, unsigned) {
            try {
                const nlohmann::json reply = nlohmann::json::parse(body);
                if (reply.is_object() && reply.contains("report_url") && reply["report_url"].is_string())
                    result = reply["report_url"].get<std::string>();
            } catch (const nlohmann::json::exception&) {
                // Not JSON: no report URL.
            }
        })
        .on_error([](std::string body, std::string error, unsigned status) {
            get_logger()->info("on_subtask_report, body = {}, error = {}, status = {}", loggable_body(body), error,
                               status);
        })
        .perform_sync();
    url = result;
}

} // namespace ZVF
