// Publishing a sliced project on the model-sharing platform: a cloud
// project with one profile, the 3MF in object storage, its notification,
// then the address of the platform's publish page for the host to open.

#include <exception>

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "jobs/JobSteps.h"
#include "jobs/NetworkProjectTask.h"

namespace ZVF {

namespace publish_detail {

constexpr const char* kPublishPrefix = "publish_job: ";

// The publish page: of the model for a new design, else of the profile for
// the design. The ids come from the cloud and go into an address the host
// opens, so each stays one path segment or query value.
std::string jump_url(const std::string& portal, const ZVFProject& project, const ZVFProfile& profile,
                     const std::string& design_id)
{
    if (design_id.empty())
        return CloudRequest::make_url("%1%/my/models/%2%/publish?project_id=%3%&profile_id=%4%", portal,
                                      {project.model_id, project.project_id, profile.profile_id});
    return CloudRequest::make_url("%1%/my/profiles/%2%/publish?project_id=%3%&design_id=%4%", portal,
                                  {profile.profile_id, project.project_id, design_id});
}

int run_publish(AccountManager& am, jobs::JobRun& run, const PublishParams& params, std::string& jump)
{
    auto log = get_logger();
    run.update(0, 0, "");
    std::string design_id = params.design_id;
    unsigned http_code = 0;
    std::string http_body;
    if (!params.model_id.empty() && am.get_design_info(params.model_id, design_id, http_code, http_body) < 0) {
        log->error("publish_job: get_design_info error, code = {}, body = {}", http_code, loggable_body(http_body));
        run.update(0, static_cast<int>(http_code), http_body);
        return -19;
    }
    if (run.cancelled())
        return -18;
    log->info("publish_job: publish project = {}", design_id.empty());

    ZVFProject project(params.project_name);
    project.model_id = params.model_id;
    project.file_path = params.project_3mf_path;
    ZVFProfile profile(&project);
    profile.name = params.profile_name;

    http_code = 0;
    http_body.clear();
    if (am.request_project_profile_id(&project, &profile, http_code, http_body) < 0) {
        log->info("publish_job: request_project_profile_id failed, code = {}, body = {}", http_code,
                  loggable_body(http_body));
        run.update(0, static_cast<int>(http_code), http_body);
        return -19;
    }
    if (run.cancelled_logged(spdlog::level::warn))
        return -18;

    run.update(1, 0, "");
    // Checked only now, so a missing file leaves the cloud project behind:
    // the host learns of it after the project exists.
    if (!jobs::is_job_file(project.file_path)) {
        log->info("publish_job: file {} is not eixsts", project.file_path.string());
        return -14;
    }
    std::string upload_error;
    const int uploaded =
        am.upload_3mf_to_oss(&profile, http_code, upload_error, run.cancel_progress(spdlog::level::warn));
    if (run.cancelled_logged(spdlog::level::warn))
        return -18;
    if (uploaded == -16) {
        run.update(1, -16, "check md5 failed");
        log->error("publish_job: uploading failed, check md5 failed");
        return -19;
    }
    if (uploaded < 0) {
        run.update(1, static_cast<int>(http_code), upload_error);
        log->error("publish_job: uploading is failed");
        return -19;
    }

    http_code = 0;
    http_body.clear();
    if (am.put_notification(&profile, project.file_path.filename().string(), http_code, http_body) < 0) {
        run.update(1, static_cast<int>(http_code), http_body);
        log->error("publish_job: put notification error, http_body={}", loggable_body(http_body));
        return -19;
    }

    http_code = 0;
    http_body.clear();
    const int waited = run.wait_notification(profile, project.file_path, http_code, http_body);
    if (waited == -18) {
        run.update(2, -18, "");
        log->warn("publish_job: canceled by user");
        return -18;
    }
    if (waited == -17) {
        run.update(2, -17, "");
        log->warn("publish_job: get_notification timeout");
        return -17;
    }
    if (waited < 0) {
        run.update(2, static_cast<int>(http_code), http_body);
        log->warn("publish_job: invalid result");
        return -19;
    }

    const std::string url = jump_url(am.design_url(), project, profile, design_id);
    if (!run.countdown(3))
        return -18;
    log->info("publish_job: jump url");
    jump = url;
    return 0;
}

} // namespace publish_detail

int AccountManager::start_publish(PublishParams params, OnUpdateStatusFn update, WasCancelledFn cancel,
                                  std::string* jump_url)
{
    // Publishing records no tracking event: the run serves only its reports,
    // cancel checks, upload progress, notification wait and countdown.
    jobs::JobRun run(*this, publish_detail::kPublishPrefix, "", std::move(update), std::move(cancel));
    try {
        std::string jump;
        const int result = publish_detail::run_publish(*this, run, params, jump);
        if (result == 0 && jump_url)
            *jump_url = std::move(jump);
        return result;
    } catch (const std::exception& e) {
        get_logger()->error("publish_job: exception={}", exception_text(e));
    } catch (...) {
        get_logger()->error("publish_job: exception={}", "unknown");
    }
    return -19;
}

} // namespace ZVF
