// The upload to a printer's storage without a print, and the verification
// upload ("verify_job") that tells the host whether the printer takes the
// FTP login and the file.

#include "core/AccountManager.h"
#include "core/Http.h"
#include "core/Logging.h"
#include "jobs/LanJobSteps.h"
#include "jobs/Sftp.h"

namespace ZVF {

namespace jobs {

SendFailure classify_send_failure(const std::string& code_part, int upload_result)
{
    // libcurl's codes: a denied login, a name that does not resolve, a failed write.
    if (code_part == "67")
        return {"send_job: uploading failed, login denied", "ftp_upload login denied"};
    if (code_part == "6")
        return {"send_job: uploading failed, wrong ip address", "ftp_upload wrong ip"};
    if (code_part == "23")
        return {"send_job: uploading failed, fail to write to file", "ftp_upload no space"};
    return {"send_job: uploading failed", "ftp_upload result=" + std::to_string(upload_result)};
}

} // namespace jobs

namespace {

constexpr int kSendFailed = -5010;

// One silent upload; 0 when the printer took it, else -1.
int verify_upload(AccountManager& am, const PrintParams& params, const std::string& file_name)
{
    int result = -1;
    Sftp request = Sftp::upload(params.dev_ip, params.ftp_use_tls, params.gcode_3mf_path, Http::url_encode(file_name),
                                params.ftp_user, params.ftp_password);
    if (params.ftp_use_tls)
        request.ca_file(jobs::printer_ca_file(am, "send_job: "));
    request
        .on_complete([&](std::string body) {
            result = 0;
            get_logger()->info("send_job: verify ok, body = {}", body);
        })
        .on_error([&](int status, std::string error) {
            result = -1;
            get_logger()->error("send_job: verify failed, status={}, error={}", status, error);
        })
        .perform_sync();
    return result;
}

int run_send_to_storage(AccountManager& am, jobs::JobRun& run, const PrintParams& params)
{
    const std::string file_name = jobs::printer_file_name(params.project_name);
    run.at(6, kSendFailed, "ftp_upload");
    const jobs::FtpUpload upload = jobs::ftp_upload_step(am, run, params, file_name, kSendFailed, "send_job: ");
    // The printer holds at most part of the file: no success for it.
    if (upload.aborted) {
        get_logger()->error("send_job: canceled by user");
        return -18;
    }
    if (upload.result < 0) {
        if (run.cancelled_logged(spdlog::level::err))
            return -18;
        const jobs::SendFailure failure = jobs::classify_send_failure(upload.code_part, upload.result);
        get_logger()->error("{}", failure.log_line);
        return run.fail_unreported(kSendFailed, "ftp_upload", failure.error_msg);
    }
    if (run.cancelled_logged(spdlog::level::warn))
        return -18;
    run.at(5, 0, "ftp_upload");
    if (!run.countdown(5))
        return -18;
    get_logger()->info("send_job: sending finished");
    run.succeed("ftp_upload");
    return 0;
}

} // namespace

int AccountManager::start_send_gcode_to_sdcard(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel)
{
    get_logger()->info("send_job: start_send_gcode_to_sdcard");
    if (params.project_name == "verify_job") {
        try {
            return verify_upload(*this, params, jobs::printer_file_name(params.project_name));
        } catch (const std::exception& e) {
            get_logger()->error("send_job: exception={}", exception_text(e));
        } catch (...) {
            get_logger()->error("send_job: exception=unknown");
        }
        return -1;
    }
    // The event holds "result", "stage" and "error_msg" alone.
    jobs::JobRun run(*this, "send_job: ", "start_send", std::move(update), std::move(cancel));
    return run.guard([&] { return run_send_to_storage(*this, run, params); });
}

} // namespace ZVF
