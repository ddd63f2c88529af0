/*
 * Queues a hundred host events while tracking is off, turns tracking on, and waits until the
 * tracking cloud has received a put and the config folder's "track" is empty; then it turns
 * tracking off. It then checks the upload. There must be exactly one, with status 200, and it must
 * decrypt to a zip with one deflated entry named after the upload. That entry's lines must be JSON
 * events that hold the host's hundred in order among the plug-in's own, and the folder must be
 * left empty.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool track_usage(Example& ex)
{
    using zvf_test::TrackingCloud;
    TrackingCloud& tracking = ex.world.tracking_cloud();
    const std::filesystem::path folder = ex.world.config_dir() / "track";
    ex.show_cloud_requests();

    say("  The plug-in keeps events while tracking is off: its own of the steps before, and the host's hundred.");
    say("  Once on, it fetches the user's key, stores the pending events as one file, zipped and encrypted, in");
    say("  the config folder's \"track\", and uploads that file to the cloud's storage.");
    // ORs every return code, so any nonzero one leaves refused nonzero and fails the step.
    int refused = 0;
    for (int i = 0; i < 100; ++i)
        refused |= EXPORT(zelvo_network_track_event)(ex.agent, "example_event", "{\"i\":" + std::to_string(i) + "}");
    say("  zelvo_network_track_event(\"example_event\", {\"i\":0}) ... ({\"i\":99}) -> " + std::to_string(refused));
    ex.shown("zelvo_network_track_enable(true)", EXPORT(zelvo_network_track_enable)(ex.agent, true));
    // Done once storage took the file and the plug-in removed its copy; the
    // host's main thread goes on meanwhile.
    const auto folder_empty = [&folder] {
        std::error_code ec;
        // An error, such as a missing folder, counts as not empty.
        return std::filesystem::is_empty(folder, ec) && !ec;
    };
    const auto never = [](const Received&) { return false; };
    // At most 200 rounds of a 50 ms wait whose predicate never holds, so the loop gives up after
    // about ten seconds and the checks below report what arrived.
    for (int i = 0; i < 200 && (tracking.puts() == 0 || !folder_empty()); ++i)
        ex.host.wait(never, 50ms);
    ex.shown("zelvo_network_track_enable(false)", EXPORT(zelvo_network_track_enable)(ex.agent, false));

    ex.show_cloud_requests(true);

    const std::vector<TrackingCloud::Upload> uploads = tracking.uploads();
    if (refused != 0 || uploads.size() != 1 || uploads[0].status != 200)
        return ex.fail("storage did not take one file of events");
    const TrackingCloud::Upload& upload = uploads[0];
    const std::string zip = tracking.decrypt(upload.body);
    const TrackingCloud::Archive archive = TrackingCloud::open_archive(zip);
    say("  storage holds " + upload.name + ": " + std::to_string(upload.body.size()) + " bytes, " +
        (zip.empty() ? "not decrypted with the user's key" : "a zip archive once decrypted with the user's key") +
        (archive.ok ? "" : " (" + archive.error + ")"));
    // rfind gives npos when the name lacks ".zip.enc", and substr then keeps the whole name;
    // "abc.zip.enc" gives base "abc", so the entry must be "abc.json".
    const std::string base = upload.name.substr(0, upload.name.rfind(".zip.enc"));
    // In the zip format, compress_type 8 is deflate.
    if (!archive.ok || archive.entries.size() != 1 || archive.entries[0].name != base + ".json" ||
        archive.entries[0].compress_type != 8)
        return ex.fail("the file is not one deflated entry \"" + base + ".json\"");
    // The host's events in the order it recorded them, among the plug-in's own.
    std::vector<int> numbers;
    std::vector<std::string> own;
    const std::vector<std::string> lines = TrackingCloud::lines(archive.entries[0].text);
    for (const std::string& line : lines) {
        // With allow_exceptions false, a line that is not JSON yields a discarded value, which is
        // no object, so it fails the step instead of throwing.
        const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
        if (!event.is_object() || !event.contains("evt") || !event["evt"].is_string())
            return ex.fail("a line is no event: " + printable(line));
        const std::string name = event["evt"].get<std::string>();
        // A host event without an object "content" adds no number, and a missing "i" adds -1;
        // either way the comparison with expected fails.
        if (name != "example_event")
            own.push_back(name);
        else if (event.contains("content") && event["content"].is_object())
            numbers.push_back(event["content"].value("i", -1));
    }
    std::string own_names;
    for (const std::string& name : own)
        own_names += (own_names.empty() ? "" : ", ") + name;
    say("  its entry " + archive.entries[0].name + " holds " + std::to_string(lines.size()) + " events: " +
        std::to_string(numbers.size()) + " \"example_event\" and the plug-in's own (" + own_names + ")");
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i)
        expected[static_cast<size_t>(i)] = i;
    // The order matters as well as the count: expected is 0 to 99 in sequence.
    if (numbers != expected)
        return ex.fail("the file does not hold the host's hundred events in order");
    if (!folder_empty())
        return ex.fail("the uploaded file is still in " + folder.string());
    say("  the folder " + folder.string() + " is empty again");
    return true;
}

} // namespace zvf_example
