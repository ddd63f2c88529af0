/*
 * Names the file on the printer, finds the printer's CA file, and runs one blocking FTP upload
 * whose handlers fill an FtpUpload that the caller reads afterwards. The handlers capture the
 * local `upload` and `run` by reference, so they are valid only while perform_sync runs on this
 * thread. The progress handler polls the job's cancel and reports percent; the error handler
 * splits the uploader's text at "@" into reason and code and reports the failure.
 */
#include "jobs/LanJobSteps.h"

#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/Http.h"
#include "core/Logging.h"
#include "jobs/Sftp.h"

namespace ZVF {
namespace jobs {

std::string FtpUpload::failure_text() const
{
    return format_ftp_result(code_part, reason_part);
}

std::string printer_file_name(const std::string& name)
{
    std::string reduced = name;
    for (char& c : reduced) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The unsigned copy keeps bytes of 0x80 and above, as in UTF-8 names, from reading as
        // negative and being replaced. "a/b\tc" becomes "a_b_c".
        if (c == '/' || c == '\\' || u < 0x20 || u == 0x7f)
            c = '_';
    }
    return reduced;
}

std::string printer_ca_file(AccountManager& manager, const std::string& prefix)
{
    std::string folder;
    {
        // The folder is copied under the session mutex, and the lock is released before logging or
        // building the path.
        std::lock_guard<std::mutex> lock(manager.m_session_mutex);
        folder = manager.m_cert_dir;
    }
    if (folder.empty()) {
        // Never "/printer.cer" at the root: a file there proves nothing.
        get_logger()->error("{}no certificate folder set (zelvo_network_set_cert_file), printer.cer cannot be found",
                            prefix);
        return "";
    }
    return folder + "/printer.cer";
}

FtpUpload ftp_upload_step(AccountManager& manager, const JobRun& run, const PrintParams& params,
                          const std::string& remote_name, int job_code, const std::string& prefix)
{
    FtpUpload upload;
    // The name passed to the uploader is URL-encoded, while the caller keeps the unencoded name
    // for its command or record.
    Sftp request = Sftp::upload(params.dev_ip, params.ftp_use_tls, params.gcode_3mf_path,
                                Http::url_encode(remote_name), params.ftp_user, params.ftp_password);
    // Only a TLS upload gets a CA file; an empty result from printer_ca_file is passed on as it
    // is.
    if (params.ftp_use_tls)
        request.ca_file(printer_ca_file(manager, prefix));
    request
        .on_complete([&](std::string) { upload.result = 0; })
        .on_progress([&](Sftp::Progress progress, bool& stop) {
            if (stop) {
                // The call that follows an abort, whoever stopped the transfer.
                upload.aborted = true;
                return;
            }
            try {
                if (run.cancelled_logged(spdlog::level::warn)) {
                    upload.aborted = true;
                    stop = true;
                    return;
                }
                int percent = 0;
                // Worked example: ulnow 512 of ultotal 2048 gives 512*100/2048 = 25. The product
                // is computed in 64-bit unsigned arithmetic. While the total is unknown (0), the
                // percent stays 0 and the text is emptied.
                if (progress.ultotal > 0) {
                    upload.progress_text = get_transform_string(progress.ulnow) + "/" +
                                           get_transform_string(progress.ultotal);
                    percent = static_cast<int>(static_cast<uint64_t>(progress.ulnow) * 100 /
                                               static_cast<uint64_t>(progress.ultotal));
                } else {
                    upload.progress_text.clear();
                }
                run.update(1, percent, upload.progress_text);
            } catch (...) {
                // The host's callbacks threw inside the transfer, which must
                // not see an exception: the job stops the upload as a cancel.
                upload.aborted = true;
                stop = true;
            }
        })
        .on_error([&](int response, std::string message) {
            // The result is set before the split, so a text with no "@" still counts as a failure,
            // but nothing is reported or logged here and the caller has to report it.
            upload.result = -2130;
            upload.response = response;
            upload.message = message;
            std::vector<std::string> parts;
            boost::algorithm::split(parts, message, [](char c) { return c == '@'; });
            if (parts.size() < 2)
                return;
            // The split is at every "@": "refused@7" gives code_part "7" and reason_part
            // "refused"; any parts after the second are dropped.
            upload.code_part = parts[1];
            upload.reason_part = parts[0];
            run.update(6, job_code, upload.failure_text());
            get_logger()->error("{}ftp upload failed, status={}, error={}", prefix, upload.code_part,
                                upload.reason_part);
        });
    // This blocks until the transfer ends, and every handler runs before it returns.
    request.perform_sync();
    return upload;
}

} // namespace jobs
} // namespace ZVF
