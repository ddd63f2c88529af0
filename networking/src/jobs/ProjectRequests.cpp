// The cloud's project, notification and task requests of the print jobs.

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "jobs/JobSteps.h"
#include "jobs/NetworkProjectTask.h"

namespace ZVF {

using json = nlohmann::json;

namespace {

// Used both as the POST target of a new project and for _get_project_url.
constexpr const char* kProjectUrlTemplate = "%1%/iot-service/api/user/project";

// Same dump as the gather bodies: compact, with invalid UTF-8 replaced rather than thrown.
std::string compact_json(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A message that is not a string simply compares unequal, so it reads as not success.
bool reply_message_is(const json& reply, const char* text)
{
    return is_valid_property(reply, "message") && reply.at("message") == text;
}

// The secrets of a reply that hands out an upload slot, its ticket and its
// URL's signature, remembered before the reply or any line quoting it is
// logged: its free text may quote them too.
void remember_upload_slot(const json& reply)
{
    // Anything but an object, an array reply for instance, has no fields to remember.
    if (!reply.is_object())
        return;
    const auto url = reply.find("upload_url");
    if (url != reply.end() && url->is_string())
        remember_url_secrets(url->get_ref<const std::string&>());
    const auto ticket = reply.find("upload_ticket");
    if (ticket != reply.end() && ticket->is_string())
        remember_secret(ticket->get_ref<const std::string&>());
}

// The whole text as a decimal 32-bit integer.
bool whole_decimal_int32(const std::string& text, int32_t& out)
{
    // strtoll would skip leading white space, so it is refused here; a sign is still accepted, so
    // "-3" and "+3" pass.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // errno catches values beyond long long, the end pointer catches trailing text such as "12a",
    // and the bounds catch values like "3000000000" that fit long long but not int32.
    if (errno != 0 || end != text.c_str() + text.size() || value < std::numeric_limits<int32_t>::min() ||
        value > std::numeric_limits<int32_t>::max())
        return false;
    out = static_cast<int32_t>(value);
    return true;
}

} // namespace

std::string AccountManager::_get_project_url() const
{
    // The project endpoint on the current host, without an id.
    return CloudRequest::make_url(kProjectUrlTemplate, get_host());
}

std::string AccountManager::json_request_body_post_project(ZVFProject* project)
{
    if (!project)
        return "";
    // The name is always sent; model_id and content only when set, so a new project named "Box"
    // with neither gives {"name":"Box"}.
    json body = {{"name", project->name}};
    if (!project->model_id.empty())
        body["model_id"] = project->model_id;
    if (!project->content.empty())
        body["content"] = project->content;
    return compact_json(body);
}

std::string AccountManager::json_request_body_post_profile(ZVFProfile* profile)
{
    if (!profile)
        return "";
    // Both fields are sent even when empty.
    return compact_json({{"name", profile->name}, {"content", profile->content}});
}

std::string AccountManager::json_request_body_post_subtask(ZVFProject* project, ZVFProfile* profile,
                                                           ZVFSubTask* subtask)
{
    // Any missing record or required id gives an empty body, which post_task turns into -1 without
    // a request.
    if (!project || !profile || !subtask || project->model_id.empty() || subtask->dev_id.empty() ||
        profile->profile_id.empty() || subtask->plate_index.empty())
        return "";
    // A body the cloud cannot read is never sent: the post fails instead.
    try {
        int32_t profile_id = 0;
        int32_t plate_index = 0;
        // The profile id and plate index go out as JSON numbers, so text such as "7 " or "1.0"
        // ends the body here.
        if (!whole_decimal_int32(profile->profile_id, profile_id)) {
            get_logger()->error("json_request_body_post_subtask: profile id is not a decimal integer: {}",
                                profile->profile_id);
            return "";
        }
        if (!whole_decimal_int32(subtask->plate_index, plate_index)) {
            get_logger()->error("json_request_body_post_subtask: plate index is not a decimal integer: {}",
                                subtask->plate_index);
            return "";
        }
        // "cover" is always sent empty and "filamentSettingIds" as an empty array.
        json body = {{"modelId", project->model_id},
                     {"title", subtask->title},
                     {"cover", ""},
                     {"deviceId", subtask->dev_id},
                     {"filamentSettingIds", json::array()},
                     {"profileId", profile_id},
                     {"plateIndex", plate_index},
                     {"timelapse", subtask->timelapse},
                     {"bedType", subtask->bed_type},
                     {"bedLeveling", subtask->bed_leveling},
                     {"flowCali", subtask->flow_cali},
                     {"vibrationCali", subtask->vibration_cali},
                     {"layerInspect", subtask->layer_inspect},
                     {"mode", subtask->mode},
                     {"useFtu", subtask->use_ftu},
                     {"oriProfileId", subtask->ori_profile_id},
                     {"oriModelId", subtask->ori_model_id}};
        if (!subtask->ftu_mapping.empty()) {
            // Parsing without exceptions yields a discarded value on bad text; a bad feeder
            // mapping drops the whole body, while the detail mapping below falls back to an empty
            // array.
            json mapping = json::parse(subtask->ftu_mapping, nullptr, false);
            if (mapping.is_discarded()) {
                get_logger()->error("json_request_body_post_subtask: feeder mapping is not JSON: {}",
                                    subtask->ftu_mapping);
                return "";
            }
            body["ftuMapping"] = std::move(mapping);
        }
        json detail = json::array();
        if (!subtask->ftu_detail_mapping.empty()) {
            json parsed = json::parse(subtask->ftu_detail_mapping, nullptr, false);
            if (!parsed.is_discarded())
                detail = std::move(parsed);
        }
        // ftuDetailMapping is always present, either as parsed or as [].
        body["ftuDetailMapping"] = std::move(detail);
        return compact_json(body);
    } catch (const std::exception& e) {
        // Anything the JSON building throws also ends in an empty body.
        get_logger()->error("json_request_body_post_subtask exception={}", exception_text(e));
        return "";
    }
}

int AccountManager::request_project_profile_id(ZVFProject* project, ZVFProfile* profile, unsigned int& http_code,
                                               std::string& http_body)
{
    if (!project || !profile)
        return -1;
    // Secrets are remembered before the body is logged and before the message is checked, so even
    // a failed reply that quotes them is logged after they are known.
    auto read_reply = [project, profile](unsigned, const std::string& body) {
        try {
            const json reply = json::parse(body);
            remember_upload_slot(reply);
            get_logger()->info("print_job: request_project_profile_id, body = {}", loggable_body(body));
            if (!reply_message_is(reply, "success"))
                return false;
            // Fields are taken one by one: those read before a bad value keep it.
            auto take = [&reply](const char* key, std::string& field) {
                // get<std::string> throws on a value that is not a text; the catch below turns
                // that into a failed read.
                if (is_valid_property(reply, key))
                    field = reply.at(key).get<std::string>();
            };
            take("project_id", project->project_id);
            take("model_id", project->model_id);
            take("name", project->name);
            // Profile fields are written only when all three keys are there; the project's fields
            // taken above stay either way.
            if (!is_valid_property(reply, "profile_id") || !is_valid_property(reply, "upload_url") ||
                !is_valid_property(reply, "upload_ticket"))
                return false;
            // The profile takes the project's id as it now stands, which is the earlier one if the
            // reply had no project_id.
            profile->project_id = project->project_id;
            take("profile_id", profile->profile_id);
            take("upload_url", profile->upload_url);
            take("upload_ticket", profile->upload_ticket);
            return true;
        } catch (const std::exception& e) {
            get_logger()->info("print_job: request_project_profile_id, unreadable reply ({}), body = {}", exception_text(e),
                               loggable_body(body));
            return false;
        }
    };
    return jobs::job_request(cloud_request(CloudRequest::Verb::Post, "request_project_profile_id", kProjectUrlTemplate))
        .raw_body(json_request_body_post_project(project))
        .success(read_reply)
        .perform_sync(http_code, http_body);
}

int AccountManager::patch_project(ZVFProject* project, std::string body, unsigned int& http_code,
                                  std::string& http_body)
{
    if (!project)
        return -1;
    // A completed reply leaves the caller's status and body as they were.
    unsigned reply_status = 0;
    std::string reply_body;
    return jobs::job_request(cloud_request(CloudRequest::Verb::Patch, "patch_project",
                                           "%1%/iot-service/api/user/project/%2%", {project->project_id}))
        .accept(false)
        .raw_body(std::move(body))
        .success(CloudRequest::message_success)
        .error_log([&](unsigned status, const std::string& reply, const std::string& error) {
            // Only a failed request reaches the caller's outputs: its status and the error text,
            // not the reply body.
            get_logger()->error("patch_project failed!, status={}, body={}, error={}", status, reply, error);
            http_code = status;
            http_body = error;
        })
        .perform_sync(reply_status, reply_body);
}

int AccountManager::put_notification(ZVFProfile* profile, std::string origin_file_name, unsigned int& http_code,
                                     std::string& http_body)
{
    // Both the file name and the ticket are required; -1 comes before any request.
    if (!profile || origin_file_name.empty() || profile->upload_ticket.empty())
        return -1;
    const json body = {{"upload", {{"ticket", profile->upload_ticket}, {"origin_file_name", origin_file_name}}}};
    return jobs::job_request(
               cloud_request(CloudRequest::Verb::Put, "put_notification", "%1%/iot-service/api/user/notification"))
        .body(body)
        .quiet()
        .success([](unsigned, const std::string& reply) { return reply_message_is(json::parse(reply), "success"); })
        .perform_sync(http_code, http_body);
}

int AccountManager::get_notification(ZVFProfile* profile, unsigned int& http_code, std::string& http_body,
                                     WasCancelledFn cancel, int timeout)
{
    if (!profile || profile->upload_ticket.empty())
        return -1;
    // -1 failed, 0 still running, 1 processed. Replies without a readable
    // "message" leave it as the last reply set it.
    int state = -1;
    // The request is built once and sent again on each pass; state carries each reply's outcome
    // out of the callbacks.
    CloudRequest request =
        jobs::job_request(cloud_request(CloudRequest::Verb::Get, "get_notification",
                                        "%1%/iot-service/api/user/notification?action=upload&ticket=%2%",
                                        {profile->upload_ticket}))
            .success([&state](unsigned, const std::string& body) {
                const json reply = json::parse(body);
                if (is_valid_property(reply, "message") && reply.at("message").is_string()) {
                    const std::string message = reply.at("message").get<std::string>();
                    // Any message other than "success" or "running" counts as failed.
                    state = message == "success" ? 1 : message == "running" ? 0 : -1;
                }
                return true;
            })
            .error_log([&state](unsigned, const std::string&, const std::string&) { state = -1; });

    const auto start = std::chrono::steady_clock::now();
    // Per pass: send, stop on failed or processed, then honour cancel, then the timeout, then wait
    // kNotificationPoll; cancel is therefore only seen after a running reply.
    for (int retry = 1;; ++retry) {
        request.perform_sync(http_code, http_body);
        // Returns 0 when processed, -1 failed, -18 cancelled and -17 timed out.
        if (state == -1)
            return -1;
        if (state == 1)
            return 0;
        if (cancel && cancel())
            return -18;
        get_logger()->info("get notification, retry = {}", retry);
        // Elapsed time is truncated to whole seconds and must exceed timeout, so with 120 the loop
        // gives up only once 121 seconds have passed.
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        if (waited.count() > timeout)
            return -17;
        std::this_thread::sleep_for(jobs::kNotificationPoll);
    }
}

int AccountManager::calc_get_notification_timeout(const std::string& file_path)
{
    // boost's file_size throws filesystem_error when the size cannot be read, so the file must
    // exist.
    const uintmax_t size = boost::filesystem::file_size(file_path);
    // Two seconds per whole MiB, held between 120 and 600: 100 MiB gives 200, 10 MiB gives 20 and
    // so 120, 400 MiB gives 800 and so 600; under 1 MiB counts as 0.
    const int64_t doubled = static_cast<int64_t>(size >> 20) * 2;
    const int result = static_cast<int>(std::max<int64_t>(std::min<int64_t>(doubled, 600), 120));
    // The unclamped value is logged as timeout and the clamped one as result.
    get_logger()->info("calc_get_notification_timeout, file size = {}, timeout = {}, result = {}", size, doubled,
                       result);
    return result;
}

int AccountManager::post_task(ZVFProject* project, ZVFProfile* profile, ZVFSubTask* subtask, unsigned int& http_code,
                              std::string& http_body)
{
    if (!project || !profile || !subtask)
        return -1;
    std::string body = json_request_body_post_subtask(project, profile, subtask);
    // The body is logged before its check, so an empty logged body marks one that could not be
    // built.
    get_logger()->info("print_job: post_body_str = {}", body);
    if (body.empty())
        return -1;
    return jobs::job_request(cloud_request(CloudRequest::Verb::Post, "post_task", "%1%/user-service/my/task"))
        .raw_body(std::move(body))
        .timeout(10)
        .success(CloudRequest::status_200)
        .perform_sync(http_code, http_body);
}

} // namespace ZVF
