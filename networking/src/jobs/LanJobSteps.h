#pragma once

// What the three roads that send a job to a printer on the local network
// share: the printer's file name, the FTP upload step with its handlers, and
// the texts of its failures.

#include <string>

#include "jobs/JobSteps.h"
#include "zelvo_networking.h"

namespace ZVF {

class AccountManager;

namespace jobs {

// The outcome of the FTP upload step, as its handlers leave it.
struct FtpUpload {
    // 0, or -2130 once the uploader reported a failure.
    int result = 0;
    // The server's last FTP response code (0 when none came).
    int response = 0;
    std::string progress_text;
    // The uploader's whole failure text, and its two parts around the "@":
    // the libcurl result code and the reason.
    std::string message;
    std::string code_part;
    std::string reason_part;
    // The job's cancel stopped the transfer: whatever the host's query says
    // later, the printer holds at most part of the file.
    bool aborted = false;

    // "[ftp code]: <code part>\n[reason]: <reason part>".
    std::string failure_text() const;
};

// The name a file gets on the printer: one name in the login directory,
// "/", "\" and control characters replaced by "_". The name travels
// unencoded in print commands and records, where a separator would point
// the printer at another directory. Names of "", "." and ".." stay as they
// are, and the uploader refuses them.
std::string printer_file_name(const std::string& name);

// The printer's certificate authority: "printer.cer" in the host's
// certificate folder; empty, with a log line beginning with `prefix`, while
// no folder is set (an upload given no CA file is refused before it connects).
std::string printer_ca_file(AccountManager& manager, const std::string& prefix);

// Uploads params.gcode_3mf_path to the printer (dev_ip, ftp_use_tls,
// ftp_user, ftp_password) under remote_name, on the calling thread.
// Progress goes to update(1, percent, "sent/total") and asks the job's
// cancel; a failure is reported once as update(6, job_code, failure text)
// when the uploader's text holds an "@". Log lines begin with `prefix`.
FtpUpload ftp_upload_step(AccountManager& manager, const JobRun& run, const PrintParams& params,
                          const std::string& remote_name, int job_code, const std::string& prefix);

// How the upload to printer storage names a failed upload, by the code
// part of its failure: the log line and the tracking event's "error_msg".
struct SendFailure {
    std::string log_line;
    std::string error_msg;
};
SendFailure classify_send_failure(const std::string& code_part, int upload_result);

} // namespace jobs
} // namespace ZVF
