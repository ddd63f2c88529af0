#include "jobs/JobSteps.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>

#include <boost/filesystem/operations.hpp>
#include <boost/format.hpp>

#include "core/AccountManager.h"
#include "core/CallStop.h"
#include "core/ProcessEnd.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "jobs/NetworkProjectTask.h"

namespace ZVF {

std::string get_transform_string(int64_t bytes)
{
    const float kilobytes = static_cast<float>(bytes) / 1024;
    const float megabytes = kilobytes / 1024;
    char text[64];
    if (megabytes > 0)
        std::snprintf(text, sizeof(text), "%.1fM", megabytes);
    else
        std::snprintf(text, sizeof(text), "%.1fK", kilobytes);
    return text;
}

std::string AccountManager::get_taskname_from_projectname(const std::string& project_name, int plate_index)
{
    if (!project_name.empty())
        return project_name;
    return (boost::format("Plate %1%") % plate_index).str();
}

namespace jobs {

CloudRequest job_request(CloudRequest request)
{
    request.stall_limit(kRequestStallSeconds).error_text_out();
    return request;
}

std::string loggable_url(const std::string& url)
{
    // The login goes first: a "?" or "#" inside its password would
    // otherwise cut the URL before the "@" that ends it.
    const std::string shown = mask_url_login(url);
    return shown.substr(0, shown.find_first_of("?#"));
}

bool is_job_file(const boost::filesystem::path& path)
{
    boost::system::error_code ec;
    return boost::filesystem::is_regular_file(path, ec);
}

bool is_https_url(const std::string& url)
{
    constexpr std::string_view scheme = "https://";
    return url.size() >= scheme.size() &&
           std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

nlohmann::json print_event_head(AccountManager& manager, const PrintParams& params)
{
    std::string ota_version;
    manager.get_track_property_str("dev_ota_ver", ota_version);
    return {{"dev_id", params.dev_id},
            {"dev_ip", params.dev_ip},
            {"bed_leveling", params.bed_leveling},
            {"flow_cali", params.flow_cali},
            {"timelapse", params.timelapse},
            {"use_ftu", params.use_ftu},
            {"dev_ota_ver", ota_version}};
}

JobRun::JobRun(AccountManager& manager, std::string prefix, std::string event_key, OnUpdateStatusFn update,
               WasCancelledFn cancel)
    : m_manager(manager), m_prefix(std::move(prefix)), m_event_key(std::move(event_key)),
      m_update(std::move(update)), m_cancel(std::move(cancel))
{
}

void JobRun::update(int stage, int code, const std::string& text) const
{
    if (!m_update)
        return;
    // Not once the agent's destroy has returned (a destroy from this very
    // update, which does not wait for the job it runs in), nor while the
    // process ends.
    AgentUse use(m_manager.life());
    // A report may quote a reply body or a peer's error, and a host may
    // show or log it: it is masked as the log masks a body.
    if (use)
        m_update(stage, code, mask_secrets(text));
}

bool JobRun::stopped()
{
    return CallStop::requested() || process_end::begun();
}

bool JobRun::cancelled() const
{
    // Destroying the agent stops a job as the host's cancel would.
    return CallStop::requested() || (m_cancel && m_cancel());
}

bool JobRun::cancelled_logged(spdlog::level::level_enum level) const
{
    if (!cancelled())
        return false;
    get_logger()->log(level, "{}canceled by user", m_prefix);
    return true;
}

void JobRun::at(int stage, int code, std::string event_stage)
{
    m_stage = stage;
    m_code = code;
    m_event_stage = std::move(event_stage);
}

int JobRun::fail(int stage, int code, const std::string& text, const std::string& event_stage,
                 const std::string& error_msg)
{
    update(stage, code, text);
    return fail_unreported(code, event_stage, error_msg);
}

int JobRun::fail_unreported(int code, const std::string& event_stage, const std::string& error_msg)
{
    event["result"] = "failed";
    event["stage"] = event_stage;
    event["error_msg"] = error_msg;
    record_event();
    return code;
}

void JobRun::succeed(const std::string& event_stage)
{
    event["result"] = "success";
    event["stage"] = event_stage;
    event["error_msg"] = "";
    record_event();
}

void JobRun::record_event()
{
    if (m_event_key.empty())
        return;
    m_manager.record_track(m_event_key, event);
}

bool JobRun::countdown(int stage) const
{
    if (!m_update)
        return true;
    // The work is sent: the host's cancel no longer counts, a destroy's stop
    // still ends the wait.
    for (const char* second : {"3", "2", "1"}) {
        if (stopped())
            break;
        update(stage, 0, second);
        for (int slice = 0; slice < 10 && !stopped(); ++slice)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!stopped())
        return true;
    get_logger()->warn("{}stopped: the agent is being destroyed", m_prefix);
    return false;
}

// The transfer runs inside libcurl, which must not see an exception: one
// from the host's callbacks cancels the upload instead.
Http::ProgressFn JobRun::cancel_progress(spdlog::level::level_enum level) const
{
    return [this, level](Http::Progress, bool& cancel) {
        if (cancel)
            return; // the call that follows an abort
        try {
            if (cancelled_logged(level))
                cancel = true;
        } catch (...) {
            cancel = true;
        }
    };
}

Http::ProgressFn JobRun::report_progress(int stage, std::optional<spdlog::level::level_enum> level) const
{
    return [this, stage, level](Http::Progress progress, bool& cancel) {
        if (cancel)
            return;
        try {
            if (level ? cancelled_logged(*level) : cancelled()) {
                cancel = true;
                return;
            }
            if (progress.ultotal == 0) {
                update(stage, 0, "");
                return;
            }
            const auto percent = static_cast<int>(progress.ulnow * 100 / progress.ultotal);
            update(stage, percent,
                   get_transform_string(static_cast<int64_t>(progress.ulnow)) + "/" +
                       get_transform_string(static_cast<int64_t>(progress.ultotal)));
        } catch (...) {
            cancel = true;
        }
    };
}

int JobRun::wait_notification(ZVFProfile& profile, const boost::filesystem::path& file, unsigned& http_code,
                              std::string& http_body) const
{
    WasCancelledFn cancel = [this] { return cancelled_logged(spdlog::level::warn); };
    const int limit = m_manager.calc_get_notification_timeout(file.string());
    return m_manager.get_notification(&profile, http_code, http_body, cancel, limit);
}

bool JobRun::refused_as_the_process_ends() const noexcept
{
    if (process_end::may_start())
        return false;
    try {
        get_logger()->warn("{}not started, the process is ending", m_prefix);
    } catch (...) {
    }
    return true;
}

int JobRun::failed_by_exception(const char* what) noexcept
{
    try {
        get_logger()->error("{}exception={}", m_prefix, what);
    } catch (...) {
    }
    try {
        update(m_stage, m_code, what);
    } catch (...) {
        // The host's callback threw again: the event and the code still stand.
    }
    try {
        return fail_unreported(m_code, m_event_stage, std::string("exception=") + what);
    } catch (...) {
    }
    return m_code;
}

} // namespace jobs
} // namespace ZVF
