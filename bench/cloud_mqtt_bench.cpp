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
    const int reports = argc > 1 ? std::atoi(argv[1]) : 100000; // per offered rate, at most
    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    zvf_test::Mosquitto::Options options;
    options.certs = &certs;
    options.users = {{"u_42", "TOKEN"}, {"peer", "peerpass"}};
    options.quiet = true; // logging every report would slow the broker down
    zvf_test::Mosquitto broker(dir.path(), options);
    const std::string uri = "ssl://localhost:" + std::to_string(broker.tls_port());

    std::atomic<int> received{0};
    std::vector<int64_t> latency_ns(static_cast<size_t>(reports), 0);
    std::atomic<int64_t> last_ns{0};
    std::atomic<int64_t> first_ns{0};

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
        int64_t none = 0;
        first_ns.compare_exchange_strong(none, arrived);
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

    zvf_test::MqttPeer publisher(uri, "peer", "peerpass", certs.ca_cert.string());
    const auto publish = [&](const std::string& payload) {
        // The publisher's own queue is bounded: wait for room when it is full.
        for (;;) {
            try {
                publisher.publish_nowait("device/DEV1/report", payload, 0);
                return;
            } catch (const mqtt::exception&) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    };

    // Offered rates: both subscribers get the same reports at the same pace;
    // the reference is mosquitto's own client on the same broker.
    std::printf("%10s %12s %12s %14s %14s\n", "offered/s", "host got", "sub got", "host recv/s", "sub recv/s");
    for (const int rate : {2000, 5000, 10000, 20000, 50000}) {
        const int count = std::min(reports, rate * 4);
        const std::string sub_out = (dir.path() / ("sub." + std::to_string(rate))).string();
        std::fflush(stdout);
        const pid_t sub = fork();
        if (sub == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string n = std::to_string(count);
            const std::string port = std::to_string(broker.tls_port());
            if (!freopen(sub_out.c_str(), "w", stdout))
                _exit(126);
            execlp("mosquitto_sub", "mosquitto_sub", "-h", "localhost", "-p", port.c_str(), "--cafile",
                   certs.ca_cert.c_str(), "-u", "peer", "-P", "peerpass", "-t", "device/DEV1/report", "-C",
                   n.c_str(), "-W", "15", "-F", "%U %p", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        received = 0;
        first_ns = 0;
        const auto t0 = Clock::now();
        for (int i = 0; i < count; ++i) {
            publish(report(now_ns()));
            if (i % 50 == 49)
                std::this_thread::sleep_until(t0 + std::chrono::microseconds(int64_t(i + 1) * 1000000 / rate));
        }
        int status = 0;
        waitpid(sub, &status, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const int host_got = received.load();
        const double host_s = (last_ns.load() - first_ns.load()) / 1e9;
        // mosquitto_sub printed each arrival's time (%U) before the payload.
        const auto lines = zvf_test::read_lines(sub_out);
        double sub_s = 0;
        if (lines.size() > 1)
            sub_s = std::atof(lines.back().c_str()) - std::atof(lines.front().c_str());
        std::printf("%10d %12d %12zu %14.0f %14.0f\n", rate, host_got, lines.size(),
                    host_s > 0 ? host_got / host_s : 0.0, sub_s > 0 ? lines.size() / sub_s : 0.0);
    }
    std::printf("(goal: the host's rate >= 0.9x the reference's, nothing lost at a rate the reference keeps up with)\n");

    // Latency at a pace any subscriber keeps up with: one report a millisecond.
    const int paced = 2000;
    received = 0;
    for (int i = 0; i < paced; ++i) {
        publish(report(now_ns()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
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
