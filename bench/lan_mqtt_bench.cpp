// The LAN printer connection through the plug-in's exports, against a
// mosquitto broker on loopback standing in for the printer. Prints
//   - report relay: messages per second reaching the host's LAN-message
//     callback next to mosquitto_sub on the same broker (goal >= 0.9x), and
//     the latency p50/p99 of both at a paced rate,
//   - host-to-printer publishing at QoS 0 and QoS 1 next to mosquitto_pub
//     (goal >= 0.9x) and next to the MQTT library used alone with the same
//     options, as seen by one mosquitto_sub,
//   - the time from connect_printer to LAN-connect state 0, plain and TLS.
//
//   bench_lan_mqtt [messages, default 50000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "Mosquitto.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "zelvo_networking.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPayload = 200;

long long now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// A report that carries its send time (the monotonic clock is shared by
// every process of the machine).
std::string stamped(long long ns)
{
    std::string text = std::to_string(ns);
    text.resize(kPayload, 'x');
    return text;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Arrival times and latencies of one receiver.
struct Arrivals {
    std::mutex mutex;
    std::vector<long long> at;
    std::vector<double> latency_us;
    void add(const std::string& payload)
    {
        const long long now = now_ns();
        const long long sent = std::atoll(payload.c_str());
        std::lock_guard<std::mutex> lock(mutex);
        at.push_back(now);
        latency_us.push_back(static_cast<double>(now - sent) / 1000.0);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        at.clear();
        latency_us.clear();
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return at.size();
    }
    double rate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (at.size() < 2)
            return 0;
        return static_cast<double>(at.size() - 1) / (static_cast<double>(at.back() - at.front()) / 1e9);
    }
};

// mosquitto_sub printing one payload per line, read on a thread of ours.
class Subscriber {
public:
    Subscriber(const zvf_test::Mosquitto& broker, const std::string& id, const std::string& topic, size_t count,
               Arrivals& arrivals)
    {
        const std::string cmd = "mosquitto_sub -h 127.0.0.1 -p " + std::to_string(broker.plain_port()) + " -i " + id +
                                " -t " + topic + " -C " + std::to_string(count) + " -W 120 -F %p";
        m_pipe = popen(cmd.c_str(), "r");
        broker.wait_for_log("Received SUBSCRIBE from " + id, 10s);
        std::this_thread::sleep_for(100ms);
        m_reader = std::thread([this, &arrivals] {
            char* line = nullptr;
            size_t size = 0;
            ssize_t n;
            while ((n = getline(&line, &size, m_pipe)) > 0)
                arrivals.add(std::string(line, static_cast<size_t>(n)));
            free(line);
        });
    }
    ~Subscriber() { wait(); }
    void wait()
    {
        if (m_reader.joinable())
            m_reader.join();
        if (m_pipe)
            pclose(m_pipe);
        m_pipe = nullptr;
    }

private:
    FILE* m_pipe = nullptr;
    std::thread m_reader;
};

// mosquitto_pub publishing every line written to it as one message.
FILE* open_publisher(const zvf_test::Mosquitto& broker, const std::string& topic, int qos)
{
    const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.plain_port()) + " -q " +
                            std::to_string(qos) + " -t " + topic + " -l";
    return popen(cmd.c_str(), "w");
}

struct LanHost {
    std::mutex mutex;
    std::vector<int> states;
    Arrivals reports;
};

bool wait_state0(LanHost& host, size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(host.mutex);
            if (static_cast<size_t>(std::count(host.states.begin(), host.states.end(), 0)) >= count)
                return true;
        }
        std::this_thread::sleep_for(100us);
    }
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    const size_t messages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50000;
    zvf_test::TempDir config;
    zvf_test::TempDir broker_dir;
    zvf_test::TempDir cert_dir;
    const auto certs = zvf_test::TestCerts::make(broker_dir.path());
    std::filesystem::copy_file(certs.ca_cert, cert_dir.path() / "printer.cer");
    zvf_test::Mosquitto::Options options;
    options.certs = &certs;
    options.plain_listener = true;
    options.users = {{"lanuser", "bench-code"}};
    zvf_test::Mosquitto broker(broker_dir.path(), options);

    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, config.str());
    zelvo_network_init_log(agent);
    zelvo_network_set_cert_file(agent, cert_dir.str(), "ca.crt");
    LanHost host;
    zelvo_network_set_on_local_connect_fn(agent, [&](int state, std::string, std::string) {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.states.push_back(state);
    });
    zelvo_network_set_on_local_message_fn(agent,
                                          [&](std::string, std::string payload) { host.reports.add(payload); });

    const std::string plain = "127.0.0.1:" + std::to_string(broker.plain_port());
    const std::string tls = "127.0.0.1:" + std::to_string(broker.tls_port());

    // ---- Connect time ----
    for (const bool use_tls : {false, true}) {
        std::vector<double> ms;
        for (int i = 0; i < 20; ++i) {
            size_t up;
            {
                std::lock_guard<std::mutex> lock(host.mutex);
                up = static_cast<size_t>(std::count(host.states.begin(), host.states.end(), 0));
            }
            const auto t0 = Clock::now();
            zelvo_network_connect_printer(agent, "DEV2", use_tls ? tls : plain, use_tls ? "lanuser" : "",
                                          use_tls ? "bench-code" : "", use_tls);
            if (!wait_state0(host, up + 1, 10s)) {
                std::printf("connect %s: no state 0\n", use_tls ? "TLS" : "plain");
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            zelvo_network_disconnect_printer(agent);
        }
        std::printf("connect_printer to state 0 (%s): median %.2f ms, p90 %.2f ms\n", use_tls ? "TLS" : "plain",
                    percentile(ms, 0.5), percentile(ms, 0.9));
    }

    size_t up;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        up = static_cast<size_t>(std::count(host.states.begin(), host.states.end(), 0));
    }
    zelvo_network_connect_printer(agent, "DEV2", plain, "", "", false);
    wait_state0(host, up + 1, 10s);
    std::this_thread::sleep_for(200ms); // the report topic is subscribed

    // ---- Report relay: flood, then paced for latency ----
    {
        Arrivals reference;
        Subscriber sub(broker, "bench-relay-sub", "device/DEV2/report", messages, reference);
        host.reports.clear();
        FILE* pub = open_publisher(broker, "device/DEV2/report", 0);
        for (size_t i = 0; i < messages; ++i)
            std::fprintf(pub, "%s\n", stamped(now_ns()).c_str());
        pclose(pub);
        sub.wait();
        const auto deadline = Clock::now() + 10s;
        while (host.reports.size() < reference.size() && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        const double plugin_rate = host.reports.rate();
        const double reference_rate = reference.rate();
        std::printf("report relay, %zu x %zu B at QoS 0: plug-in %.0f msg/s (%zu received), mosquitto_sub %.0f "
                    "msg/s (%zu received), ratio %.2f\n",
                    messages, kPayload, plugin_rate, host.reports.size(), reference_rate, reference.size(),
                    reference_rate > 0 ? plugin_rate / reference_rate : 0.0);
    }
    {
        const size_t paced = 4000;
        Arrivals reference;
        Subscriber sub(broker, "bench-latency-sub", "device/DEV2/report", paced, reference);
        host.reports.clear();
        FILE* pub = open_publisher(broker, "device/DEV2/report", 0);
        setvbuf(pub, nullptr, _IONBF, 0);
        const auto start = Clock::now();
        for (size_t i = 0; i < paced; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(500 * i)); // 2000 msg/s
            std::fprintf(pub, "%s\n", stamped(now_ns()).c_str());
        }
        pclose(pub);
        sub.wait();
        std::this_thread::sleep_for(200ms);
        std::lock_guard<std::mutex> a(host.reports.mutex);
        std::lock_guard<std::mutex> b(reference.mutex);
        std::printf("report latency at 2000 msg/s: plug-in p50 %.0f us, p99 %.0f us; mosquitto_sub p50 %.0f us, "
                    "p99 %.0f us\n",
                    percentile(host.reports.latency_us, 0.5), percentile(host.reports.latency_us, 0.99),
                    percentile(reference.latency_us, 0.5), percentile(reference.latency_us, 0.99));
    }

    // ---- Host to printer ----
    const std::string command = "{\"print\":{\"command\":\"pushall\",\"sequence_id\":\"" + std::string(150, '0') +
                                "\"}}";
    for (const int qos : {0, 1}) {
        Arrivals seen;
        double plugin_s = 0;
        size_t refused = 0;
        {
            Subscriber sub(broker, "bench-cmd-sub-" + std::to_string(qos), "device/DEV2/request", messages, seen);
            const auto t0 = Clock::now();
            for (size_t i = 0; i < messages; ++i) {
                // At QoS 1 the 1000 messages in flight are the limit: wait for acknowledgements.
                while (zelvo_network_send_message_to_printer(agent, "DEV2", command, qos) != 0) {
                    ++refused;
                    std::this_thread::yield();
                }
            }
            sub.wait();
            plugin_s = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        const size_t plugin_seen = seen.size();
        seen.clear();
        double reference_s = 0;
        {
            Subscriber sub(broker, "bench-ref-sub-" + std::to_string(qos), "device/DEV2/request", messages, seen);
            FILE* pub = open_publisher(broker, "device/DEV2/request", qos);
            const auto t0 = Clock::now();
            for (size_t i = 0; i < messages; ++i)
                std::fprintf(pub, "%s\n", command.c_str());
            pclose(pub);
            sub.wait();
            reference_s = std::chrono::duration<double>(Clock::now() - t0).count();
        }
        const size_t reference_seen = seen.size();
        seen.clear();
        // The MQTT library alone, with the plug-in's options: its ceiling.
        double bare_s = 0;
        {
            mqtt::async_client bare("tcp://" + plain, "bench-bare-" + std::to_string(qos), nullptr);
            mqtt::connect_options bare_options;
            bare_options.set_max_inflight(1000);
            bare.connect(bare_options)->wait();
            Subscriber sub(broker, "bench-bare-sub-" + std::to_string(qos), "device/DEV2/request", messages, seen);
            std::string payload = command;
            payload.push_back('\0');
            const auto t0 = Clock::now();
            for (size_t i = 0; i < messages; ++i) {
                for (;;) {
                    try {
                        bare.publish(mqtt::make_message("device/DEV2/request", payload, qos, false));
                        break;
                    } catch (const mqtt::exception&) {
                        std::this_thread::yield();
                    }
                }
            }
            sub.wait();
            bare_s = std::chrono::duration<double>(Clock::now() - t0).count();
            bare.disconnect()->wait();
        }
        const double plugin_rate = static_cast<double>(plugin_seen) / plugin_s;
        const double reference_rate = static_cast<double>(reference_seen) / reference_s;
        const double bare_rate = static_cast<double>(seen.size()) / bare_s;
        std::printf("host to printer at QoS %d: plug-in %.0f msg/s (%zu delivered, %zu sends refused while %s), "
                    "mosquitto_pub %.0f msg/s (%zu delivered), ratio %.2f; the MQTT library alone %.0f msg/s, "
                    "ratio %.2f\n",
                    qos, plugin_rate, plugin_seen, refused, qos ? "1000 were in flight" : "busy", reference_rate,
                    reference_seen, reference_rate > 0 ? plugin_rate / reference_rate : 0.0, bare_rate,
                    bare_rate > 0 ? plugin_rate / bare_rate : 0.0);
    }

    zelvo_network_disconnect_printer(agent);
    zelvo_network_destroy_agent(agent);
    return 0;
}
