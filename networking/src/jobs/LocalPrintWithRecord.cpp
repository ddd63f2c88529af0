// The LAN print the cloud keeps a record of: the job file goes to the
// printer by FTP, then the cloud records the job as a task of the printer.
// The road sends no print command of its own.

#include <boost/format.hpp>

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/Logging.h"
#include "jobs/LanJobSteps.h"

namespace ZVF {

namespace {

// This is the same value FtpUpload::result takes on an uploader failure; it serves as the job's
// code and also appears in the error_msg text.
constexpr int kRecordUploadFailed = -2130;

// params is taken by value because the road writes record_file_url and record_file_md5 into it
// before the cloud record. update and cancel go on to create_cloud_task_record apart from run's
// own copies.
int run_local_print_with_record(AccountManager& am, jobs::JobRun& run, PrintParams params,
                                const OnUpdateStatusFn& update, const WasCancelledFn& cancel)
{
    // The event starts with the print head; later steps add project_id, profile_id or job_id, and
    // fail or succeed add the result, stage and error_msg.
    run.event = jobs::print_event_head(am, params);
    get_logger()->info("print_job: start_local_print_with_record");
    get_logger()->info("print_job: project name = {}, task_name = {}", params.project_name, params.task_name);

    const std::string file_name = jobs::printer_file_name(
        (boost::format("%1%.gcode.3mf") % am.get_taskname_from_projectname(params.project_name, params.plate_index))
            .str());
    run.at(1, kRecordUploadFailed, "ftp_upload");
    const jobs::FtpUpload upload =
        jobs::ftp_upload_step(am, run, params, file_name, kRecordUploadFailed, "print_job: ");
    // Nothing is recorded for a file the printer holds at most part of.
    if (upload.aborted) {
        get_logger()->error("print_job: canceled by user");
        return -18;
    }
    std::string md5;
    // A failed upload and a file that can no longer be read share this path. Short-circuiting
    // means md5 is computed only after an upload that did not fail.
    if (upload.result < 0 || !zvf_calc_md5(params.gcode_3mf_path, md5)) {
        // Cancel is checked before reporting, so a cancel during a failed step returns -18 with no
        // failure report and no event.
        if (run.cancelled_logged(spdlog::level::err))
            return -18;
        const std::string text = upload.result < 0
                                     ? upload.failure_text()
                                     : format_ftp_result("", "the uploaded file can no longer be read");
        // Code part "67" gets its own log line and error_msg; any other code, including an empty
        // one from a text without "@", gets the response code and the whole message.
        if (upload.code_part == "67")
            get_logger()->error("print_job: uploading failed, login denied");
        else
            get_logger()->error("print_job: uploading failed");
        const std::string error_msg =
            upload.code_part == "67"
                ? std::string("ftp upload failed, login denied")
                : (boost::format("ftp_upload failed(%1%),code=%2%,body=%3%") % kRecordUploadFailed % upload.response %
                   upload.message)
                      .str();
        // This reports update(1, -2130, text) once and records the event at stage "ftp_upload".
        return run.fail(1, kRecordUploadFailed, text, "ftp_upload", error_msg);
    }
    get_logger()->info("print_job: upload_3mf(withgcode) md5 = {}", md5);

    params.record_file_url = "ftp://" + file_name;
    params.record_file_md5 = md5;
    std::string project_id = "0";
    std::string profile_id = "0";
    int job_id = 0;
    // From here, an exception is reported with code -2010 at stage 4.
    run.at(4, -2010, "create_task_record");
    const int recorded = am.create_cloud_task_record(params, update, cancel, project_id, profile_id, job_id);
    if (recorded < 0) {
        // -18 is a cancel and is returned with no event. For any other failure only the event is
        // recorded, together with whatever ids the call filled in.
        if (recorded != -18) {
            get_logger()->warn("print_job: create cloud task record failed");
            run.event["project_id"] = project_id;
            run.event["profile_id"] = profile_id;
            run.fail_unreported(recorded, "create_task_record",
                                (boost::format("create_task_record failed(%1%),code=%2%,body=%3%") % recorded %
                                 upload.response % upload.message)
                                    .str());
        }
        return recorded;
    }
    // A cancel after the record exists ends the job without the countdown or a success event.
    if (run.cancelled_logged(spdlog::level::warn))
        return -18;

    run.at(5, 0, "finish");
    // A stopped job returns -18 here without recording an event.
    if (!run.countdown(5))
        return -18;
    get_logger()->info("print_job: sending finished");
    // job_id enters the event only on success.
    run.event["job_id"] = job_id;
    run.succeed("finish");
    return 0;
}

} // namespace

int AccountManager::start_local_print_with_record(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel)
{
    // update and cancel are copied, not moved, because the lambda also hands them to the record
    // step.
    jobs::JobRun run(*this, "print_job: ", "start_print_lan_mode", update, cancel);
    return run.guard([&] { return run_local_print_with_record(*this, run, params, update, cancel); });
}

} // namespace ZVF
