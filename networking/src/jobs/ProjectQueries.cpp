// The cloud's project queries: a plate's slice information, a profile with
// its plates, a project's details and its gathered file.

#include <chrono>
#include <string>
#include <thread>

#include "core/AccountManager.h"
#include "core/Logging.h"
#include "jobs/NetworkProjectTask.h"
#include "jobs/QueryReplies.h"

namespace ZVF {

namespace {

// Templates filled by cloud_request: %1% is the host from get_host, then the ids in the order they
// are passed.
constexpr const char* kProjectProfileQueryUrl = "%1%/iot-service/api/user/project/%2%?profile_id=%3%";
constexpr const char* kProjectGatherQueryUrl = "%1%/iot-service/api/user/project/%2%?gather=all";
constexpr const char* kProfileGatherQueryUrl = "%1%/iot-service/api/user/project/%2%?profile_id=%3%&gather=all";
// Ten tries one second apart bound get_profile_info's wait to about ten seconds plus the requests'
// own time.
constexpr int kProfileInfoTries = 10;
constexpr auto kProfileInfoPause = std::chrono::milliseconds(1000);

} // namespace

void AccountManager::get_slice_info(std::string project_id, std::string profile_id, int plate, std::string& slice_info)
{
    unsigned status = 0;
    std::string reply;
    // The request's result is dropped: slice_info changes only when the reply names this profile
    // and plate, and keeps its value otherwise.
    cloud_request(CloudRequest::Verb::Get, "get_slice_info", kProjectProfileQueryUrl, {project_id, profile_id})
        .size_limit(jobs::kQueryReplyLimit)
        .error_log([](unsigned status, const std::string& body, const std::string&) {
            get_logger()->error("get_profile_info failed! body={}, status={}", body, status);
        })
        .success([&](unsigned, const std::string& body) {
            return jobs::read_slice_info(body, profile_id, plate, slice_info);
        })
        .perform_sync(status, reply);
}

void AccountManager::get_profile(ZVFProject*& project, ZVFProfile*& profile, std::function<void()> done)
{
    // The pointers are copied out of the references, so the reply reader works on the records
    // passed in even if the caller's pointers change afterwards.
    ZVFProject* project_record = project;
    ZVFProfile* profile_record = profile;
    if (!project_record || !profile_record) {
        // With a record missing no request is sent, but done is still handed on through
        // finish_record_query.
        jobs::finish_record_query(done);
        return;
    }
    jobs::run_record_query(
        cloud_request(CloudRequest::Verb::Get, "get_profile", kProjectProfileQueryUrl,
                      {profile_record->project_id, profile_record->profile_id})
            .size_limit(jobs::kQueryReplyLimit)
            .error_log([](unsigned status, const std::string& body, const std::string&) {
                get_logger()->error("get_profile_info failed! body={}, status={}", body, status);
            }),
        [project_record, profile_record](const std::string& body) {
            jobs::read_profile(body, *project_record, *profile_record);
        },
        std::move(done));
}

void AccountManager::get_project_info(ZVFProject* project, std::function<void()> done)
{
    // An empty project id would leave the URL's path without an id, so no request is made.
    if (!project || project->project_id.empty()) {
        jobs::finish_record_query(done);
        return;
    }
    jobs::run_record_query(
        cloud_request(CloudRequest::Verb::Get, "get_project_info", kProjectGatherQueryUrl, {project->project_id})
            .size_limit(jobs::kQueryReplyLimit)
            .error_log([](unsigned status, const std::string& body, const std::string&) {
                get_logger()->error("get_project_info failed! body={}, status={}", body, status);
            }),
        [project](const std::string& body) { jobs::read_project_info(body, *project); }, std::move(done));
}

void AccountManager::get_profile_info(ZVFProject*& project, ZVFProfile*& profile)
{
    ZVFProject* project_record = project;
    ZVFProfile* profile_record = profile;
    if (!project_record || !profile_record)
        return;
    // The records take turns with the replies of the queries that run on
    // threads of their own (get_project_info writes the URL too).
    auto url_known = [&] {
        // The guard from lock_records is held until the lambda returns, covering the read of the
        // URL.
        auto turn = jobs::lock_records();
        return !project_record->url.empty();
    };
    // A URL already known skips the polling entirely.
    if (url_known())
        return;
    // The cloud gathers the project's file after the project is made: ask
    // until it names the file's URL.
    int tries = 0;
    // Each pass sends one query, sleeps, then checks the URL; the pause comes before the check, so
    // even a reply that names the URL costs a second.
    while (tries < kProfileInfoTries) {
        unsigned status = 0;
        std::string reply;
        cloud_request(CloudRequest::Verb::Get, "get_profile_info", kProfileGatherQueryUrl,
                      {project_record->project_id, profile_record->profile_id})
            .size_limit(jobs::kQueryReplyLimit)
            .error_log([](unsigned status, const std::string& body, const std::string&) {
                get_logger()->info("get_project_info failed! body={}, status={}", body, status);
            })
            .success([&](unsigned, const std::string& body) {
                // The reply is written into the records under the same guard that the check takes.
                auto turn = jobs::lock_records();
                return jobs::read_profile_info(body, *project_record, *profile_record);
            })
            .perform_sync(status, reply);
        ++tries;
        get_logger()->info("get_profile_info, retry={}", tries);
        std::this_thread::sleep_for(kProfileInfoPause);
        if (url_known())
            break;
    }
    if (tries == kProfileInfoTries)
        get_logger()->info("get_profile_info, retry_max");
}

} // namespace ZVF
