// Reports through the cloud MQTT connection: 200-byte reports at QoS 0
// published on one printer's report topic of a local mosquitto, at offered
// rates from 2,000 to 50,000 a second. Three subscribers take the same
// reports over TLS in the same run, one after the other (each has the broker
// to itself) and each in a process of its own:
//   host  the plug-in, counted in the host's message callback;
//   paho  the MQTT library alone (async client, a callback that only counts);
//   sub   mosquitto_sub.
// Every pass gets the same publisher: a process of its own that writes MQTT
// packets straight to the broker's plain listener, so that the offered rate
// is what the table says and no publisher shares a subscriber's process.
// The ratio host/sub of the rates received is the figure (higher is better).
//
// Then the 50,000/s row once more with the publisher as a client of the MQTT
// library inside the subscriber's process, for the plug-in and the library
// alone (mosquitto_sub has no such process): the library serves every client
// of a process with one receiving and one sending thread under one lock, so
// there a flood of publishes starves the subscriber, the plug-in and the
// library alone alike. Last, the latency from publish to callback at a pace
// every subscriber keeps up with, and the cost of handling one report inside
// the process against a handler that only counts (lower is better). Then
// 200 messages of 1 MiB sent to a frozen broker: how much the resident
// memory grows (what waits to be sent is bounded).
//
//   bench_cloud_mqtt [reports per rate, at most; default 200000, four seconds at the top rate]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "Mosquitto.h"
#include "MqttPeer.h"
#include "PipedChild.h"
#include "Resident.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "core/AccountManager.h"
#include "core/Logging.h"
#include "core/ZelvoNetworkAgent.h"
#include "printer/MqttCallbacks.h"
#include "zelvo_networking.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const char* const kTopic = "device/DEV1/report";

// The monotonic clock is shared by every process of the machine.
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

// An MQTT 3.1.1 publisher without a client library: CONNECT, then QoS 0
// PUBLISH packets written in batches to a plain TCP listener.
class RawPublisher {
public:
    explicit RawPublisher(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("publisher: connect failed");
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        // Clean session, keep-alive off (so no PINGREQ is due), client id "rawpub".
        const std::string id = "rawpub";
        std::string body = std::string("\0\4MQTT\4\2\0\0", 10);
        body += static_cast<char>(id.size() >> 8);
        body += static_cast<char>(id.size() & 0xff);
        body += id;
        m_out = packet(0x10, body);
        flush();
        unsigned char connack[4] = {};
        if (recv(m_fd, connack, sizeof(connack), MSG_WAITALL) != 4 || connack[0] != 0x20 || connack[3] != 0)
            throw std::runtime_error("publisher: CONNACK refused");
    }
    ~RawPublisher()
    {
        m_out += std::string("\xe0\0", 2); // DISCONNECT
        try {
            flush();
        } catch (...) {
        }
        close(m_fd);
    }
    RawPublisher(const RawPublisher&) = delete;
    RawPublisher& operator=(const RawPublisher&) = delete;

    void add(const std::string& topic, const std::string& payload)
    {
        std::string body;
        body += static_cast<char>(topic.size() >> 8);
        body += static_cast<char>(topic.size() & 0xff);
        body += topic;
        body += payload;
        m_out += packet(0x30, body);
    }
    void flush()
    {
        size_t done = 0;
        while (done < m_out.size()) {
            const ssize_t n = send(m_fd, m_out.data() + done, m_out.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("publisher: send failed");
            done += static_cast<size_t>(n);
        }
        m_out.clear();
    }

private:
    static std::string packet(unsigned char type, const std::string& body)
    {
        std::string out(1, static_cast<char>(type));
        size_t length = body.size();
        do {
            unsigned char digit = length % 128;
            length /= 128;
            if (length > 0)
                digit |= 0x80;
            out += static_cast<char>(digit);
        } while (length > 0);
        return out + body;
    }

    int m_fd = -1;
    std::string m_out;
};

// What one subscriber saw of one row.
struct Seen {
    long got = 0;
    double seconds = 0; // first to last arrival
    double sent = 0;    // the rate the publisher achieved
    double rate() const { return seconds > 0 ? got / seconds : 0.0; }
    // The share of the publisher's pace that the subscriber kept up with:
    // on a shared machine the publisher does not always reach the rate
    // offered, and less so in one pass than in another.
    double kept() const { return sent > 0 ? rate() / sent : 0.0; }
};

// Publishes count reports at the rate (in batches) through add and flush;
// returns the rate achieved.
template <typename Add, typename Flush>
double paced_publish(long count, long rate, long batch, Add&& add, Flush&& flush)
{
    const auto t0 = Clock::now();
    for (long i = 0; i < count; ++i) {
        add(report(now_ns()));
        if (i % batch == batch - 1 || i == count - 1) {
            flush();
            std::this_thread::sleep_until(t0 + std::chrono::microseconds((i + 1) * 1000000 / rate));
        }
    }
    return count / std::chrono::duration<double>(Clock::now() - t0).count();
}

// argv: plain port, count, rate, batch. Publishes and prints the rate achieved.
int publisher_main(char** argv)
{
    RawPublisher publisher(std::atoi(argv[0]));
    const double sent = paced_publish(
        std::atol(argv[1]), std::atol(argv[2]), std::atol(argv[3]),
        [&](const std::string& payload) { publisher.add(kTopic, payload); }, [&] { publisher.flush(); });
    std::printf("%.1f\n", sent);
    return 0;
}

// Runs the publisher in a process of its own until it is done; the rate it
// achieved (its start-up is not counted).
double publish_from_own_process(const std::filesystem::path& dir, int port, long count, long rate, long batch = 50)
{
    const std::filesystem::path log = dir / "publisher.log";
    const zvf_test::FinishedChild publisher =
        zvf_test::run_piped({"/proc/self/exe", "--publisher", std::to_string(port), std::to_string(count),
                             std::to_string(rate), std::to_string(batch)},
                            log);
    if (!publisher.succeeded)
        throw std::runtime_error("the publisher failed: " + zvf_test::read_file(log));
    return std::atof(publisher.output.c_str());
}

// The same through an MQTT client of the library (TLS, as the subscribers).
double paho_publish(zvf_test::MqttPeer& publisher, long count, long rate)
{
    return paced_publish(
        count, rate, 50,
        [&](const std::string& payload) {
            // The client's own queue is bounded: wait for room when it is full.
            for (;;) {
                try {
                    publisher.publish_nowait(kTopic, payload, 0);
                    return;
                } catch (const mqtt::exception&) {
                    std::this_thread::sleep_for(200us);
                }
            }
        },
        [] {});
}

// --- the MQTT library alone, in a child process -----------------------------

class CountingCallback : public virtual mqtt::callback {
public:
    void message_arrived(mqtt::const_message_ptr) override
    {
        const int64_t t = now_ns();
        if (m_got++ == 0)
            m_first = t;
        m_last = t;
    }
    std::atomic<long> m_got{0};
    std::atomic<int64_t> m_first{0};
    std::atomic<int64_t> m_last{0};
};

// argv: uri ca ready-file result-file count rate. Subscribes and touches the
// ready file. With a count, publishes that many reports at the rate through
// a second client of its own and ends once nothing more arrives; else counts
// until its standard input closes. Writes "got first last sent-rate".
int bare_subscriber(char** argv)
{
    const std::string uri = argv[0], ca = argv[1];
    const long count = std::atol(argv[4]), rate = std::atol(argv[5]);
    mqtt::async_client client(uri, "bare-paho", nullptr);
    CountingCallback counter;
    client.set_callback(counter);
    mqtt::connect_options options;
    options.set_clean_session(true);
    options.set_user_name("peer");
    options.set_password("peerpass");
    mqtt::ssl_options ssl;
    ssl.set_trust_store(ca);
    options.set_ssl(ssl);
    client.connect(options)->wait_for(10s);
    client.subscribe(kTopic, 0)->wait_for(10s);
    std::ofstream(argv[2]).close();
    double sent = 0;
    if (count > 0) {
        zvf_test::MqttPeer publisher(uri, "peer", "peerpass", ca);
        sent = paho_publish(publisher, count, rate);
        for (long before = -1; counter.m_got != before;) {
            before = counter.m_got;
            std::this_thread::sleep_for(500ms);
        }
    } else {
        char c;
        while (read(0, &c, 1) > 0) {
        }
    }
    std::ofstream(argv[3]) << counter.m_got.load() << " " << counter.m_first.load() << " " << counter.m_last.load()
                           << " " << sent << "\n";
    client.disconnect()->wait_for(5s);
    return 0;
}

class BareSubscriber {
public:
    // With a count, the child publishes to itself (see bare_subscriber).
    BareSubscriber(const std::string& uri, const std::string& ca, const std::filesystem::path& dir, long count = 0,
                   long rate = 0)
        : m_ready((dir / "paho.ready").string()), m_result((dir / "paho.result").string())
    {
        std::filesystem::remove(m_ready);
        std::filesystem::remove(m_result);
        int to_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        const std::string n = std::to_string(count), r = std::to_string(rate);
        std::fflush(stdout);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(to_child[0], 0);
            execl("/proc/self/exe", "bench_cloud_mqtt", "--bare-subscriber", uri.c_str(), ca.c_str(), m_ready.c_str(),
                  m_result.c_str(), n.c_str(), r.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(to_child[0]);
        m_stop = to_child[1];
        const auto deadline = Clock::now() + 10s;
        while (!std::filesystem::exists(m_ready) && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
    }
    Seen finish()
    {
        close(m_stop);
        int status = 0;
        waitpid(m_pid, &status, 0);
        Seen seen;
        int64_t first = 0, last = 0;
        std::ifstream(m_result) >> seen.got >> first >> last >> seen.sent;
        seen.seconds = (last - first) / 1e9;
        return seen;
    }

private:
    std::string m_ready;
    std::string m_result;
    pid_t m_pid = -1;
    int m_stop = -1;
};

// --- mosquitto_sub -----------------------------------------------------------

class MosquittoSub {
public:
    MosquittoSub(int port, const std::string& ca, long count, const std::filesystem::path& dir)
        : m_out((dir / "sub.out").string())
    {
        std::fflush(stdout);
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const std::string n = std::to_string(count);
            const std::string p = std::to_string(port);
            if (!freopen(m_out.c_str(), "w", stdout))
                _exit(126);
            // Each arrival's time (%U) alone: the count needs no more, and
            // the payload would only add writing that the others do not do.
            execlp("mosquitto_sub", "mosquitto_sub", "-h", "localhost", "-p", p.c_str(), "--cafile", ca.c_str(),
                   "-u", "peer", "-P", "peerpass", "-t", kTopic, "-C", n.c_str(), "-W", "60", "-F", "%U",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    Seen finish()
    {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        waitpid(m_pid, &status, 0);
        const auto lines = zvf_test::read_lines(m_out);
        Seen seen;
        seen.got = static_cast<long>(lines.size());
        if (lines.size() > 1)
            seen.seconds = std::atof(lines.back().c_str()) - std::atof(lines.front().c_str());
        return seen;
    }

private:
    std::string m_out;
    pid_t m_pid = -1;
};

} // namespace

int main(int argc, char** argv)
{
    if (argc == 8 && std::string(argv[1]) == "--bare-subscriber")
        return bare_subscriber(argv + 2);
    if (argc == 6 && std::string(argv[1]) == "--publisher")
        return publisher_main(argv + 2);
    const int reports = argc > 1 ? std::atoi(argv[1]) : 200000;
    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    zvf_test::Mosquitto::Options options;
    options.certs = &certs;
    options.plain_listener = true; // the publisher's
    options.users = {{"u_42", "TOKEN"}, {"peer", "peerpass"}};
    options.quiet = true; // logging every report would slow the broker down
    zvf_test::Mosquitto broker(dir.path(), options);
    const std::string uri = "ssl://localhost:" + std::to_string(broker.tls_port());
    const std::string ca = certs.ca_cert.string();

    // What the host's callback does with a report: count it and note when
    // it came, as the library's counting handler does.
    struct HostSeen {
        std::atomic<long> received{0};
        std::atomic<int64_t> first_ns{0};
        std::atomic<int64_t> last_ns{0};
        std::atomic<bool> measure_latency{false};
        std::vector<int64_t> latency_ns;
    } seen_by_host;
    seen_by_host.latency_ns.assign(static_cast<size_t>(reports), 0);
    std::atomic<long>& received = seen_by_host.received;

    zvf_test::TempDir config;
    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, config.str());
    zelvo_network_init_log(agent);
    zelvo_network_set_cert_file(agent, certs.dir.string(), "ca.crt");
    std::atomic<int> connected{0};
    std::atomic<int> subscribed{0};
    zelvo_network_set_on_server_connected_fn(agent, [&](int rc, int) { connected += rc == 0; });
    zelvo_network_set_on_printer_connected_fn(agent, [&](std::string) { ++subscribed; });
    zelvo_network_set_on_message_fn(agent, [host = &seen_by_host](std::string, std::string payload) {
        const int64_t arrived = now_ns();
        const long n = host->received++;
        if (n == 0)
            host->first_ns = arrived;
        host->last_ns = arrived;
        if (host->measure_latency && n < static_cast<long>(host->latency_ns.size()))
            host->latency_ns[static_cast<size_t>(n)] = arrived - std::atoll(payload.c_str());
    });
    const std::string sign_in =
        R"({"data":{"token":"TOKEN","expires_in":"3600","refresh_token":"R","refresh_expires_in":"7200","user":{"uid":"42","account":"a","avatar":"","name":"n"}}})";
    zelvo_network_change_user(agent, sign_in);
    {
        auto& am = *g_zelvo_network_agent->m_account_manager;
        std::lock_guard<std::mutex> lock(am.m_session_mutex);
        am.m_mqtt_url = uri;
    }
    zelvo_network_connect_server(agent);
    while (connected < 1)
        std::this_thread::sleep_for(10ms);
    zelvo_network_set_user_selected_machine(agent, "DEV1");
    zelvo_network_start_subscribe(agent, "device");
    while (subscribed < 1)
        std::this_thread::sleep_for(10ms);

    const auto publish = [&](long count, long rate) {
        return publish_from_own_process(dir.path(), broker.plain_port(), count, rate);
    };
    const auto host_subscribe = [&] {
        subscribed = 0;
        zelvo_network_start_subscribe(agent, "device");
        while (subscribed < 1)
            std::this_thread::sleep_for(5ms);
        received = 0;
    };
    // Until the host has had nothing for half a second: the broker drops
    // what a slow subscriber cannot take, so the rest arrives soon.
    const auto host_result = [&] {
        for (long before = -1; received != before;) {
            before = received;
            std::this_thread::sleep_for(500ms);
        }
        zelvo_network_stop_subscribe(agent, "device");
        Seen host;
        host.got = received;
        host.seconds = (seen_by_host.last_ns - seen_by_host.first_ns) / 1e9;
        return host;
    };
    zelvo_network_stop_subscribe(agent, "device");

    // One subscriber at a time, so that each has the whole broker to itself.
    enum class Who { Host, Paho, Sub };
    const auto pass = [&](Who who, long count, long rate) {
        Seen seen;
        double sent = 0;
        if (who == Who::Host) {
            host_subscribe();
            sent = publish(count, rate);
            seen = host_result();
        } else if (who == Who::Paho) {
            BareSubscriber paho(uri, ca, dir.path());
            sent = publish(count, rate);
            std::this_thread::sleep_for(1s);
            seen = paho.finish();
        } else {
            MosquittoSub sub(broker.tls_port(), ca, count, dir.path());
            std::this_thread::sleep_for(500ms); // mosquitto_sub gives no sign once it has subscribed
            sent = publish(count, rate);
            std::this_thread::sleep_for(1s);
            seen = sub.finish();
        }
        seen.sent = sent;
        return seen;
    };

    // Per subscriber: reports received, their rate (first to last), and the
    // rate the publisher achieved in that pass; then the ratio of the rates
    // received.
    const auto print_header = [](const std::vector<const char*>& names, const char* ratio) {
        std::printf("%9s |", "");
        for (const char* name : names)
            std::printf(" %-23s |", name);
        std::printf(" %s\n", ratio);
        std::printf("%9s |", "offered/s");
        for (size_t i = 0; i < names.size(); ++i)
            std::printf(" %7s %7s %7s |", "got", "recv/s", "sent/s");
        std::printf(" recv/s kept up\n");
    };
    // The ratios of the rates received and of the shares kept up with.
    const auto print_row = [](long rate, const std::vector<const Seen*>& row) {
        std::printf("%9ld |", rate);
        for (const Seen* seen : row)
            std::printf(" %7ld %7.0f %7.0f |", seen->got, seen->rate(), seen->sent);
        const Seen& ours = *row.front();
        const Seen& reference = *row.back();
        std::printf(" %5.2fx %6.2fx\n", reference.rate() > 0 ? ours.rate() / reference.rate() : 0.0,
                    reference.kept() > 0 ? ours.kept() / reference.kept() : 0.0);
        std::fflush(stdout);
    };
    std::printf("Publisher in a process of its own, the same for every subscriber:\n");
    print_header({"host", "paho", "sub"}, "host/sub");
    // At the top rate the publisher and the broker need all the machine
    // gives them, and on a shared one that varies from pass to pass: there
    // the passes take three turns, and the turn in which each subscriber
    // kept up best counts.
    const int top_turns = 3;
    for (const long rate : {2000L, 5000L, 10000L, 20000L, 50000L}) {
        const long count = std::min<long>(reports, rate * 4);
        Seen host, bare, reference;
        for (int turn = 0; turn < (rate == 50000L ? top_turns : 1); ++turn) {
            const auto keep_best = [](Seen& best, const Seen& seen) {
                if (seen.kept() > best.kept())
                    best = seen;
            };
            keep_best(host, pass(Who::Host, count, rate));
            keep_best(bare, pass(Who::Paho, count, rate));
            keep_best(reference, pass(Who::Sub, count, rate));
        }
        print_row(rate, {&host, &bare, &reference});
    }
    std::printf("(host: the plug-in; paho: the MQTT library alone, a callback that only counts; sub: mosquitto_sub;\n"
                " each alone on the broker, over TLS; at 50,000/s the best of %d turns. host/sub: of the rates\n"
                " received, and of the shares of the publisher's pace kept up with (recv/s over sent/s of the\n"
                " same pass); higher is better; goal at 50,000/s: at least 0.98x.)\n",
                top_turns);

    // The host's process also publishing through the MQTT library while the
    // reports arrive: the library's one receiving thread and its lock are
    // then shared by both clients. The bare library gets the same: a second
    // client of its own process publishes.
    {
        const long rate = 50000;
        const long count = std::min<long>(reports, rate * 2);
        host_subscribe();
        double sent = 0;
        {
            zvf_test::MqttPeer in_process(uri, "peer", "peerpass", ca);
            sent = paho_publish(in_process, count, rate);
        }
        Seen host = host_result();
        host.sent = sent;
        const Seen bare = BareSubscriber(uri, ca, dir.path(), count, rate).finish();
        std::printf("Publisher inside the subscriber's process, through the same MQTT library:\n");
        print_header({"host", "paho"}, "host/paho");
        print_row(rate, {&host, &bare});
        std::printf("(host/paho: higher is better; goal: at least 0.9x.)\n");
    }

    host_subscribe();
    // Latency at a pace any subscriber keeps up with: one report a millisecond.
    const int paced = std::min(2000, reports);
    seen_by_host.measure_latency = true;
    publish_from_own_process(dir.path(), broker.plain_port(), paced, 1000, 1);
    const auto deadline = Clock::now() + 10s;
    while (received < paced && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::vector<int64_t> lat(seen_by_host.latency_ns.begin(),
                             seen_by_host.latency_ns.begin() + std::min<long>(received.load(), paced));
    std::sort(lat.begin(), lat.end());
    std::printf("paced %d reports, %ld arrived; latency publish->callback: p50 %.1f us, p99 %.1f us\n", paced,
                received.load(), lat.empty() ? 0.0 : lat[lat.size() / 2] / 1e3,
                lat.empty() ? 0.0 : lat[lat.size() * 99 / 100] / 1e3);

    // Where a report's time goes inside the process, without the network:
    // the plug-in's handler (topic fields, host callback with its copies)
    // against a handler that only counts, both fed one message made as the
    // library makes them, before either loop, so that neither time holds
    // its making. Short rounds taken in turns, the best of each: on a shared
    // machine the other programs only ever add time.
    seen_by_host.measure_latency = false;
    {
        const int rounds = 40;
        const int per_round = 25000;
        const mqtt::const_message_ptr message = mqtt::make_message(kTopic, report(0));
        ZVF::cloud_conn_callback relay("bench", g_zelvo_network_agent->m_account_manager,
                                       std::make_shared<ZVF::LinkConnection>(true));
        CountingCallback bare;
        const auto per_report = [&](mqtt::callback& handler) {
            const auto t0 = Clock::now();
            for (int i = 0; i < per_round; ++i)
                handler.message_arrived(message);
            return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / per_round;
        };
        double bare_ns = 1e12;
        double relay_ns = 1e12;
        for (int round = 0; round < rounds; ++round) {
            bare_ns = std::min(bare_ns, per_report(bare));
            relay_ns = std::min(relay_ns, per_report(relay));
        }
        // Neither loop makes its message any more, so a ratio would weigh the
        // plug-in's work against almost nothing: the goal is the time added.
        std::printf("handling one report in the process (best of %d rounds of %d): plug-in %.0f ns, a handler that "
                    "only counts %.0f ns; the plug-in adds %.0f ns (lower is better; goal: at most 150 ns added)\n",
                    rounds, per_round, relay_ns, bare_ns, relay_ns - bare_ns);
    }

    // Messages to a frozen broker: what waits to be sent, on the link and in
    // the MQTT library, is bounded, so the resident memory grows by the
    // bound's bytes, and once more by the library's window (it keeps two
    // copies of what it has), however many are sent.
    {
        set_logging_level(spdlog::level::warn); // each message's line would hold its payload
        const auto memory = zvf_bench::frozen_peer_memory(
            [&] { broker.freeze(); },
            [&](const std::string& big) { return zelvo_network_send_message(agent, "DEV1", big, 1) == 0; },
            [&] { broker.thaw(); });
        set_logging_level(spdlog::level::info);
        std::printf("200 messages of 1 MiB to a frozen broker at QoS 1: resident memory grew by %.0f MiB, %.0f MiB "
                    "once the allocator has given back what is free (lower is better; the bound lets 64 MiB wait, 4 of "
                    "them in the library)\n",
                    memory.grew_mib, memory.held_mib);
    }
    zelvo_network_destroy_agent(agent);
    return 0;
}
