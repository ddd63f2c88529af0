// The tracking manager at work, against the local HTTPS cloud (key service,
// upload URLs, object storage) in this process:
// - resident memory with no key after 100,000 events, and past the cap;
// - CPU time of the tracking thread while idle, with a key and no events,
//   and with no user signed in;
// - latency from the 100th event to the PUT reaching storage;
// - time to store a batch and stored bytes per event, for 100, 1,000 and
//   10,000 events.
// Runs as root: the process trusts a test certificate authority in a
// private mount namespace.
//
//   bench_tracking_store [idle seconds (default 60)]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CloudServer.h"
#include "TempDir.h"
#include "TrackingCloud.h"
#include "TrustedCa.h"
#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"
#include "core/Logging.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

std::vector<int> tasks()
{
    std::vector<int> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ids.push_back(std::atoi(entry.path().filename().c_str()));
    return ids;
}

// Nanoseconds a thread of this process has run on a CPU.
double cpu_ns(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns;
}

// A content like the print jobs record.
json sample_content(int i)
{
    return {{"dev_id", "00M09A350100123"}, {"dev_ip", "192.168.1.20"}, {"bed_leveling", true},
            {"flow_cali", false},          {"timelapse", false},        {"use_ftu", true},
            {"dev_ota_ver", "01.02.03.04"}, {"result", "success"},      {"stage", "upload"},
            {"error_msg", ""},             {"job_id", i}};
}

std::string sign_in(const std::string& uid)
{
    return json{{"code", 200},
                {"data",
                 {{"token", "tok-" + uid},
                  {"expires_in", "7200"},
                  {"refresh_token", "ref-" + uid},
                  {"refresh_expires_in", "86400"},
                  {"user", {{"uid", uid}, {"account", "b@example.org"}, {"avatar", ""}, {"name", "B"}}}}}}
        .dump();
}

void record(ZVF::AccountManager& manager, int count)
{
    for (int i = 0; i < count; ++i) {
        json content = sample_content(i);
        manager.record_track("start_print", content);
    }
}

template <typename Pred>
bool wait_for(Pred pred, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// The tracking thread's id, found by its name.
int tracking_thread()
{
    for (int id : tasks()) {
        std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "zelvo-tracking")
            return id;
    }
    return 0;
}

// Starts tracking and measures its thread's CPU over `seconds`.
double idle_cpu_percent(ZVF::AccountManager& manager, int seconds)
{
    manager.track_enable(true);
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the key is fetched meanwhile
    const int tid = tracking_thread();
    if (tid == 0)
        return -1;
    const double ns0 = cpu_ns(tid);
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double ns = cpu_ns(tid) - ns0;
    const double wall = seconds_since(t0);
    manager.track_enable(false);
    return 100.0 * ns / (wall * 1e9);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    get_logger()->set_level(spdlog::level::warn);
    // The store holds the system's authorities too, as on a user's machine:
    // each request reads them all.
    const std::string error = zvf_test::trust_test_ca(true);
    if (!error.empty()) {
        std::fprintf(stderr, "cannot trust the test certificate authority: %s\n", error.c_str());
        return 1;
    }

    // Memory in a child of its own, so that neither heap colours the other figures.
    const pid_t child = fork();
    if (child == 0) {
        const long rss0 = rss_kib();
        ZVF::AccountManager manager;
        record(manager, 100000);
        const long rss1 = rss_kib();
        record(manager, 50000);
        const long rss2 = rss_kib();
        std::printf("resident memory, no key : +%.1f MiB after 100,000 events, +%.1f MiB after 150,000 "
                    "(%zu kept)\n",
                    (rss1 - rss0) / 1024.0, (rss2 - rss0) / 1024.0, manager.m_tracking->pending_events().size());
        std::fflush(stdout);
        _exit(0);
    }
    waitpid(child, nullptr, 0);

    zvf_test::CloudServer server(zvf_test::trusted_certs());
    zvf_test::TrackingCloud cloud(server);
    zvf_test::TempDir config;

    {
        ZVF::AccountManager manager;
        manager.set_config_dir(config.str());
        manager.set_host(server.base_url() + "/v1");
        const double no_user = idle_cpu_percent(manager, idle_seconds);
        manager.set_curr_user(sign_in("b1"));
        const double with_key = idle_cpu_percent(manager, idle_seconds);
        std::printf("idle tracking thread    : %.4f %% of a core with a key, %.4f %% with no user (%d s each)\n",
                    with_key, no_user, idle_seconds);
    }

    {
        ZVF::AccountManager manager;
        manager.set_config_dir(config.str());
        manager.set_host(server.base_url() + "/v1");
        manager.set_curr_user(sign_in("b2"));
        manager.track_enable(true);
        wait_for([&] { return manager.m_tracking->current_key().complete(); });
        std::vector<double> latencies;
        for (int round = 0; round < 10; ++round) {
            record(manager, 99);
            // A random phase against the tick.
            std::this_thread::sleep_for(std::chrono::milliseconds(37 * round));
            const size_t puts = cloud.puts();
            const auto t0 = Clock::now();
            record(manager, 1);
            if (!wait_for([&] { return cloud.puts() > puts; }))
                break;
            latencies.push_back(std::chrono::duration<double>(cloud.uploads().back().at - t0).count() * 1000);
        }
        manager.track_enable(false);
        if (!latencies.empty())
            std::printf("100th event to the PUT  : median %.0f ms, max %.0f ms (%zu rounds)\n", median(latencies),
                        *std::max_element(latencies.begin(), latencies.end()), latencies.size());
    }

    {
        ZVF::AccountManager manager;
        manager.set_config_dir(config.str());
        manager.set_host(server.base_url() + "/v1");
        manager.set_curr_user(sign_in("b3"));
        if (!manager.m_tracking->get_new_encrypt_key()) {
            std::fprintf(stderr, "no key\n");
            return 1;
        }
        for (int batch : {100, 1000, 10000}) {
            std::vector<double> times;
            double bytes = 0;
            for (int round = 0; round < 5; ++round) {
                record(manager, batch);
                // A new second, so that the name is free.
                std::this_thread::sleep_for(std::chrono::milliseconds(1001));
                const auto t0 = Clock::now();
                if (!manager.m_tracking->save_file(true, true, true)) {
                    std::fprintf(stderr, "store failed\n");
                    return 1;
                }
                times.push_back(seconds_since(t0) * 1000);
                const std::string path = manager.m_tracking->m_upload_files.back();
                bytes = static_cast<double>(std::filesystem::file_size(path));
                std::filesystem::remove(path);
            }
            std::printf("store %5d events      : %7.2f ms (%.1f us/event), %.1f bytes/event stored\n", batch,
                        median(times), median(times) * 1000 / batch, bytes / batch);
        }
    }
    return 0;
}
