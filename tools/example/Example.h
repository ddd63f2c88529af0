#pragma once

// What every demonstration step of the example host shares: the loaded
// plug-in and its agent, the local peers, and what the host's callbacks have
// received. A step is one function in a file of its own (see Steps.h); it
// calls the plug-in's exports as a slicer would, prints each call with its
// result, waits for the callbacks it expects and says whether the plug-in
// did what it should.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "plugin_loader.h"

namespace zvf_test {
class MqttPeer;
}

namespace zvf_example {

using namespace std::chrono_literals;

class LocalWorld;

// One line of output. Callbacks print from the plug-in's threads, so lines
// are written whole.
void say(const std::string& line);
// A payload as it can be printed: control bytes escaped (a NUL as "\0"),
// long ones cut.
std::string printable(const std::string& text);

// Everything the host's callbacks have received so far.
struct Received {
    std::vector<std::pair<int, bool>> logins;
    std::vector<std::pair<int, int>> server_states;
    std::vector<std::string> printers_connected;
    std::vector<std::pair<std::string, std::string>> cloud_messages; // device id, payload
    std::vector<std::tuple<int, std::string, std::string>> lan_states;
    std::vector<std::pair<std::string, std::string>> lan_messages; // device id, payload
    std::vector<std::string> ssdp_records;
    std::vector<std::pair<unsigned, std::string>> http_errors;
    std::vector<std::string> camera_urls;
    std::vector<std::string> staff_picks;
};

// The host's side of the callbacks: each prints what it receives and
// records it; tasks for the main thread wait in a queue that the main
// thread runs while a step waits, as a slicer's event loop would.
class HostEvents {
public:
    // Gives the agent a callback of each kind; false when a setter refused.
    bool install(const zvf_tools::Plugin& plugin, void* agent);

    // Waits until pred holds for what was received, or the time passes;
    // meanwhile runs the main-thread tasks. No lock of ours is held while a
    // task runs, so a task may call back into the plug-in.
    bool wait(const std::function<bool(const Received&)>& pred, std::chrono::milliseconds timeout = 10s);
    Received received() const;
    // Drops the tasks that are still queued (after the agent is gone).
    void drop_tasks();

    // Applies change to what was received, under our lock, and wakes the
    // waits: for callbacks that a step hands the plug-in itself.
    template <typename Record>
    void record(Record&& change)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            change(m_received);
        }
        m_changed.notify_all();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Received m_received;
    std::deque<std::function<void()>> m_main_tasks;
};

struct Example {
    Example(const zvf_tools::Plugin& plugin, LocalWorld& world, HostEvents& host)
        : plugin(plugin), world(world), host(host)
    {
    }

    const zvf_tools::Plugin& plugin;
    LocalWorld& world;
    HostEvents& host;
    void* agent = nullptr; // set by the set-up step, cleared by the destroy step

    // What discovery reported for the printer, for the LAN connection.
    std::string printer_address;
    // The printer's camera URL as the cloud named it, for the camera stream.
    std::string camera_url;

    // Prints "  call -> result" and passes the result on.
    int shown(const std::string& call, int result) const;
    bool shown(const std::string& call, bool result) const;
    std::string shown(const std::string& call, const std::string& result) const;
    // Prints why a step failed; false.
    bool fail(const std::string& why) const;
    // Prints the requests the local cloud received since the last call;
    // with_queries adds each GET's query (never another method's: a
    // presigned upload's query is its signature).
    void show_cloud_requests(bool with_queries = false);

private:
    size_t m_cloud_requests_shown = 0;
};

// The printer, through one of its MQTT clients (cloud or LAN side),
// publishes a report until the host has received it in messages: printers
// report again and again, and the first report may cross the host's
// subscription. False when none arrives within 5 s.
bool printer_reports(Example& ex, zvf_test::MqttPeer& printer,
                     std::vector<std::pair<std::string, std::string>> Received::*messages,
                     const std::string& report = R"({"report":"status","state":"idle","nozzle_temp":24})");
// Waits for what the printer receives through that client and prints it;
// true when it is the command as the plug-in frames it (the text and one
// NUL byte).
bool printer_received(zvf_test::MqttPeer& printer, const std::string& command);

// A job's update callback that prints each report: the upload's progress
// (stage 1, "sent/total") only at every quarter, and no report that repeats
// the one before.
ZVF::OnUpdateStatusFn shown_updates();

// Writes a file of `size` bytes that stands in for a 3MF project; its path.
std::string write_project_file(const std::filesystem::path& path, size_t size);

// A stream URL as it can be printed: every query value but the region's
// shown as "***" (keys and passwords).
std::string masked_url(const std::string& url);

// Looks an export up in the example's plug-in.
#define EXPORT(name) ZVF_EXPORT(ex.plugin, name)

} // namespace zvf_example
