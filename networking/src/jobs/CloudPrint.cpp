// The cloud print: project and profile, the configuration upload and its
// notification, the G-code upload, the project patch and the print task.
// The cloud sends the printer its command.

#include <boost/format.hpp>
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

// Prefix that JobRun puts before its own log lines for this job, such as the cancel, countdown and
// exception messages.
constexpr const char* kPrintJobPrefix = "print_job: ";

// "%1%..." with the values in order.
template <typename... Values>
std::string job_text(const char* templ, const Values&... values)
{
    // boost::format throws when the values fed do not match the template's placeholders, so each
    // job_text call must pass exactly as many values as the template names; "%1%_%2%_%3%.3mf"
    // needs three.
    boost::format format(templ);
    ((format % values), ...);
    return format.str();
}

// The task's id in the post reply; 0 when the reply holds no integer "id".
int64_t job_id_of_reply(const std::string& reply_text)
{
    // Parsing with exceptions off turns a malformed body into a discarded value, which fails
    // is_object, so a bad reply gives 0 instead of throwing.
    const json reply = json::parse(reply_text, nullptr, false);
    if (!reply.is_object() || !reply.contains("id") || !reply.at("id").is_number_integer())
        return 0;
    const json& id = reply.at("id");
    // An unsigned id above INT64_MAX, such as 2^63, would wrap negative in get<int64_t>, so it is
    // treated as absent and gives 0.
    if (id.is_number_unsigned() && id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return 0;
    return id.get<int64_t>();
}

// The steps up to the task post, which gives the job id; the job's records
// live only as long as these steps.
int send_cloud_print(AccountManager& am, jobs::JobRun& run, const PrintParams& params, int64_t& job_id)
{
    // Project and profile are locals: request_project_profile_id fills their ids, upload ticket
    // and URL, and every later call takes them by pointer, so they must outlive the post below.
    ZVFProject project(params.project_name);
    project.file_path = params.config_3mf_path;
    ZVFProfile profile(&project);
    profile.name = params.profile_name;
    get_logger()->info("print_job: start request project id");

    unsigned http_code = 0;
    std::string http_body;
    const int requested = run.retry(jobs::kTries, [&] {
        return am.request_project_profile_id(&project, &profile, http_code, http_body);
    });
    // A non-negative result is still refused if any of the four fields is empty, because the
    // config upload needs the ticket and URL and the later patch and post need both ids.
    if (requested < 0 || project.project_id.empty() || profile.profile_id.empty() ||
        profile.upload_ticket.empty() || profile.upload_url.empty()) {
        get_logger()->error("print_job: request project id failed. code = {}, http_body = {}", http_code,
                   loggable_body(http_body));
        // The host sees -3010 with a short HTTP summary, while the event keeps the full body in
        // error_msg; the same -3010 is returned to start_print.
        return run.fail(0, -3010, format_http_result(http_code, http_body), "request_project_profile_id",
                        "request_project_profile_id failed,code=" + std::to_string(http_code) + ",body=" + http_body);
    }
    run.event["profile_id"] = profile.profile_id;
    run.event["project_id"] = project.project_id;
    get_logger()->info("print_job: get project id = {}", project.project_id);
    get_logger()->info("print_job: get profile id = {}", profile.profile_id);
    // -18 is this job's cancel code; returning it directly skips fail, so a cancel records no
    // failure event.
    if (run.cancelled())
        return -18;

    // The configuration file: up to three silent uploads.
    run.at(1, -3030, "upload_3mf_config");
    run.update(1, 0, "");
    get_logger()->info("print_job: start to uploading...");
    if (!jobs::is_job_file(project.file_path)) {
        get_logger()->error("print_job: print 3mf is not exists");
        return run.fail(1, -3070, "3mf is not exists", "upload_3mf_config", "print 3mf is not exists");
    }
    http_code = 0;
    http_body.clear();
    // The config upload shows the host no progress; this callback only turns a cancel into an
    // abort, logging it at warn level.
    const auto only_cancel = run.cancel_progress(spdlog::level::warn);
    const int config = run.retry(jobs::kTries, [&] {
        return am.upload_3mf_to_oss(&profile, http_code, http_body, only_cancel);
    });
    // Checked before the result, so a cancelled upload returns -18 whatever code the upload itself
    // gave.
    if (run.cancelled_logged(spdlog::level::warn))
        return -18;
    if (config < 0) {
        const std::string error_msg =
            job_text("upload_3mf_config failed(%1%),code=%2%,body=%3%", config, http_code, http_body);
        // -16 from upload_3mf_to_oss is reported as a failed md5 check, with code -3020 instead of
        // -3030.
        if (config == -16) {
            get_logger()->error("print_job: uploading failed, check md5 failed");
            return run.fail(1, -3020, "check md5 failed", "upload_3mf_config", error_msg);
        }
        get_logger()->error("print_job: uploading is failed");
        return run.fail(1, -3030, format_http_result(http_code, http_body), "upload_3mf_config", error_msg);
    }

    // Announce the upload, then wait until the cloud has taken it in.
    run.at(1, -3040, "upload_3mf_config_put_no");
    http_code = 0;
    http_body.clear();
    // The notification carries only the config file's name, not its directory.
    const int announced = am.put_notification(&profile, project.file_path.filename().string(), http_code, http_body);
    if (announced != 0) {
        get_logger()->error("print_job: put notification error, http_body={}", loggable_body(http_body));
        return run.fail(1, -3040, format_http_result(http_code, http_body), "upload_3mf_config_put_no",
                        job_text("upload_3mf_config_put_no failed(%1%),code=%2%,body=%3%", announced, http_code,
                                http_body));
    }
    run.at(1, -3060, "upload_3mf_config_get_no");
    http_code = 0;
    http_body.clear();
    // The wait is bounded by a limit computed from this file and polls cancelled_logged at warn
    // level; -18 means cancel, -17 timeout, any other negative an error.
    const int waited = run.wait_notification(profile, project.file_path, http_code, http_body);
    // A cancel here reaches the host as code -18 on stage 1 but, like the other cancels, records
    // no event.
    if (waited == -18) {
        run.update(1, -18, "");
        get_logger()->warn("print_job: canceled by user");
        return -18;
    }
    if (waited == -17) {
        get_logger()->warn("print_job: get_notification timeout");
        return run.fail(1, -3050, "", "upload_3mf_config_get_no",
                        job_text("upload_3mf_config_get_no timeout,code=%1%,body=%2%", http_code, http_body));
    }
    if (waited < 0) {
        get_logger()->warn("print_job: invalid result");
        return run.fail(1, -3060, format_http_result(http_code, http_body), "upload_3mf_config_get_no",
                        job_text("upload_3mf_config_get_no failed(%1%),code=%2%,body=%3%", waited, http_code,
                                http_body));
    }

    // The G-code file: a presigned URL of its own, then uploads with progress.
    run.at(1, -3080, "upload_3mf");
    // The object name joins model id, profile id and plate index: model "m1", profile "p2", plate
    // 3 give "m1_p2_3.3mf".
    const std::string upload_name =
        job_text("%1%_%2%_%3%.3mf", project.model_id, profile.profile_id, params.plate_index);
    std::vector<std::string> urls;
    const int got = am.get_user_upload({upload_name}, urls);
    // Only the first URL is used below, so an empty list fails even when get_user_upload returned
    // non-negative; the code and body in the message are still those of the notification wait.
    if (got < 0 || urls.empty()) {
        get_logger()->error("print_job: get_user_upload failed");
        return run.fail(1, -3080, "failed to get user upload", "upload_3mf",
                        job_text("upload_3mf failed(%1%),code=%2%,body=%3%", got, http_code, http_body));
    }
    for (const std::string& url : urls)
        get_logger()->info("print_job: user_upload url = {}", jobs::loggable_url(url));

    const boost::filesystem::path gcode = params.gcode_3mf_path;
    std::string md5;
    if (!jobs::is_job_file(gcode)) {
        get_logger()->error("print_job: file is not exists");
        return run.fail(1, -3070, "file not exist", "upload_3mf", "file is not exists");
    }
    run.at(1, -3090, "upload_3mf");
    size_t size = 0;
    // The size goes into the event before the check, so a file over the limit still has its size
    // recorded.
    const bool size_ok = Http::check_file_size(gcode.string(), size);
    run.event["file_size"] = size;
    if (!size_ok) {
        get_logger()->error("print_job: file over size");
        return run.fail(1, -3090, "The size of the uploaded file cannot exceed 1 GB.", "upload_3mf", "file over size");
    }
    // A failed md5 calculation is reported the same way as a missing file, with -3070.
    if (!zvf_calc_md5(gcode.string(), md5)) {
        get_logger()->error("print_job: file is not exists");
        return run.fail(1, -3070, "file not exist", "upload_3mf", "file is not exists");
    }
    get_logger()->error("print_job: upload_3mf(withgcode) md5 = {}", md5);

    run.at(1, -3100, "upload_3mf");
    http_code = 0;
    http_body.clear();
    // Unlike the config upload, this one reports progress on stage 1 as a percent plus
    // "done/total" text, and logs a cancel at error level.
    const auto with_reports = run.report_progress(1, spdlog::level::err);
    const int uploaded = run.retry(jobs::kTries, [&] {
        return am.upload_file_to_oss(urls.front(), gcode, md5, http_code, http_body, with_reports);
    });
    if (run.cancelled_logged(spdlog::level::err))
        return -18;
    if (uploaded < 0) {
        get_logger()->error("print_job: upload_file_to_oss failed, http_body={}", loggable_body(http_body));
        return run.fail(1, -3100, format_http_result(http_code, http_body), "upload_3mf",
                        job_text("upload_3mf_to_oss failed(%1%),code=%2%,body=%3%", uploaded, http_code, http_body));
    }

    run.at(1, -3110, "upload_3mf");
    http_code = 0;
    http_body.clear();
    // The patch ties the uploaded URL and md5 to the plate; dumping with error_handler_t::replace
    // turns invalid UTF-8, for example in the comments, into replacement characters instead of
    // throwing.
    const json patch = {{"profile_id", profile.profile_id},
                        {"profile_print_3mf", json::array({{{"plate_idx", params.plate_index},
                                                            {"url", urls.front()},
                                                            {"md5", md5},
                                                            {"comments", params.comments}}})}};
    const int patched =
        am.patch_project(&project, patch.dump(-1, ' ', false, json::error_handler_t::replace), http_code, http_body);
    if (patched != 0) {
        get_logger()->error("print_job: patch project failed, http_body={}", loggable_body(http_body));
        return run.fail(1, -3110, format_http_result(http_code, http_body), "upload_3mf",
                        job_text("patch project failed(%1%),code=%2%,body=%3%", patched, http_code, http_body));
    }

    // The task that has the cloud send the job to the printer.
    run.at(3, -3120, "post_task");
    run.update(3, 0, "");
    ZVFSubTask subtask(nullptr);
    subtask.mode = "cloud_file";
    subtask.bed_leveling = params.bed_leveling;
    subtask.flow_cali = params.flow_cali;
    subtask.vibration_cali = params.vibration_cali;
    subtask.layer_inspect = params.layer_inspect;
    subtask.timelapse = params.timelapse;
    subtask.use_ftu = params.use_ftu;
    subtask.ftu_mapping = params.ftu_mapping;
    subtask.ftu_detail_mapping = params.ftu_detail_mapping;
    subtask.ori_profile_id = params.ori_profile_id;
    subtask.ori_model_id = params.ori_model_id;
    subtask.bed_type = params.bed_type;
    // For plate 2 this names "Metadata/plate_2.gcode", the G-code entry for that plate.
    subtask.plate_gcode_path = job_text("Metadata/plate_%1%.gcode", params.plate_index);
    subtask.plate_index = std::to_string(params.plate_index);
    subtask.dev_id = params.dev_id;
    subtask.title = am.get_taskname_from_projectname(project.name, params.plate_index);
    http_code = 0;
    http_body.clear();
    const int posted = am.post_task(&project, &profile, &subtask, http_code, http_body);
    if (posted != 0) {
        get_logger()->error("print_job: post_task failed, http_body={}", loggable_body(http_body));
        return run.fail(3, -3120, format_http_result(http_code, http_body), "post_task",
                        job_text("post task failed(%1%),code=%2%,body=%3%", posted, http_code, http_body));
    }
    // A reply without a usable integer id leaves job_id at 0, yet the job still counts as sent and
    // reaches the countdown.
    job_id = job_id_of_reply(http_body);
    return 0;
}

int run_cloud_print(AccountManager& am, jobs::JobRun& run, const PrintParams& params)
{
    // The event is replaced by the device fields; later steps add the project and profile ids,
    // file size, job id and the result.
    run.event = jobs::print_event_head(am, params);
    run.at(0, -3010, "request_project_profile_id");
    run.update(0, 0, "");
    int64_t job_id = 0;
    const int sent = send_cloud_print(am, run, params, job_id);
    if (sent != 0)
        return sent;

    run.at(5, 0, "finish");
    // The countdown ignores the host's cancel; only a stop from the agent's destroy or the process
    // ending returns -18 here, and then no success event is recorded although the task was posted.
    if (!run.countdown(5))
        return -18;
    // The job id enters the event only on the success path.
    run.event["job_id"] = job_id;
    run.succeed("finish");
    get_logger()->info("print_job: sending finished");
    return 0;
}

} // namespace

int AccountManager::start_print(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel)
{
    // The event key "start_print" is what lets fail and succeed record this job's event through
    // record_track.
    jobs::JobRun run(*this, kPrintJobPrefix, "start_print", std::move(update), std::move(cancel));
    // params is a by-value parameter, so the reference the lambda captures stays valid for the
    // whole guarded run.
    return run.guard([&] { return run_cloud_print(*this, run, params); });
}

} // namespace ZVF
