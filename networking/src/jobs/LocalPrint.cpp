// The LAN print: the job file goes to the printer's storage by FTP (over
// TLS when the host asks), then one print command goes out on the printer's
// MQTT connection. No cloud, no tracking event.

#include <optional>

#include <boost/format.hpp>
#include <nlohmann/json.hpp>

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/Http.h"
#include "core/Logging.h"
#include "jobs/LanJobSteps.h"

namespace ZVF {

using json = nlohmann::json;

namespace {

constexpr int kFileTooLarge = -4010;
constexpr int kUploadFailed = -4020;
constexpr int kNotSent = -4030;

// The command's "url": where the printer finds the file, for the origins
// that name one.
std::optional<std::string> printer_file_url(const PrintParams& params, const std::string& file_name)
{
    if (params.file_origin == "from_normal") {
        if (params.printer_file_folder.empty())
            return "file:///mnt/sdcard/" + file_name;
        return "file:///" + params.printer_file_folder + file_name;
    }
    if (params.file_origin == "from_sdcard_view")
        return "file:///" + params.printer_file_path;
    return std::nullopt;
}

json print_command(const PrintParams& params, const std::string& file_name, const std::string& md5, uint32_t sequence)
{
    json ftu_mapping = json::array();
    if (!params.ftu_mapping.empty()) {
        json parsed = json::parse(params.ftu_mapping, nullptr, false);
        if (!parsed.is_discarded())
            ftu_mapping = std::move(parsed);
    }
    json print = {{"command", "project_file"},
                  {"sequence_id", std::to_string(sequence)},
                  {"param", (boost::format("Metadata/plate_%1%.gcode") % params.plate_index).str()},
                  {"project_id", "0"},
                  {"profile_id", "0"},
                  {"task_id", "0"},
                  {"subtask_id", "0"},
                  {"subtask_name", params.project_name},
                  {"file", file_name},
                  {"md5", md5},
                  {"timelapse", params.timelapse},
                  {"bed_type", params.bed_type.empty() ? std::string("auto") : params.bed_type},
                  {"bed_leveling", params.bed_leveling},
                  {"flow_cali", params.flow_cali},
                  {"vibration_cali", params.vibration_cali},
                  {"layer_inspect", params.layer_inspect},
                  {"ftu_mapping", std::move(ftu_mapping)},
                  {"use_ftu", params.use_ftu}};
    if (const auto url = printer_file_url(params, file_name))
        print["url"] = *url;
    return json{{"print", std::move(print)}};
}

int run_local_print(AccountManager& am, jobs::JobRun& run, const PrintParams& params)
{
    run.at(1, kFileTooLarge, "");
    run.update(1, 0, "");
    get_logger()->info("print_job: local_print_job, start local print");

    // Only a file that is there is measured; a missing one is the upload's to report.
    if (jobs::is_job_file(params.gcode_3mf_path)) {
        size_t size = 0;
        if (!Http::check_file_size(params.gcode_3mf_path, size)) {
            get_logger()->error("print_job: local_print_job, file over size");
            run.update(1, kFileTooLarge, "The size of the uploaded file cannot exceed 1 GB.");
            return kFileTooLarge;
        }
    }

    const std::string file_name = jobs::printer_file_name(
        (boost::format("%1%.gcode.3mf") % am.get_taskname_from_projectname(params.project_name, params.plate_index))
            .str());
    const bool from_normal = params.file_origin == "from_normal";
    std::string md5 = "from_sd_card";
    if (from_normal) {
        run.at(1, kUploadFailed, "");
        const jobs::FtpUpload upload =
            jobs::ftp_upload_step(am, run, params, file_name, kUploadFailed, "print_job: ");
        // A cancel stays a cancel even if the host's query says otherwise
        // now: the printer holds at most part of the file.
        if (upload.aborted || run.cancelled()) {
            get_logger()->warn("print_job: canceled by user");
            return -18;
        }
        if (upload.result < 0) {
            run.update(1, kUploadFailed, upload.failure_text());
            get_logger()->error("print_job: uploading failed");
            return kUploadFailed;
        }
        if (!zvf_calc_md5(params.gcode_3mf_path, md5)) {
            get_logger()->error("print_job: uploading failed");
            run.update(1, kUploadFailed, format_ftp_result("", "the uploaded file can no longer be read"));
            return kUploadFailed;
        }
        get_logger()->info("print_job: upload_3mf(withgcode) md5 = {}", md5);
    }

    run.at(3, kNotSent, "");
    run.update(2, 0, "");
    const json command = print_command(params, file_name, md5, AccountManager::m_sequence_id.fetch_add(1));
    const std::string payload = command.dump(-1, ' ', false, json::error_handler_t::replace);
    get_logger()->info("print_job: json = {}", payload);
    // QoS 1 and the bytes of the JSON text alone; the printer's answer is not awaited.
    const int published = am.local_publish(params.dev_id, payload, 1, [](const std::string& error) {
        get_logger()->info("print_job: local_cli publish, exception={}", error);
    });
    if (published != 0) {
        run.update(3, kNotSent, "send msg failed");
        get_logger()->error("print_job: local send failed");
        return kNotSent;
    }

    run.at(5, 0, "");
    if (!run.countdown(5))
        return -18;
    get_logger()->info("print_job: sending finished");
    return 0;
}

} // namespace

int AccountManager::start_local_print(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel)
{
    jobs::JobRun run(*this, "print_job: ", "", std::move(update), std::move(cancel));
    return run.guard([&] { return run_local_print(*this, run, params); });
}

} // namespace ZVF
