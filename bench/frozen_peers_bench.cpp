// What frozen MQTT peers make the plug-in hold, as a host meets them: signed
// in, the cloud and a LAN printer up, the log above info (every command's
// line would hold it whole). Printers B, C and D are each connected (a
// switch away from the one before), frozen (SIGSTOP of their broker) and
// sent 400 commands of 1 MiB at QoS 1; then the cloud broker is frozen and
// sent 400 messages of 1 MiB. Memory is the live heap (mallinfo2 after
// malloc_trim(0)) over the figure with everything up, before any freeze.
// Each ending runs in a process of its own:
//   thawed   every peer thawed, then the agent destroyed; 2 s later;
//   B frozen the same, printer B (switched away from) still frozen at the
//            destroy; 2 s later;
//   frozen   the agent destroyed with every peer still frozen (the connected
//            printer D and the cloud among them); 2 s and 20 s later.
// Lower is better; goals: at most 100 MB per frozen link still connected,
// and 16 MB once thawed and destroyed.
//
//   bench_mqtt_frozen_peers [ending: thawed | bfrozen | frozen; default all three]

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LiveHeap.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "core/AccountManager.h"
#include "core/Logging.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kMessages = 400;
constexpr double kMB = 1e6;

std::string command(int n)
{
    return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(size_t(1) << 20, 'x') + "\"}";
}

double over(size_t baseline)
{
    return (static_cast<double>(zvf_test::live_heap_bytes()) - static_cast<double>(baseline)) / kMB;
}

template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

int run(const std::string& ending)
{
    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    zvf_test::Mosquitto::Options cloud_options;
    cloud_options.certs = &certs;
    cloud_options.users = {{"u_42", "TOKEN"}};
    cloud_options.quiet = true;
    std::filesystem::create_directories(dir.path() / "cloud");
    zvf_test::Mosquitto cloud(dir.path() / "cloud", cloud_options);
    zvf_test::Mosquitto::Options printer_options;
    printer_options.plain_listener = true;
    printer_options.quiet = true;
    std::vector<std::unique_ptr<zvf_test::Mosquitto>> printers;
    for (const char* name : {"B", "C", "D"}) {
        std::filesystem::create_directories(dir.path() / name);
        printers.push_back(std::make_unique<zvf_test::Mosquitto>(dir.path() / name, printer_options));
    }

    zvf_test::TempDir config;
    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, config.str());
    zelvo_network_init_log(agent);
    zelvo_network_set_cert_file(agent, certs.dir.string(), "ca.crt");
    std::atomic<int> cloud_up{0};
    std::atomic<int> lan_up{0};
    zelvo_network_set_on_server_connected_fn(agent, [&](int rc, int) { cloud_up += rc == 0; });
    zelvo_network_set_on_local_connect_fn(agent, [&](int state, std::string, std::string) { lan_up += state == 0; });
    zelvo_network_change_user(
        agent,
        R"({"data":{"token":"TOKEN","expires_in":"3600","refresh_token":"R","refresh_expires_in":"7200","user":{"uid":"42","account":"a","avatar":"","name":"n"}}})");
    {
        auto& am = *g_zelvo_network_agent->m_account_manager;
        std::lock_guard<std::mutex> lock(am.m_session_mutex);
        am.m_mqtt_url = "ssl://localhost:" + std::to_string(cloud.tls_port());
    }
    zelvo_network_connect_server(agent);
    const auto printer_address = [&](size_t i) { return "127.0.0.1:" + std::to_string(printers[i]->plain_port()); };
    zelvo_network_connect_printer(agent, "B", printer_address(0), "", "", false);
    if (!wait_until([&] { return cloud_up >= 1 && lan_up >= 1; }, 20s)) {
        std::printf("the cloud or printer B did not connect\n");
        return 1;
    }
    set_logging_level(spdlog::level::warn);
    std::this_thread::sleep_for(500ms);
    const size_t baseline = zvf_test::live_heap_bytes();

    std::printf("%s: ", ending.c_str());
    const char* names[] = {"B", "C", "D"};
    for (size_t i = 0; i < printers.size(); ++i) {
        if (i > 0) {
            // A switch: the printer before is still frozen.
            const int up = lan_up;
            const auto start = Clock::now();
            zelvo_network_connect_printer(agent, names[i], printer_address(i), "", "", false);
            const double took = std::chrono::duration<double>(Clock::now() - start).count();
            if (!wait_until([&] { return lan_up > up; }, 20s)) {
                std::printf("printer %s did not connect\n", names[i]);
                return 1;
            }
            std::printf("switch to %s %.1f s; ", names[i], took);
        }
        printers[i]->freeze();
        int accepted = 0;
        for (int n = 0; n < kMessages; ++n)
            accepted += zelvo_network_send_message_to_printer(agent, names[i], command(n), 1) == 0;
        std::this_thread::sleep_for(1s); // the link's thread hands over what it took
        std::printf("%s frozen: %d accepted, +%.0f MB; ", names[i], accepted, over(baseline));
    }
    cloud.freeze();
    for (int n = 0; n < kMessages; ++n)
        zelvo_network_send_message(agent, "D", command(n), 1);
    // The refusal line comes at most once a second, with the refusals since
    // the one before: one more refusal past that second tells the rest.
    std::this_thread::sleep_for(1100ms);
    zelvo_network_send_message(agent, "D", command(kMessages), 1);
    std::printf("cloud frozen: +%.0f MB; ", over(baseline));

    if (ending != "frozen") {
        cloud.thaw();
        for (size_t i = 0; i < printers.size(); ++i) {
            if (!(ending == "bfrozen" && i == 0))
                printers[i]->thaw();
        }
    }
    const auto start = Clock::now();
    zelvo_network_destroy_agent(agent);
    std::printf("destroy %.1f s; ", std::chrono::duration<double>(Clock::now() - start).count());
    std::this_thread::sleep_for(2s);
    std::printf("2 s after: +%.1f MB", over(baseline));
    if (ending == "frozen") {
        std::this_thread::sleep_for(18s);
        std::printf("; 20 s after: +%.1f MB", over(baseline));
    }

    // The cloud messages taken: those not refused, as the refusal lines count them.
    const std::string log = zvf_test::read_file(zvf_test::only_log_file(config.path()));
    const std::regex line(R"(cloud MQTT: \d+ messages \(\d+ bytes\) wait to be sent, (\d+) more refused)");
    long refused = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it)
        refused += std::stol((*it)[1]);
    std::printf("; cloud accepted %ld\n", kMessages + 1 - refused);
    std::fflush(stdout);
    for (auto& printer : printers)
        printer->thaw();
    cloud.thaw();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::string(argv[1]) == "--ending")
        return run(argv[2]);
    std::vector<std::string> endings = {"thawed", "bfrozen", "frozen"};
    if (argc > 1)
        endings = {argv[1]};
    int failed = 0;
    for (const std::string& ending : endings) {
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", argv[0], "--ending", ending.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return failed == 0 ? 0 : 1;
}
