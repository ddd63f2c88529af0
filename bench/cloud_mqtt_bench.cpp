// Reports through the cloud MQTT connection: 100,000 reports of 200 bytes at
// QoS 0 published on one printer's report topic of a local mosquitto; the
// rate at which they reach the host's message callback, side by side with a
// mosquitto_sub on the same broker in the same run, and the latency from
// publish to callback.
//
//   bench_cloud_mqtt [reports]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Mosquitto.h"
#include "MqttPeer.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "core/AccountManager.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

using Clock = std::chrono::steady_clock;

namespace {

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

std::string report(int64_t stamp)
{
    std::string payload = std::to_string(stamp) + " ";
    payload.resize(200, 'r');
    return payload;
}

} // namespace

int main(int argc, char** argv)
{
    const int reports = argc > 1 ? std::atoi(argv[1]) : 100000;
    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    zvf_test::Mosquitto::Options options;
    options.certs = &certs;
    options.users = {{"u_42", "TOKEN"}, {"peer", "peerpass"}};
    zvf_test::Mosquitto broker(dir.path(), options);
    const std::string uri = "ssl://localhost:" + std::to_string(broker.tls_port());

    std::atomic<int> received{0};
    std::vector<int64_t> latency_ns(static_cast<size_t>(reports), 0);
    std::atomic<int64_t> last_ns{0};

    zvf_test::TempDir config;
    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, config.str());
    zelvo_network_init_log(agent);
    zelvo_network_set_cert_file(agent, certs.dir.string(), "ca.crt");
    std::atomic<int> connected{0};
    std::atomic<int> subscribed{0};
    zelvo_network_set_on_server_connected_fn(agent, [&](int rc, int) { connected += rc == 0; });
    zelvo_network_set_on_printer_connected_fn(agent, [&](std::string) { ++subscribed; });
    zelvo_network_set_on_message_fn(agent, [&](std::string, std::string payload) {
        const int64_t arrived = now_ns();
        const int n = received++;
        if (n < reports)
            latency_ns[static_cast<size_t>(n)] = arrived - std::atoll(payload.c_str());
        last_ns = arrived;
    });
    const std::string sign_in = R"({"data":{"token":"TOKEN","expires_in":"3600","refresh_token":"R","refresh_expires_in":"7200","user":{"uid":"42","account":"a","avatar":"","name":"n"}}})";
    zelvo_network_change_user(agent, sign_in);
    {
        auto& am = *g_zelvo_network_agent->m_account_manager;
        std::lock_guard<std::mutex> lock(am.m_session_mutex);
        am.m_mqtt_url = uri;
    }
    zelvo_network_connect_server(agent);
    while (connected < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zelvo_network_set_user_selected_machine(agent, "DEV1");
    zelvo_network_start_subscribe(agent, "device");
    while (subscribed < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // The reference subscriber: mosquitto's own client, stopping after all reports.
    const std::string sub_out = (dir.path() / "sub.out").string();
    const pid_t sub = fork();
    if (sub == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const std::string count = std::to_string(reports);
        const std::string port = std::to_string(broker.tls_port());
        freopen(sub_out.c_str(), "w", stdout);
        execlp("mosquitto_sub", "mosquitto_sub", "-h", "localhost", "-p", port.c_str(), "--cafile",
               certs.ca_cert.c_str(), "-u", "peer", "-P", "peerpass", "-t", "device/DEV1/report", "-C", count.c_str(),
               "-W", "120", "-F", "%p", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    zvf_test::MqttPeer publisher(uri, "peer", "peerpass", certs.ca_cert.string());
    // Throughput: the reports as fast as the publisher can hand them over.
    const auto t0 = Clock::now();
    const int64_t start_ns = now_ns();
    for (int i = 0; i < reports; ++i)
        publisher.publish_nowait("device/DEV1/report", report(now_ns()), 0);
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (received < reports && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double ours_s = (last_ns.load() - start_ns) / 1e9;
    int status = 0;
    waitpid(sub, &status, 0);
    const double sub_s = std::chrono::duration<double>(Clock::now() - t0).count();
    const int got = received.load();
    std::printf("reports: %d sent, %d reached the host callback, mosquitto_sub %s\n", reports, got,
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "got all" : "did not get all");
    std::printf("host callback: %.0f reports/s; mosquitto_sub: %.0f reports/s; ratio %.2fx (goal >= 0.9x)\n",
                got / ours_s, reports / sub_s, (got / ours_s) / (reports / sub_s));

    // Latency at a pace the subscriber keeps up with: one report a millisecond.
    const int paced = 2000;
    received = 0;
    for (int i = 0; i < paced; ++i) {
        publisher.publish_nowait("device/DEV1/report", report(now_ns()), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    deadline = Clock::now() + std::chrono::seconds(10);
    while (received < paced && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<int64_t> lat(latency_ns.begin(), latency_ns.begin() + std::min(received.load(), paced));
    std::sort(lat.begin(), lat.end());
    std::printf("paced %d reports, %d arrived; latency publish->callback: p50 %.1f us, p99 %.1f us\n", paced,
                received.load(), lat.empty() ? 0.0 : lat[lat.size() / 2] / 1e3,
                lat.empty() ? 0.0 : lat[lat.size() * 99 / 100] / 1e3);
    zelvo_network_destroy_agent(agent);
    return 0;
}
