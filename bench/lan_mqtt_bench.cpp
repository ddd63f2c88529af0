// The LAN printer connection through the plug-in's exports, against a
// mosquitto broker on loopback standing in for the printer. Prints
//   - report relay: messages per second reaching the host's LAN-message
//     callback next to mosquitto_sub on the same broker (goal >= 0.9x), and
//     the latency p50/p99 of both at a paced rate,
//   - host-to-printer publishing at QoS 0 and QoS 1 next to the MQTT
//     library used alone with the plug-in's options and handlers (goal at
//     QoS 1 >= 0.95x) and next to mosquitto_pub with the same window, as
//     seen by one mosquitto_sub: the ratios of the passes' medians, with
//     those of the best passes beside them. At QoS 1 the library is the
//     limit: alone, with the same options, handlers and window, it reaches
//     about half of mosquitto_pub's rate,
//   - the time from connect_printer to LAN-connect state 0, plain and TLS
//     (which holds the wait for the client before it to be freed: the MQTT
//     library stops its threads with its last client, in steps of 100 ms),
//     of disconnect_printer after it, and of the two, a printer switch,
//   - 200 commands of 1 MiB to a frozen printer: how many are taken and
//     how much the resident memory grows (what waits to be sent is bounded).
//
//   bench_lan_mqtt [messages, default 50000] [passes of each, default 3]

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "Mosquitto.h"
#include "PipedChild.h"
#include "Resident.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "core/AccountManager.h"
#include "core/Logging.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr size_t kPayload = 200;
// What a subscriber is sent until it shows that it has subscribed.
const char* const kProbe = "probe";

bool is_probe(const char* payload)
{
    return std::strncmp(payload, kProbe, std::strlen(kProbe)) == 0;
}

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
        if (is_probe(payload.c_str()))
            return;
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
    // Messages a second from `start` to the last arrival.
    double rate_since(long long start)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (at.empty() || at.back() <= start)
            return 0;
        return static_cast<double>(at.size()) / (static_cast<double>(at.back() - start) / 1e9);
    }
};

// mosquitto_sub printing one payload per line, read on a thread of ours.
// It subscribes before the first message of a pass goes out: probes are
// published until one comes back (they are not counted).
class Subscriber {
public:
    Subscriber(const zvf_test::Mosquitto& broker, const std::filesystem::path& dir, const std::string& id,
               const std::string& topic, Arrivals& arrivals)
        : m_arrivals(arrivals)
    {
        m_child = zvf_test::start_piped({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(broker.plain_port()),
                                         "-i", id, "-t", topic, "-F", "%p"},
                                        dir / (id + ".log"));
        close(m_child.input);
        m_reader = std::thread([this] {
            FILE* out = fdopen(m_child.output, "r");
            char* line = nullptr;
            size_t size = 0;
            ssize_t n;
            while ((n = getline(&line, &size, out)) > 0) {
                if (is_probe(line))
                    m_probed = true;
                else
                    m_arrivals.add(std::string(line, static_cast<size_t>(n)));
            }
            free(line);
            fclose(out);
        });
        const std::string probe = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.plain_port()) + " -t " +
                                  topic + " -m " + kProbe;
        const auto deadline = Clock::now() + 10s;
        while (!m_probed && Clock::now() < deadline) {
            if (std::system(probe.c_str()) != 0)
                break;
            for (int i = 0; i < 10 && !m_probed; ++i)
                std::this_thread::sleep_for(5ms);
        }
        if (!m_probed)
            throw std::runtime_error("mosquitto_sub did not subscribe");
    }
    ~Subscriber() { stop(); }
    // Until count messages arrived or the timeout passed; then it ends.
    void wait(size_t count, std::chrono::seconds timeout = 120s)
    {
        const auto deadline = Clock::now() + timeout;
        while (m_arrivals.size() < count && Clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        stop();
    }

private:
    void stop()
    {
        if (m_child.pid > 0) {
            ::kill(m_child.pid, SIGTERM);
            waitpid(m_child.pid, nullptr, 0);
            m_child.pid = -1;
        }
        if (m_reader.joinable())
            m_reader.join();
    }

    Arrivals& m_arrivals;
    zvf_test::PipedChild m_child;
    std::thread m_reader;
    std::atomic<bool> m_probed{false};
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
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    zvf_test::TempDir config;
    zvf_test::TempDir broker_dir;
    zvf_test::TempDir cert_dir;
    const auto certs = zvf_test::TestCerts::make(broker_dir.path());
    std::filesystem::copy_file(certs.ca_cert, cert_dir.path() / "printer.cer");
    zvf_test::Mosquitto::Options options;
    options.certs = &certs;
    options.plain_listener = true;
    options.users = {{"lanuser", "bench-code"}};
    options.quiet = true; // logging every message would make the broker the limit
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
        std::vector<double> disconnect_ms;
        std::vector<double> switch_ms;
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
            if (!disconnect_ms.empty())
                switch_ms.push_back(disconnect_ms.back() + ms.back());
            const auto t1 = Clock::now();
            zelvo_network_disconnect_printer(agent);
            disconnect_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
        }
        std::printf("connect_printer to state 0 (%s), with the wait for the client before it to be freed: median "
                    "%.2f ms, p90 %.2f ms\n",
                    use_tls ? "TLS" : "plain", percentile(ms, 0.5), percentile(ms, 0.9));
        std::printf("disconnect_printer, the only MQTT client (%s): median %.2f ms, p90 %.2f ms\n",
                    use_tls ? "TLS" : "plain", percentile(disconnect_ms, 0.5), percentile(disconnect_ms, 0.9));
        std::printf("disconnect_printer then connect_printer to state 0, a printer switch (%s): median %.2f ms, "
                    "p90 %.2f ms\n",
                    use_tls ? "TLS" : "plain", percentile(switch_ms, 0.5), percentile(switch_ms, 0.9));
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
        Subscriber sub(broker, broker_dir.path(), "bench-relay-sub", "device/DEV2/report", reference);
        std::this_thread::sleep_for(100ms); // the probes have reached the host too
        host.reports.clear();
        FILE* pub = open_publisher(broker, "device/DEV2/report", 0);
        for (size_t i = 0; i < messages; ++i)
            std::fprintf(pub, "%s\n", stamped(now_ns()).c_str());
        pclose(pub);
        sub.wait(messages);
        const auto deadline = Clock::now() + 10s;
        while (host.reports.size() < reference.size() && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        const double plugin_rate = host.reports.rate();
        const double reference_rate = reference.rate();
        std::printf("report relay, %zu x %zu B at QoS 0: plug-in %.0f msg/s (%zu received), mosquitto_sub %.0f "
                    "msg/s (%zu received); plug-in/mosquitto_sub %.2fx (higher is better; goal at least 0.9x)\n",
                    messages, kPayload, plugin_rate, host.reports.size(), reference_rate, reference.size(),
                    reference_rate > 0 ? plugin_rate / reference_rate : 0.0);
    }
    {
        const size_t paced = 4000;
        Arrivals reference;
        Subscriber sub(broker, broker_dir.path(), "bench-latency-sub", "device/DEV2/report", reference);
        std::this_thread::sleep_for(100ms);
        host.reports.clear();
        FILE* pub = open_publisher(broker, "device/DEV2/report", 0);
        setvbuf(pub, nullptr, _IONBF, 0);
        const auto start = Clock::now();
        for (size_t i = 0; i < paced; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(500 * i)); // 2000 msg/s
            std::fprintf(pub, "%s\n", stamped(now_ns()).c_str());
        }
        pclose(pub);
        sub.wait(paced);
        std::this_thread::sleep_for(200ms);
        std::lock_guard<std::mutex> a(host.reports.mutex);
        std::lock_guard<std::mutex> b(reference.mutex);
        std::printf("report latency at 2000 msg/s: plug-in p50 %.0f us, p99 %.0f us; mosquitto_sub p50 %.0f us, "
                    "p99 %.0f us\n",
                    percentile(host.reports.latency_us, 0.5), percentile(host.reports.latency_us, 0.99),
                    percentile(reference.latency_us, 0.5), percentile(reference.latency_us, 0.99));
    }

    // ---- Host to printer ----
    // Three publishers, each timed from its first message handed over (once
    // it is connected) to the last arrival at one mosquitto_sub, with the
    // same window of 1000 messages in flight: the plug-in; the MQTT library
    // alone, made and connected with the plug-in's own options; and
    // mosquitto_pub. A send refused while the library's queue is full is
    // tried again after the same pause by the plug-in's host and by the
    // library's caller. Passes take turns; the ratio of the medians is the
    // figure, and the ratio of the best passes stands beside it (on a
    // shared machine the other programs only ever take time away).
    const std::string command = "{\"print\":{\"command\":\"pushall\",\"sequence_id\":\"" + std::string(150, '0') +
                                "\"}}";
    const std::string request_topic = "device/DEV2/request";
    const auto retry_pause = 50us;
    mqtt::connect_options library_options;
    {
        auto& am = *g_zelvo_network_agent->m_account_manager;
        std::lock_guard<std::mutex> lock(am.m_mqtt_mutex);
        library_options = am.m_local_conn_opts;
    }
    std::string lines;
    for (size_t i = 0; i < messages; ++i)
        lines += command + "\n";
    int pass_number = 0;
    // One pass: `hand_over` sends every message and gives the time it began.
    const auto timed_pass = [&](const auto& hand_over) {
        Arrivals seen;
        Subscriber sub(broker, broker_dir.path(), "bench-cmd-sub-" + std::to_string(++pass_number), request_topic,
                       seen);
        const long long start = hand_over();
        sub.wait(messages);
        return seen.size() == messages ? seen.rate_since(start) : 0.0;
    };
    for (const int qos : {0, 1}) {
        std::vector<double> plugin, library, reference;
        size_t refused = 0, library_refused = 0;
        for (int round = 0; round < rounds; ++round) {
            plugin.push_back(timed_pass([&] {
                const long long start = now_ns();
                for (size_t i = 0; i < messages; ++i) {
                    while (zelvo_network_send_message_to_printer(agent, "DEV2", command, qos) != 0) {
                        ++refused;
                        std::this_thread::sleep_for(retry_pause);
                    }
                }
                return start;
            }));
            {
                mqtt::async_client bare(plain, "bench-library-" + std::to_string(round),
                                        ZVF::AccountManager::local_create_options(), nullptr);
                // The plug-in's client has handlers set, and with them the
                // library looks up each acknowledged message's token: the
                // library alone is used the same way.
                mqtt::callback quiet;
                bare.set_callback(quiet);
                bare.connect(library_options)->wait();
                std::string payload = command;
                payload.push_back('\0');
                library.push_back(timed_pass([&] {
                    const long long start = now_ns();
                    for (size_t i = 0; i < messages; ++i) {
                        for (;;) {
                            try {
                                bare.publish(mqtt::make_message(request_topic, payload, qos, false));
                                break;
                            } catch (const mqtt::exception&) {
                                ++library_refused;
                                std::this_thread::sleep_for(retry_pause);
                            }
                        }
                    }
                    return start;
                }));
                bare.disconnect()->wait();
            }
            {
                const std::string id = "bench-pub-" + std::to_string(round) + "-" + std::to_string(qos);
                zvf_test::PipedChild pub;
                reference.push_back(timed_pass([&] {
                    pub = zvf_test::start_piped({"mosquitto_pub", "-h", "127.0.0.1", "-p",
                                                 std::to_string(broker.plain_port()), "-i", id, "-q",
                                                 std::to_string(qos), "-M", "1000", "-t", request_topic, "-l"},
                                                broker_dir.path() / (id + ".log"));
                    broker.wait_for_log(" as " + id + " ", 10s);
                    const long long start = now_ns();
                    for (size_t done = 0; done < lines.size();) {
                        const ssize_t n = write(pub.input, lines.data() + done, lines.size() - done);
                        if (n <= 0)
                            break;
                        done += static_cast<size_t>(n);
                    }
                    close(pub.input);
                    return start;
                }));
                close(pub.output);
                waitpid(pub.pid, nullptr, 0);
            }
        }
        const auto runs = [](const std::vector<double>& rates) {
            std::string text;
            for (const double rate : rates)
                text += (text.empty() ? "" : "/") + std::to_string(static_cast<long>(rate));
            return text;
        };
        const auto best = [](const std::vector<double>& rates) {
            return *std::max_element(rates.begin(), rates.end());
        };
        const auto median = [](const std::vector<double>& rates) { return percentile(rates, 0.5); };
        const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf("host to printer at QoS %d, %zu commands, window 1000, msg/s of %d passes each: plug-in %s (%zu "
                    "sends refused), the MQTT library alone with the plug-in's options %s (%zu refused), "
                    "mosquitto_pub -M 1000 %s\n"
                    "  medians: plug-in/library %.2fx (higher is better; goal at QoS 1 at least 0.95x; best passes "
                    "%.2fx), plug-in/mosquitto_pub %.2fx (higher is better; best passes %.2fx)\n",
                    qos, messages, rounds, runs(plugin).c_str(), refused, runs(library).c_str(), library_refused,
                    runs(reference).c_str(), ratio(median(plugin), median(library)),
                    ratio(best(plugin), best(library)), ratio(median(plugin), median(reference)),
                    ratio(best(plugin), best(reference)));
        std::fflush(stdout);
    }

    // ---- Commands to a frozen printer ----
    // What waits to be sent, on the link and in the MQTT library, is
    // bounded: the resident memory grows by the bound's bytes, and once more
    // by the library's window (it keeps two copies of what it has), however
    // many the host hands over.
    {
        set_logging_level(spdlog::level::warn); // each command's line would hold its payload
        const auto memory = zvf_bench::frozen_peer_memory(
            [&] { broker.freeze(); },
            [&](const std::string& big) {
                return zelvo_network_send_message_to_printer(agent, "DEV2", big, 1) == 0;
            },
            [&] { broker.thaw(); });
        set_logging_level(spdlog::level::info);
        std::printf("200 commands of 1 MiB to a frozen printer at QoS 1: %d taken, %d refused; resident memory "
                    "grew by %.0f MiB, %.0f MiB once the allocator has given back what is free (lower is better; the "
                    "bound lets 64 MiB wait, 4 of them in the library)\n",
                    memory.taken, 200 - memory.taken, memory.grew_mib, memory.held_mib);
    }

    zelvo_network_disconnect_printer(agent);
    zelvo_network_destroy_agent(agent);
    return 0;
}
