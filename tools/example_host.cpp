// A stand-in for the slicer that shows a newcomer what the plug-in does. It
// starts a local cloud and a local printer (see example/LocalWorld.h), loads
// libzelvo_networking.so with dlopen as a slicer does, and runs one step per
// capability, printing every call with its result and every callback the
// plug-in makes. It ends with the agent destroyed and every peer stopped;
// the exit status is 0 when every step did what it shows.
//
// It needs root: the peers live in network, mount and IPC namespaces of its own.
//
//   example_host [path of libzelvo_networking.so, default: beside the program]

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>

#include "example/Example.h"
#include "example/LocalWorld.h"
#include "example/Steps.h"
#include "plugin_loader.h"

namespace fs = std::filesystem;
using namespace zvf_example;

namespace {

// One line per capability, in the order a user meets them.
const Step kSteps[] = {
    {"Set up the plug-in", set_up},
    {"Sign in", sign_in},
    {"Connect to the cloud broker", connect_cloud},
    {"Receive a printer's report through the cloud", receive_cloud_report},
    {"Send the printer a command through the cloud", send_cloud_command},
    {"Discover the printer on the local network", discover_printer},
    {"Connect to the printer over the local network", use_lan_printer},
    {"Print a plate on the printer over the local network", lan_print},
    {"Bind the printer to the user", bind_printer},
    // Print jobs, cloud content, and the printer's camera and tunnel through the stream source.
    {"Print a project through the cloud", cloud_print},
    {"Sync the user's presets with the cloud", sync_presets},
    {"Read the user's messages, print information and test report", read_messages},
    // Job queries, model sharing and usage tracking.
    {"Task and project queries", query_tasks},
    {"Rate a printed model and publish a project", share_model},
    {"Usage tracking", track_usage},
    {"Ask the cloud for the printer's camera URL", ask_camera_url},
    {"Watch the printer's camera over P2P", watch_p2p_camera},
    {"Take the printer's reports through the message tunnel", use_tunnel},
    {"Play the placeholder picture", play_placeholder},
    {"Watch a printer's camera on the local network", watch_lan_camera},
    {"Watch an RTSP camera", watch_rtsp_camera},
    {"Switch a camera's stream from another process", switch_camera},
    {"Sign out", sign_out},
    {"Destroy the agent", destroy},
};

} // namespace

int main(int argc, char** argv)
{
    // Before any thread starts: a namespace change covers only the calling thread.
    const std::string refused = LocalWorld::enter_namespaces();
    if (!refused.empty()) {
        std::cerr << "example host: " << refused << "\n";
        return 1;
    }
    const std::string plugin_path =
        argc > 1 ? argv[1] : (fs::canonical("/proc/self/exe").parent_path() / "libzelvo_networking.so").string();
    constexpr size_t total = sizeof(kSteps) / sizeof(kSteps[0]);
    size_t done = 0;
    try {
        // Destroyed in reverse: the host's queue holds tasks made by the
        // plug-in, so it goes before the plug-in is unloaded.
        zvf_tools::Plugin plugin(plugin_path);
        LocalWorld world;
        HostEvents host;
        Example ex{plugin, world, host};
        say("Loaded " + plugin_path);
        say("Started a local cloud (https://" + std::string(LocalWorld::kApiHost) + ", ssl://" +
            LocalWorld::kBrokerHost + ":8883) and a printer \"" + LocalWorld::kPrinterId + "\"");
        for (const Step& step : kSteps) {
            say("");
            say("[" + std::to_string(done + 1) + "/" + std::to_string(total) + "] " + step.title);
            const auto start = std::chrono::steady_clock::now();
            if (!step.run(ex))
                break;
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            say("  done in " + std::to_string(took.count()).substr(0, 4) + " s");
            ++done;
        }
        if (ex.agent) {
            ZVF_EXPORT(plugin, zelvo_network_destroy_agent)(ex.agent);
            host.drop_tasks();
        }
    } catch (const std::exception& e) {
        std::cerr << "example host: " << e.what() << "\n";
        return 1;
    }
    say("");
    if (done != total) {
        say("example host: step " + std::to_string(done + 1) + " of " + std::to_string(total) + " failed");
        return 1;
    }
    say("example host: all " + std::to_string(total) + " steps done; every peer stopped");
    return 0;
}
