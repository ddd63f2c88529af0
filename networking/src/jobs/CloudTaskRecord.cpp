// The cloud's record of a print sent over the LAN: a project and profile,
// the configuration file in object storage, the printer's file in the
// project, the G-code file too when the user keeps a print history, and a
// task of mode "lan_file". Nothing goes to the printer.

#include <cmath>
#include <limits>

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

// Same patch shape as the cloud print's but without comments; it is built twice, first for the
// host's record file and then, with a print history, for the uploaded G-code.
json project_patch(const std::string& profile_id, int plate_index, const std::string& url, const std::string& md5)
{
    return {{"profile_id", profile_id},
            {"profile_print_3mf", json::array({{{"plate_idx", plate_index}, {"url", url}, {"md5", md5}}})}};
}

// The task's id in the post reply; the value stays as it was when the
// reply holds no "id" number that fits.
void read_record_job_id(const std::string& reply_text, int& job_id)
{
    // Unlike the cloud print's reader, this leaves job_id with whatever the caller passed in when
    // no usable id arrives.
    const json reply = json::parse(reply_text, nullptr, false);
    if (!reply.is_object() || !reply.contains("id"))
        return;
    const json& id = reply.at("id");
    // Unsigned ids above INT_MAX are skipped rather than narrowed, so 3000000000 leaves job_id
    // unchanged.
    if (id.is_number_unsigned()) {
        if (id.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int>::max()))
            job_id = static_cast<int>(id.get<uint64_t>());
    } else if (id.is_number_integer()) {
        const int64_t value = id.get<int64_t>();
        if (value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())
            job_id = static_cast<int>(value);
    } else if (id.is_number_float()) {
        // A float id is kept when strictly between INT_MIN-1 and INT_MAX+1 and truncated toward
        // zero: 12.9 gives 12, -2147483648.5 gives -2147483648; NaN and infinities are skipped.
        const double value = id.get<double>();
        if (std::isfinite(value) && value > std::numeric_limits<int>::min() - 1.0 &&
            value < std::numeric_limits<int>::max() + 1.0)
            job_id = static_cast<int>(value);
    }
}

// Failures here report through update, never through fail, so this job records no event; a few in
// the history branch return without any report.
int run_cloud_task_record(AccountManager& am, jobs::JobRun& run, const PrintParams& params, std::string& project_id,
                          std::string& profile_id, int& job_id)
{
    run.update(4, 0, "");
    ZVFProject project(params.project_name);
    project.file_path = params.config_3mf_path;
    ZVFProfile profile(&project);
    profile.name = params.profile_name;
    get_logger()->info("print_job: request project id");

    unsigned http_code = 0;
    std::string http_body;
    // Unlike the cloud print, this request is made once, with no retry.
    const int requested = am.request_project_profile_id(&project, &profile, http_code, http_body);
    if (requested < 0 || project.project_id.empty() || profile.profile_id.empty() || profile.upload_url.empty() ||
        profile.upload_ticket.empty()) {
        run.update(4, -2010, format_http_result(http_code, http_body));
        get_logger()->error("print_job: request project id failed. code = {}, http_body={}", http_code,
                            loggable_body(http_body));
        return -2010;
    }
    get_logger()->info("print_job: get project id = {}", project.project_id);
    get_logger()->info("print_job: get profile id = {}", profile.profile_id);
    if (run.cancelled_logged(spdlog::level::err))
        return -18;

    run.at(4, -2030, "");
    run.update(4, 0, "");
    get_logger()->info("print_job: start to uploading...");
    // The size check runs only on an existing file; a file over the limit returns -2040 before any
    // upload.
    if (jobs::is_job_file(project.file_path)) {
        size_t size = 0;
        if (!Http::check_file_size(project.file_path.string(), size)) {
            run.update(4, -2040, "The size of the uploaded file cannot exceed 1 GB.");
            get_logger()->error("print_job: over size");
            return -2040;
        }
    } else {
        // The upload below says so in its own failure text.
        get_logger()->error("print_job: file is not exists");
    }
    // Progress goes to stage 4 as a percent; with nullopt a cancel aborts without its own log
    // line, and is logged at error level just below.
    const auto progress = run.report_progress(4, std::nullopt);
    const int config = run.retry(jobs::kTries, [&] {
        return am.upload_3mf_to_oss(&profile, http_code, http_body, progress);
    });
    if (run.cancelled_logged(spdlog::level::err))
        return -18;
    // -16 from the upload means the md5 check failed and maps to -2020.
    if (config == -16) {
        run.update(4, -2020, "check md5 failed.");
        get_logger()->error("print_job: uploading failed, check md5 failed");
        return -2020;
    }
    if (config < 0) {
        run.update(4, -2030, format_http_result(http_code, http_body));
        get_logger()->error("print_job: uploading is failed");
        return -2030;
    }

    run.at(4, -2050, "");
    const int announced = am.put_notification(&profile, project.file_path.filename().string(), http_code, http_body);
    // Only a negative result fails here, whereas the cloud print refuses any non-zero one.
    if (announced < 0) {
        run.update(4, -2050, format_http_result(http_code, http_body));
        get_logger()->error("print_job: put notification error, res = {}", announced);
        return -2050;
    }
    run.at(4, -2070, "");
    http_code = 0;
    http_body.clear();
    const int waited = run.wait_notification(profile, project.file_path, http_code, http_body);
    // Every failed wait returns -2070, whether the host was told -18 for a cancel, -2060 for a
    // timeout or -2070 for an error, so the reported and returned codes can differ.
    if (waited < 0) {
        if (waited == -18) {
            run.update(4, -18, "");
            get_logger()->warn("print_job: get notification cancel");
        } else if (waited == -17) {
            run.update(4, -2060, "");
            get_logger()->warn("print_job: get notification timeout");
        } else {
            run.update(4, -2070, format_http_result(http_code, http_body));
            get_logger()->warn("print_job: get notification error, res = {}", waited);
        }
        get_logger()->warn("print_job: get_notification error, info={}", loggable_body(http_body));
        return -2070;
    }

    run.at(4, -2080, "");
    http_code = 0;
    http_body.clear();
    // The first patch records the file the host supplied through record_file_url and
    // record_file_md5, before any upload of this job's own.
    const json first_patch =
        project_patch(profile.profile_id, params.plate_index, params.record_file_url, params.record_file_md5);
    if (am.patch_project(&project, first_patch.dump(-1, ' ', false, json::error_handler_t::replace), http_code,
                         http_body) != 0) {
        run.update(4, -2080, format_http_result(http_code, http_body));
        get_logger()->warn("print_job: patch project failed");
        return -2080;
    }
    // The out ids are set only once the first patch succeeds; an earlier failure leaves them as
    // the caller passed them.
    project_id = project.project_id;
    profile_id = profile.profile_id;
    run.at(4, -2090, "");
    run.update(4, 0, "");

    ZVFSubTask subtask(nullptr);
    subtask.title = am.get_taskname_from_projectname(project.name, params.plate_index);
    subtask.dev_id = params.dev_id;
    subtask.plate_index = std::to_string(params.plate_index);
    subtask.mode = "lan_file";
    subtask.bed_leveling = params.bed_leveling;
    subtask.flow_cali = params.flow_cali;
    subtask.vibration_cali = params.vibration_cali;
    subtask.layer_inspect = params.layer_inspect;
    subtask.timelapse = params.timelapse;
    subtask.use_ftu = params.use_ftu;
    subtask.bed_type = params.bed_type;
    subtask.ftu_mapping = params.ftu_mapping;
    subtask.ftu_detail_mapping = params.ftu_detail_mapping;
    subtask.ori_profile_id = params.ori_profile_id;
    subtask.ori_model_id = params.ori_model_id;

    http_code = 0;
    http_body.clear();
    // A failure of get_my_setting ends the job with -2090 before the print history choice is made.
    if (am.get_my_setting(http_code, http_body) != 0) {
        run.update(4, -2090, format_http_result(http_code, http_body));
        get_logger()->warn("print_job: get my setting failed");
        return -2090;
    }

    const std::optional<AccountInfo> user = am.current_user();
    // With no current user, or upload records off, the G-code is not uploaded and the task is
    // posted after the first patch alone.
    if (!user || !user->is_upload_record()) {
        get_logger()->info("print_job: history open false");
    } else {
        // The print history: the G-code file in object storage, and in the project.
        const std::string upload_name =
            (boost::format("%1%_%2%_%3%.3mf") % project.model_id % profile.profile_id % params.plate_index).str();
        std::vector<std::string> urls;
        // An empty first URL is refused as well; this return, like the two below, sends no update
        // to the host.
        if (am.get_user_upload({upload_name}, urls) < 0 || urls.empty() || urls.front().empty()) {
            get_logger()->error("print_job: get_user_upload failed");
            return -2090;
        }
        const std::string& url = urls.front();
        const boost::filesystem::path gcode = params.gcode_3mf_path;
        std::string md5;
        run.at(4, -2100, "");
        if (!jobs::is_job_file(gcode) || !zvf_calc_md5(gcode.string(), md5)) {
            get_logger()->error("print_job: file is not exists");
            return -2100;
        }
        get_logger()->info("print_job: upload_3mf(withgcode) md5 = {}", md5);
        size_t size = 0;
        // Over-size here returns -2040 without a report, unlike the config file's check.
        if (!Http::check_file_size(gcode.string(), size)) {
            get_logger()->error("print_job: file over size");
            return -2040;
        }
        run.at(4, -2110, "");
        http_code = 0;
        http_body.clear();
        // A single attempt whose callback only aborts on cancel, so the host sees no progress for
        // this upload.
        const int uploaded =
            am.upload_file_to_oss(url, gcode, md5, http_code, http_body, run.cancel_progress(spdlog::level::err));
        if (run.cancelled_logged(spdlog::level::err))
            return -18;
        if (uploaded < 0) {
            run.update(4, -2110, format_http_result(http_code, http_body));
            get_logger()->error("print_job: upload_file_to_oss failed, url = {}, http_body={}", jobs::loggable_url(url),
                                loggable_body(http_body));
            return -2110;
        }
        get_logger()->info("print_job: upload_file_to_oss ok. url = {}", jobs::loggable_url(url));
        run.at(4, -2080, "");
        http_code = 0;
        http_body.clear();
        // The second patch sends the same plate again, now with the uploaded URL and the md5
        // computed above.
        const json second_patch = project_patch(profile.profile_id, params.plate_index, url, md5);
        if (am.patch_project(&project, second_patch.dump(-1, ' ', false, json::error_handler_t::replace), http_code,
                             http_body) != 0) {
            run.update(4, -2080, format_http_result(http_code, http_body));
            get_logger()->error("print_job: patch project failed, http_body={}", loggable_body(http_body));
            return -2080;
        }
    }

    run.at(3, -2120, "");
    http_code = 0;
    http_body.clear();
    run.update(3, 0, "");
    const int posted = am.post_task(&project, &profile, &subtask, http_code, http_body);
    if (posted != 0) {
        run.update(3, -2120, format_http_result(http_code, http_body));
        get_logger()->warn("print_job: post my task error, result = {}", posted);
        return -2120;
    }
    // job_id changes only when the reply holds an id that fits in an int.
    read_record_job_id(http_body, job_id);
    return 0;
}

} // namespace

int AccountManager::create_cloud_task_record(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel,
                                             std::string& project_id, std::string& profile_id, int& job_id)
{
    // Records no event of its own: its caller's event tells the outcome.
    jobs::JobRun run(*this, "print_job: ", "", std::move(update), std::move(cancel));
    // Stage 4 and -2010 are what failed_by_exception would report until the first at inside the
    // job moves them on.
    run.at(4, -2010, "");
    return run.guard([&] { return run_cloud_task_record(*this, run, params, project_id, profile_id, job_id); });
}

} // namespace ZVF
