/*
 * Starts a cloud print of plate 1 and checks the exact HTTP requests it causes. Two project files
 * are written locally, and the request count is noted before the call. Only the requests after
 * that point are compared with eight expected method-and-path pairs, one of which matches any
 * object upload by its directory prefix. Last, the MD5 named in the project PATCH must equal,
 * ignoring case, the MD5 the cloud recorded for the uploaded plate.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

namespace cloud_print_detail {

std::string lower(std::string text)
{
    // Taking unsigned char keeps tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace cloud_print_detail

bool cloud_print(Example& ex)
{
    using namespace cloud_print_detail;
    using zvf_test::PrintCloud;
    zvf_test::PrintCloud& print = ex.world.print_cloud();
    const std::filesystem::path files = ex.world.dir() / "print";
    std::filesystem::create_directories(files);

    ZVF::PrintParams params;
    params.dev_id = LocalWorld::kPrinterId;
    params.project_name = "Workshop bracket";
    params.profile_name = "0.2mm Standard";
    params.plate_index = 1;
    // 64 << 10 is 65536 bytes; 2 << 20 on the next line is 2097152.
    params.config_3mf_path = write_project_file(files / "config.3mf", 64 << 10);
    params.gcode_3mf_path = write_project_file(files / "plate_1.gcode.3mf", 2 << 20);
    say("  The project's settings (config.3mf, 64 KiB) and its sliced plate 1 (plate_1.gcode.3mf, 2 MiB) go to");
    say("  the cloud's object storage; then the cloud is asked to print plate 1 on the printer.");
    // Earlier requests are printed first, so the count taken next marks where this print's own
    // requests begin.
    ex.show_cloud_requests();
    const size_t before = ex.world.cloud().requests().size();

    const int rc =
        ex.shown("zelvo_network_start_print({\"" + params.project_name + "\", plate 1, " + params.dev_id +
                     "}, update, cancel)",
                 EXPORT(zelvo_network_start_print)(ex.agent, params, shown_updates(), [] { return false; }));
    ex.show_cloud_requests();
    if (rc != 0)
        return ex.fail("the print job failed");

    std::vector<zvf_test::RecordedRequest> requests = ex.world.cloud().requests();
    // Drops the requests made before the print; for example, with 12 earlier requests, index 12
    // becomes the first.
    requests.erase(requests.begin(), requests.begin() + static_cast<std::ptrdiff_t>(before));
    std::vector<std::string> sequence;
    for (const auto& request : requests)
        sequence.push_back(request.method + " " + request.path);
    const std::vector<std::string> expected = {"POST " + std::string(PrintCloud::kProjectPath),
                                               "PUT " + std::string(PrintCloud::kConfigObjectPath),
                                               "PUT " + std::string(PrintCloud::kNotificationPath),
                                               "GET " + std::string(PrintCloud::kNotificationPath),
                                               "GET " + std::string(PrintCloud::kUploadPath),
                                               "PUT <object>",
                                               "PATCH " + print.patch_path(),
                                               "POST " + std::string(PrintCloud::kTaskPath)};
    if (sequence.size() != expected.size())
        return ex.fail("the cloud received " + std::to_string(sequence.size()) + " requests, not 8");
    for (size_t i = 0; i < expected.size(); ++i) {
        // The "PUT <object>" entry is a placeholder that matches any PUT whose path starts with
        // kObjectDir.
        const bool object = expected[i] == "PUT <object>" &&
                            sequence[i].rfind("PUT " + std::string(PrintCloud::kObjectDir), 0) == 0;
        if (!object && sequence[i] != expected[i])
            return ex.fail("request " + std::to_string(i + 1) + " was " + sequence[i] + ", not " + expected[i]);
    }
    // The cloud is told the digest of the plate it stores.
    const nlohmann::json patch = nlohmann::json::parse(requests[6].body, nullptr, false);
    std::string told;
    if (patch.is_object() && patch.contains("profile_print_3mf") && patch["profile_print_3mf"].is_array() &&
        !patch["profile_print_3mf"].empty() && patch["profile_print_3mf"][0].is_object())
        told = patch["profile_print_3mf"][0].value("md5", "");
    say("  the stored plate's MD5 is " + requests[5].body_md5 + "; the project update names " + lower(told));
    // An empty told never equals a non-empty digest, so a PATCH without an MD5 fails here.
    if (lower(told) != requests[5].body_md5)
        return ex.fail("the project update names another MD5 than the stored plate's");
    return true;
}

} // namespace zvf_example
