// Further project requests: a project alone, a profile of an existing
// project, a profile's stored 3MF, and the bodies of the gather poll.

#include <string>

#include <nlohmann/json.hpp>

#include "core/AccountManager.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "jobs/NetworkProjectTask.h"
#include "jobs/QueryReplies.h"

namespace ZVF {

namespace {

// Compact JSON with no indentation; invalid UTF-8 in a text is replaced instead of making dump
// throw, so a bad path still yields a body.
std::string gather_body(const nlohmann::json& body)
{
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

int AccountManager::request_project_id(ZVFProject* project, unsigned int& http_code, std::string& http_body)
{
    // Both outputs are reset first, so a null project returns -1 with a zero status and an empty
    // body.
    http_code = 0;
    http_body.clear();
    if (!project)
        return -1;
    return cloud_request(CloudRequest::Verb::Post, "request_project_id", "%1%/iot-service/api/user/project")
        .size_limit(jobs::kQueryReplyLimit)
        .raw_body(json_request_body_post_project(project))
        .success([project](unsigned, const std::string& body) {
            get_logger()->info("AccountManager::request_project_id, body={}", loggable_body(body));
            return jobs::read_project_id(body, *project);
        })
        .perform_sync(http_code, http_body);
}

int AccountManager::request_profile_id(ZVFProfile* profile, unsigned int& http_code, std::string& http_body)
{
    // Unlike its neighbours it leaves http_code and http_body as they came when it returns -1
    // here.
    if (!profile || profile->project_id.empty())
        return -1;
    return cloud_request(CloudRequest::Verb::Post, "request_profile_id", "%1%/iot-service/api/user/project/%2%",
                         {profile->project_id})
        .size_limit(jobs::kQueryReplyLimit)
        .raw_body(json_request_body_post_profile(profile))
        .success([profile](unsigned, const std::string& body) {
            if (!jobs::read_profile_id(body, *profile))
                return false;
            // The upload URL's secrets and the ticket are remembered only once read_profile_id has
            // accepted the reply and set all three fields.
            remember_url_secrets(profile->upload_url);
            remember_secret(profile->upload_ticket);
            return true;
        })
        .perform_sync(http_code, http_body);
}

int AccountManager::get_profile_3mf(ZVFProfile* profile, unsigned int& http_code, std::string& http_body)
{
    http_code = 0;
    http_body.clear();
    if (!profile || profile->profile_id.empty() || profile->model_id.empty())
        return -1;
    // A completed reply leaves the text empty; a failure hands back its body.
    bool completed = false;
    std::string reply;
    const int result =
        cloud_request(CloudRequest::Verb::Get, "get_profile_3mf", "%1%/iot-service/api/user/profile/%2%?model_id=%3%",
                      {profile->profile_id, profile->model_id})
            .size_limit(jobs::kQueryReplyLimit)
            .success([&completed, profile](unsigned, const std::string& body) {
                // Set before the reply is read, so even a reply that read_profile_3mf rejects
                // counts as completed and leaves http_body empty.
                completed = true;
                return jobs::read_profile_3mf(body, *profile);
            })
            .perform_sync(http_code, reply);
    // Only when the reader never ran does the failure's text reach the caller.
    if (!completed)
        http_body = std::move(reply);
    return result;
}

std::string AccountManager::json_request_poll_3mf_gather(ZVFSubTask* subtask)
{
    if (!subtask)
        return "";
    // The gather asks for the plate's G-code file alone, or for no file when the subtask has no
    // path.
    nlohmann::json files = nlohmann::json::array();
    if (!subtask->plate_gcode_path.empty())
        files.push_back(subtask->plate_gcode_path);
    // Pattern and thumbnail are requested; the model, config and G-code are not.
    return gather_body({{"base_model", false},
                        {"profile_config", false},
                        {"profile_files", std::move(files)},
                        {"profile_gcode", false},
                        {"profile_pattern", true},
                        {"profile_thumbnail", true}});
}

std::string AccountManager::json_request_poll_3mf_gather_model_only()
{
    // The model and config only; unlike the subtask body it has no profile_pattern key.
    return gather_body({{"base_model", true},
                        {"profile_config", true},
                        {"profile_files", nlohmann::json::array()},
                        {"profile_gcode", false},
                        {"profile_thumbnail", false}});
}

} // namespace ZVF
