#pragma once

// What every job road shares: its cloud requests' bounds, the host's update
// and cancel callbacks, upload retries, progress reports, the notification
// wait, the countdown, the failure report with its tracking event, and the
// guard that keeps exceptions inside the job.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include <boost/filesystem/path.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/common.h>

#include "core/CloudRequest.h"
#include "core/Http.h"
#include "core/Logging.h"
#include "zelvo_networking.h"

namespace ZVF {

class AccountManager;
class ZVFProfile;

// An upload's size text: megabytes with one decimal ("1.5M", also "0.0M"
// for 100 bytes), "0.0K" for nothing.
std::string get_transform_string(int64_t bytes);

namespace jobs {

// A JSON request of a job gives up after this long without progress, so a
// stalled cloud cannot hold a job (and the host's worker) forever. Uploads
// carry no such bound of their own: the host ends them through cancel.
constexpr long kRequestStallSeconds = 30;
constexpr auto kRetryPause = std::chrono::milliseconds(1000);
constexpr int kTries = 3;
constexpr auto kNotificationPoll = std::chrono::milliseconds(2000);
// What a job gives when cancelled.
constexpr int kJobCancelled = -18;

// Bounds a job step's cloud request and makes its failure body the
// client's error text, as the job reports expect.
CloudRequest job_request(CloudRequest request);

// A URL fit for the log: no login, and no query or fragment, where
// presigned URLs carry their signature.
std::string loggable_url(const std::string& url);

// A regular file (links followed): what a job can read and upload.
bool is_job_file(const boost::filesystem::path& path);
// The URL's scheme is https (any case).
bool is_https_url(const std::string& url);

// The first keys of a print job's tracking event: the printer, the job's
// options and the printer's firmware version.
nlohmann::json print_event_head(AccountManager& manager, const PrintParams& params);

// One run of a job road: the host's callbacks, the step in progress and
// the tracking event. Holds no lock: the host may call any export from
// its callbacks.
class JobRun {
public:
    // `prefix` begins every log line ("print_job: "); `event_key` names the
    // tracking event recorded on success or failure (none when empty).
    JobRun(AccountManager& manager, std::string prefix, std::string event_key, OnUpdateStatusFn update,
           WasCancelledFn cancel);

    // update(stage, code, text), only when the host gave the callback; the
    // text reaches the host masked (see mask_secrets).
    void update(int stage, int code, const std::string& text) const;
    // The host's cancel query; never cancels without one.
    bool cancelled() const;
    // cancelled(), logging "<prefix>canceled by user" at `level` when true.
    bool cancelled_logged(spdlog::level::level_enum level) const;

    // The step now running: an exception gives its stage, code and event stage.
    void at(int stage, int code, std::string event_stage);

    // Reports the failure once, records the event with "result" "failed",
    // the event stage and error_msg, and returns the code.
    int fail(int stage, int code, const std::string& text, const std::string& event_stage,
             const std::string& error_msg);
    // As fail(), for a failure that has been reported already (or is
    // reported by no one): the event alone.
    int fail_unreported(int code, const std::string& event_stage, const std::string& error_msg);
    // Records the event with "result" "success", the event stage and an
    // empty error_msg.
    void succeed(const std::string& event_stage);

    // update(stage, 0, "3"), "2" and "1" a second apart, only with an
    // update callback; false (and the job ends as stopped) when the agent's
    // destroy, or the process's end, stops the job meanwhile.
    bool countdown(int stage) const;
    // Destroying the agent, or the process's end, has stopped the job: it
    // ends at its next step and calls no host callback any more.
    static bool stopped();

    // Runs attempt() up to `tries` times, pausing after each failure (the
    // last one included); the first result of 0 or more ends it.
    template <typename Attempt>
    int retry(int tries, Attempt attempt) const
    {
        int result = -1;
        for (int i = 0; i < tries; ++i) {
            result = attempt();
            if (result >= 0)
                break;
            std::this_thread::sleep_for(kRetryPause);
        }
        return result;
    }

    // Upload progress that only asks the cancel query (logged at `level`).
    Http::ProgressFn cancel_progress(spdlog::level::level_enum level) const;
    // Upload progress that also reports update(stage, percent, "sent/total");
    // a cancel is logged at `level`, or not at all without one.
    Http::ProgressFn report_progress(int stage, std::optional<spdlog::level::level_enum> level) const;

    // The notification wait of an uploaded profile file: the poll of the
    // cloud with the host's cancel query, for the file's size limit.
    int wait_notification(ZVFProfile& profile, const boost::filesystem::path& file, unsigned& http_code,
                          std::string& http_body) const;

    // Runs the road; an exception ends it as a failure of the step in
    // progress, logged "<prefix>exception={}". Once the process has begun
    // to end (but on its exiting thread), the road does not begin: the job
    // ends as a cancelled one.
    template <typename Road>
    int guard(Road road) noexcept
    {
        if (refused_as_the_process_ends())
            return kJobCancelled;
        try {
            return road();
        } catch (const std::exception& e) {
            return failed_by_exception(exception_text(e).c_str());
        } catch (...) {
            return failed_by_exception("unknown");
        }
    }

    nlohmann::json event = nlohmann::json::object();

private:
    int failed_by_exception(const char* what) noexcept;
    bool refused_as_the_process_ends() const noexcept;
    void record_event();

    AccountManager& m_manager;
    std::string m_prefix;
    std::string m_event_key;
    OnUpdateStatusFn m_update;
    WasCancelledFn m_cancel;
    int m_stage = 0;
    int m_code = -1;
    std::string m_event_stage;
};

} // namespace jobs
} // namespace ZVF
