// Preset sync on loopback: zelvo_network_get_setting_list against the same
// requests (the list and one detail per preset) made by one curl process with
// keep-alive and by one curl process per request.
//
//   bench_presets [presets] [rounds]
//
// Our CPU is the calling thread's (every request runs there); curl's is that
// of its processes. The local cloud server runs in this process for all three.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "ContentPeers.h"
#include "TempDir.h"
#include "core/AccountManager.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

// Passed to posix_spawnp so each curl child gets this process's environment, which includes the
// PATH that curl is looked up in.
extern char** environ;

namespace {

// One round's cost for one method. wall comes from the monotonic clock. cpu comes from the calling
// thread's CPU clock for get_setting_list, and from the reaped children's usage for curl.
struct Cost {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// Turns one clock reading into milliseconds: 2 s and 500000 ns give 2000.5 ms. Only the difference
// of two readings of the same clock is used.
double now_ms(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Sums user and system time of every child that has been waited for. The total only grows, so a
// round's curl CPU is the reading after minus the reading before.
double children_cpu_ms()
{
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Runs curl with the arguments, its output discarded; false when it failed.
bool run_curl(const std::vector<std::string>& args)
{
    // The pointers point into the strings of args, so args must outlive the spawn. posix_spawnp
    // needs the array to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's stdout (fd 1) to /dev/null so response bodies are dropped; stderr still
    // reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A non-zero rc means the spawn itself failed, for example when curl is not found on PATH.
    if (rc != 0)
        return false;
    int status = 0;
    // Reaping the child here is also what adds its CPU to RUSAGE_CHILDREN for children_cpu_ms.
    waitpid(pid, &status, 0);
    // A curl that exits non-zero, or is killed by a signal, gives false. With -f, an HTTP error
    // status makes curl exit non-zero.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sorts by wall time only and returns that round's whole Cost, so cpu belongs to the median-wall
// round rather than being a median itself. With 4 rounds it picks index 2, the upper of the two
// middle rounds.
Cost median(std::vector<Cost> costs)
{
    std::sort(costs.begin(), costs.end(), [](const Cost& a, const Cost& b) { return a.wall_ms < b.wall_ms; });
    return costs[costs.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const size_t presets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // A non-numeric argument parses to 0 and fails here, and so does a preset count above 100.
    if (presets == 0 || presets > 100 || rounds <= 0) {
        std::fprintf(stderr, "usage: bench_presets [presets 1-100] [rounds]\n");
        return 2;
    }

    zvf_test::TempDir dir;
    zvf_test::CloudServer cloud;
    const auto list = zvf_test::numbered_presets(presets);
    zvf_test::serve_presets(cloud, list);

    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, dir.str());
    zelvo_network_init_log(agent);
    zelvo_network_set_country_code(agent, "US");
    // Points the account manager at the in-process server under /v1, the same prefix used to build
    // the curl URLs below.
    g_zelvo_network_agent->m_account_manager->set_host(cloud.base_url() + "/v1");
    // The sign-in's token A1 matches the Bearer header that curl sends, so both sides authenticate
    // the same way.
    const nlohmann::json sign_in = {
        {"code", 200},
        {"data",
         {{"token", "A1"},
          {"expires_in", "3600"},
          {"refresh_token", "R1"},
          {"refresh_expires_in", "7200"},
          {"user", {{"uid", "42"}, {"account", "ann@example.org"}, {"avatar", ""}, {"name", "Ann"}}}}}};
    zelvo_network_change_user(agent, sign_in.dump());

    const std::string base = cloud.base_url() + "/v1/iot-service/api/slicer/setting";
    // The list request plus one detail URL per preset, so requests is presets + 1: 100 presets
    // give 101 requests.
    std::vector<std::string> urls = {base + "?version=01.07.01.04"};
    for (const auto& preset : list)
        urls.push_back(base + "/" + preset.setting_id);
    const std::vector<std::string> headers = {"-H", "accept: application/json", "-H", "Authorization: Bearer A1"};
    const size_t requests = urls.size();

    std::vector<Cost> ours, keep_alive, one_each;
    for (int round = 0; round < rounds; ++round) {
        double wall = now_ms(CLOCK_MONOTONIC);
        // The thread CPU clock counts only this thread, which is where every request of
        // get_setting_list runs.
        double cpu = now_ms(CLOCK_THREAD_CPUTIME_ID);
        if (zelvo_network_get_setting_list(agent, "01.07.01.04", nullptr, nullptr) != 0) {
            std::fprintf(stderr, "get_setting_list failed\n");
            return 1;
        }
        ours.push_back({now_ms(CLOCK_MONOTONIC) - wall, now_ms(CLOCK_THREAD_CPUTIME_ID) - cpu});

        // Putting every URL on one curl command line lets a single process reuse its connection.
        std::vector<std::string> args = {"curl", "-s", "-f"};
        args.insert(args.end(), headers.begin(), headers.end());
        args.insert(args.end(), urls.begin(), urls.end());
        wall = now_ms(CLOCK_MONOTONIC);
        cpu = children_cpu_ms();
        if (!run_curl(args)) {
            std::fprintf(stderr, "curl failed (is it installed?)\n");
            return 1;
        }
        keep_alive.push_back({now_ms(CLOCK_MONOTONIC) - wall, children_cpu_ms() - cpu});

        wall = now_ms(CLOCK_MONOTONIC);
        cpu = children_cpu_ms();
        for (const std::string& url : urls) {
            std::vector<std::string> single = {"curl", "-s", "-f"};
            single.insert(single.end(), headers.begin(), headers.end());
            single.push_back(url);
            // The result is ignored, so a failed request still counts toward the round's time.
            run_curl(single);
        }
        one_each.push_back({now_ms(CLOCK_MONOTONIC) - wall, children_cpu_ms() - cpu});
    }
    zelvo_network_destroy_agent(agent);

    const Cost a = median(ours), b = median(keep_alive), c = median(one_each);
    std::printf("preset sync of %zu presets (%zu requests), median of %d rounds:\n", presets, requests, rounds);
    std::printf("  get_setting_list            wall %8.1f ms  cpu %7.1f ms  %.3f ms/request\n", a.wall_ms, a.cpu_ms,
                a.wall_ms / requests);
    std::printf("  one curl, keep-alive        wall %8.1f ms  cpu %7.1f ms  %.3f ms/request\n", b.wall_ms, b.cpu_ms,
                b.wall_ms / requests);
    std::printf("  one curl per request        wall %8.1f ms  cpu %7.1f ms  %.3f ms/request\n", c.wall_ms, c.cpu_ms,
                c.wall_ms / requests);
    // curl's start-up, taken as the cost of one process of the last row.
    const double start_up = c.wall_ms / requests;
    // Example: 505 ms for 101 separate processes gives a 5 ms start-up; a 150 ms keep-alive run
    // then gives (150 - 5) / 101, about 1.436 ms per request.
    std::printf("  curl keep-alive less one start-up (%.1f ms): %.3f ms/request\n", start_up,
                (b.wall_ms - start_up) / requests);
    // A positive figure means get_setting_list takes longer per request than that curl baseline.
    std::printf("  overhead per request: %+.3f ms against keep-alive without start-up, %+.3f ms against a process "
                "each\n",
                a.wall_ms / requests - (b.wall_ms - start_up) / requests, (a.wall_ms - c.wall_ms) / requests);
    return 0;
}
