// The direct MQTT connection to a LAN printer, against a real mosquitto
// broker standing in for the printer, started by the test.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "LanPrinter.h"
#include "LiveHeap.h"
#include "core/Logging.h"
#include "printer/MqttCallbacks.h"
#include "printer/MqttLink.h"

using namespace std::chrono_literals;
using zvf_test::eventually;
using zvf_test::kAccessCode;
using zvf_test::kLanUser;
using zvf_test::LanEvents;
using zvf_test::LanPrinter;

namespace {

using State = LanEvents::State;

const std::regex kClientId(R"(as (plintra_client_id:[0-9a-f]{4}) )");

std::vector<std::string> client_ids(const std::string& broker_log)
{
    std::vector<std::string> ids;
    for (std::sregex_iterator it(broker_log.begin(), broker_log.end(), kClientId), end; it != end; ++it)
        ids.push_back((*it)[1]);
    return ids;
}

// A TCP peer that accepts connections and never says a word, as a printer
// whose broker hangs; counts the connections it took.
class SilentPeer {
public:
    SilentPeer()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        listen(m_fd, 8);
        socklen_t len = sizeof(addr);
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            for (;;) {
                const int c = accept(m_fd, nullptr, nullptr);
                if (c < 0)
                    return;
                std::lock_guard<std::mutex> lock(m_mutex);
                m_clients.push_back(c);
            }
        });
    }
    ~SilentPeer()
    {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
        for (int c : m_clients)
            close(c);
    }
    int port() const { return m_port; }
    size_t connections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_clients.size();
    }

private:
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<int> m_clients;
};

} // namespace

TEST_F(LanPrinter, TlsConnectCarriesTheAccessCodeOnlyToTheBroker)
{
    trust_printer();
    manager().track_update_property("dev_id", "DEV2", "string");
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV2", tls_address(), kLanUser, kAccessCode, true), 0);
    ASSERT_TRUE(host.wait([](LanEvents& h) { return !h.states.empty(); }));
    EXPECT_EQ(host.states_copy()[0], State(0, "DEV2", "ssl:"));

    // The broker checked the password; it logs the client id and the user.
    const std::regex identity(R"(as plintra_client_id:[0-9a-f]{4} \(p\d, c1, k60, u'lanuser'\))");
    EXPECT_TRUE(eventually([&] { return std::regex_search(broker->log(), identity); })) << broker->log();

    // The report topic is subscribed by the callback object, and recorded.
    ASSERT_TRUE(eventually([&] { return !events("start_mqtt_sub").empty(); }));
    const auto sub = events("start_mqtt_sub")[0].content;
    EXPECT_EQ(sub["result"], "success");
    EXPECT_EQ(sub["error_msg"], "return code=0, reason code=0");
    EXPECT_EQ(sub["dev_id"], "DEV2");
    EXPECT_TRUE(broker->wait_for_log("device/DEV2/report (QoS 0)", 5s));

    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("local_connect_mqtt: dev_id = DEV2, dev_ip = " + tls_address()), std::string::npos);
    EXPECT_EQ(log.find(kAccessCode), std::string::npos) << "the access code must never reach the log";
}

TEST_F(LanPrinter, PlainConnectReportsTheCauseAndEachConnectDrawsANewId)
{
    connect_plain();
    EXPECT_EQ(host.states_copy()[0], State(0, "DEV2", "connect onSuccess called"));
    ASSERT_TRUE(eventually([&] { return client_ids(broker->log()).size() == 1; }));
    EXPECT_TRUE(std::regex_search(broker->log(), std::regex(R"(plintra_client_id:[0-9a-f]{4} \(p\d, c1, k60\))")))
        << "no credentials were given, so none are sent";

    // A second connect waits for the first client to leave before it makes its own.
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV2", plain_address(), kLanUser, "", false), 0);
    ASSERT_TRUE(eventually([&] { return client_ids(broker->log()).size() == 2; }));
    const auto ids = client_ids(broker->log());
    const std::string log = broker->log();
    EXPECT_LT(log.find("Client " + ids[0] + " disconnected"), log.find("as " + ids[1]));
    EXPECT_NE(log.find("as " + ids[1] + " (p2, c1, k60, u'lanuser')"), std::string::npos)
        << "a user name without a password is sent as well";
}

TEST_F(LanPrinter, ReportsReachTheHostUnchanged)
{
    // Without a LAN-connect callback the topic is still subscribed.
    zelvo_network_set_on_local_connect_fn(agent, nullptr);
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV2", plain_address(), "", "", false), 0);
    ASSERT_TRUE(eventually([&] { return !events("start_mqtt_sub").empty(); }));

    auto p = peer();
    const std::string report("{\"print\":{\"nozzle\":210}}\0\x01\xff", 26);
    p->publish("device/DEV2/report", report);
    ASSERT_TRUE(host.wait([](LanEvents& h) { return !h.messages.empty(); }));
    EXPECT_EQ(host.messages_copy()[0], std::make_pair(std::string("DEV2"), report));

    // A topic of fewer than three fields is not dropped: it arrives without a device id.
    std::shared_ptr<ZVF::local_conn_callback> callback;
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        callback = manager().m_local_callback;
    }
    ASSERT_TRUE(callback);
    callback->message_arrived(mqtt::make_message("device/DEV2", "{}"));
    ASSERT_TRUE(host.wait([](LanEvents& h) { return h.messages.size() == 2; }));
    EXPECT_EQ(host.messages_copy()[1], std::make_pair(std::string(), std::string("{}")));
}

TEST_F(LanPrinter, CommandsGoOutWithATrailingNulOnlyWhileConnected)
{
    EXPECT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2", "{}", 1), -4) << "not connected yet";
    connect_plain();
    auto p = peer();
    p->subscribe("device/+/request");
    EXPECT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2", "{}", 1), 0);
    const auto got = p->next(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "device/DEV2/request");
    EXPECT_EQ(got->payload, std::string("{}\0", 3));
    EXPECT_FALSE(got->retained);
    EXPECT_EQ(got->qos, 1);

    // Ids that would widen or leave the topic level, and QoS outside 0..2.
    for (const std::string& bad : {std::string("+"), std::string("#"), std::string("a/b"), std::string(""),
                                   std::string("a\0b", 3)})
        EXPECT_EQ(zelvo_network_send_message_to_printer(agent, bad, "{}", 0), -4);
    EXPECT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2", "{}", 3), -4);
    EXPECT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2", "{}", -1), -4);
    EXPECT_FALSE(p->next(300ms)) << "nothing else was published";

    EXPECT_EQ(zelvo_network_disconnect_printer(agent), 0);
    EXPECT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2", "{}", 0), -4);
    EXPECT_EQ(zelvo_network_disconnect_printer(agent), 0) << "a second disconnect does nothing";
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("zelvo_network_send_message_to_printer , send_message_to_printer returned error: -1"),
              std::string::npos);
}

// The window is 1000 messages: a host may hand over that many commands in
// quick succession, before the library has written any of them.
TEST_F(LanPrinter, ABurstOfAThousandCommandsIsTakenWhole)
{
    connect_plain();
    auto p = peer();
    p->subscribe("device/DEV2/request");
    int refused = 0;
    for (int i = 0; i < 1000; ++i)
        refused += zelvo_network_send_message_to_printer(agent, "DEV2", "{\"n\":" + std::to_string(i) + "}", 1) != 0;
    EXPECT_EQ(refused, 0);
    for (int i = 0; i < 1000 - refused; ++i)
        ASSERT_TRUE(p->next(10s)) << "only " << i << " arrived";
}

// The MQTT library is handed a few MB at a time: a command larger than
// that goes alone, and every command keeps its place.
TEST_F(LanPrinter, CommandsLargerThanTheLibrarysWindowGoAloneAndInOrder)
{
    connect_plain();
    set_logging_level(spdlog::level::warn); // each command's line would hold its payload
    auto p = peer();
    p->subscribe("device/DEV2/request");
    const size_t window = ZVF::MqttLink::kWindowBytes;
    const std::vector<size_t> sizes = {window / 2, window + 1, 2 * window, 10, window - 100, window, 10};
    for (size_t n = 0; n < sizes.size(); ++n)
        ASSERT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2",
                                                        std::to_string(n) + std::string(sizes[n], ' '), 1),
                  0);
    for (size_t n = 0; n < sizes.size(); ++n) {
        const auto got = p->next(20s);
        ASSERT_TRUE(got) << "only " << n << " arrived";
        EXPECT_EQ(got->payload, std::to_string(n) + std::string(sizes[n], ' ') + std::string(1, '\0'));
    }
}

TEST_F(LanPrinter, UntrustedPrinterIsReportedOnceThenReachedOnceTrusted)
{
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV2", tls_address(), kLanUser, kAccessCode, true), 0);
    ASSERT_TRUE(host.wait([](LanEvents& h) { return !h.states.empty(); }));
    EXPECT_EQ(std::get<0>(host.states_copy()[0]), 1);
    EXPECT_EQ(std::get<1>(host.states_copy()[0]), "DEV2");
    // The return code of the failed connect, in decimal.
    EXPECT_TRUE(std::regex_match(std::get<2>(host.states_copy()[0]), std::regex("-[1-9][0-9]*")))
        << std::get<2>(host.states_copy()[0]);

    // The library retries by itself (from 3 s on) and fails again, silently.
    const size_t attempts = broker->count_in_log("New connection from 127.0.0.1");
    ASSERT_TRUE(eventually([&] { return broker->count_in_log("New connection from 127.0.0.1") > attempts; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(host.states_now(1), 1u);
    EXPECT_EQ(host.states_now(0), 0u);

    // The trust store is read at every attempt: once the host supplies
    // "printer.cer", the next retry connects without a new connect call.
    trust_printer();
    ASSERT_TRUE(host.wait([](LanEvents& h) { return h.count_state(0) == 1; }));
    EXPECT_EQ(host.states_copy().back(), State(0, "DEV2", "ssl:"));
    EXPECT_EQ(host.states_now(1), 1u);
}

TEST_F(LanPrinter, LostBrokerIsReportedAndRecoveredByTheLibrary)
{
    connect_plain();
    broker->kill();
    ASSERT_TRUE(host.wait([](LanEvents& h) { return h.count_state(2) == 1; }));
    EXPECT_EQ(std::get<1>(host.states_copy().back()), "DEV2");
    EXPECT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2", "{}", 0), -4) << "reconnecting";

    broker->start();
    ASSERT_TRUE(host.wait([](LanEvents& h) { return h.count_state(0) == 2; }));
    EXPECT_EQ(host.states_copy().back(), State(0, "DEV2", "automatic reconnect"));
    ASSERT_TRUE(eventually([&] { return events("start_mqtt_sub").size() == 2; })) << "subscribed again";
    EXPECT_EQ(events("start_mqtt_sub")[1].content["result"], "success");
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        EXPECT_EQ(manager().m_local_callback->retry_count(), 1);
    }

    auto p = peer();
    p->publish("device/DEV2/report", "{\"after\":1}");
    ASSERT_TRUE(host.wait([](LanEvents& h) { return !h.messages.empty(); }));
    EXPECT_EQ(host.messages_copy()[0].second, "{\"after\":1}");
    EXPECT_EQ(client_ids(broker->log()).size(), 2u);
    EXPECT_EQ(client_ids(broker->log())[0], client_ids(broker->log())[1]) << "the same client came back";
}

TEST_F(LanPrinter, DisconnectFromAFrozenBrokerIsBounded)
{
    connect_plain();
    broker->freeze();
    // Commands the broker will never acknowledge.
    for (int i = 0; i < 5; ++i)
        zelvo_network_send_message_to_printer(agent, "DEV2", "{}", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zelvo_network_disconnect_printer(agent), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 11s);
    std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
    EXPECT_EQ(manager().m_local_link, nullptr);
    EXPECT_EQ(manager().m_local_callback, nullptr);
}

// Commands wait in a bounded queue while the printer takes none: past the
// bound the host is refused, and those still waiting at a disconnect go,
// each with one log line.
TEST_F(LanPrinter, CommandsPastTheQueuesBoundAreRefusedAndThoseWaitingGoAtADisconnect)
{
    connect_plain();
    broker->freeze();
    int rc = 0;
    size_t taken = 0;
    while (taken < 4 * ZVF::MqttLink::kMaxMessages) {
        rc = zelvo_network_send_message_to_printer(agent, "DEV2", "{\"n\":1}", 1);
        if (rc != 0)
            break;
        ++taken;
    }
    EXPECT_EQ(rc, -4);
    EXPECT_GE(taken, ZVF::MqttLink::kMaxMessages) << "refused before the queue was full";
    EXPECT_EQ(zelvo_network_disconnect_printer(agent), 0);
    broker->thaw();
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("LAN MQTT: 10000 messages ("), std::string::npos) << "no line for the refused commands";
    EXPECT_NE(log.find("messages not sent, the connection is closed"), std::string::npos);
}

namespace {

// A command of 1 MiB and more, numbered.
std::string large_command(size_t n)
{
    return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(size_t(1) << 20, 'x') + "\"}";
}

// How many such commands the bound lets wait: each goes with a NUL.
size_t large_commands_in_the_bound()
{
    return ZVF::MqttLink::kMaxBytes / (large_command(0).size() + 1);
}

// Sends large commands until one is refused (at most `most`); gives how many were taken.
size_t send_until_refused(void* agent, size_t most)
{
    size_t taken = 0;
    while (taken < most && zelvo_network_send_message_to_printer(agent, "DEV2", large_command(taken), 1) == 0)
        ++taken;
    return taken;
}

struct FrozenPrinterRow {
    const char* name;
    bool restarted; // killed and started again, rather than thawed
    // A failure names its row, not the row's bytes (a pointer among them).
    friend void PrintTo(const FrozenPrinterRow& row, std::ostream* out) { *out << row.name; }
};

class LanPrinterFrozen : public LanPrinter, public ::testing::WithParamInterface<FrozenPrinterRow> {};

} // namespace

// Commands count against the bound from when they are taken until the MQTT
// library reports them sent: to a frozen printer, commands of 1 MiB are
// refused once the bound's bytes wait, however few the library holds. Once
// the printer reads again, they go, in order, and commands are taken again:
// thawed, all of them; killed and started again, all but those the library
// had written to the lost connection, as the rest wait for a connection.
TEST_P(LanPrinterFrozen, LargeCommandsStopAtTheBoundUntilThePrinterTakesThemAgain)
{
    connect_plain();
    set_logging_level(spdlog::level::warn); // each command's line would hold its payload
    // Lasting: a loaded machine may keep the broker frozen for longer than
    // it keeps an idle client.
    auto p = peer(true);
    p->subscribe("device/DEV2/request");
    broker->freeze();
    const size_t taken = send_until_refused(agent, 200);
    // At QoS 1 a frozen broker acknowledges none: nothing is given back.
    EXPECT_EQ(taken, large_commands_in_the_bound());
    // What the link does besides sending (a subscribe, a connect) goes ahead
    // of the commands that wait for the library to take them.
    std::shared_ptr<ZVF::MqttLink> link;
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        link = manager().m_local_link;
    }
    auto ran = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(link->post([ran](ZVF::MqttLink::OnThread&) { *ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran->load(); })) << "a task waits behind commands that cannot go";
    link.reset();

    // The number of each command that arrives, until none comes for a while.
    const auto arrivals = [&](std::unique_ptr<zvf_test::MqttPeer>& from, std::chrono::milliseconds wait) {
        std::vector<size_t> numbers;
        while (const auto got = from->next(wait))
            numbers.push_back(std::strtoul(got->payload.c_str() + 5, nullptr, 10));
        return numbers;
    };
    std::vector<size_t> arrived;
    // Killed and started again, or frozen for longer than one and a half
    // keep-alives, so that the broker dropped the link as it woke.
    bool connection_lost = GetParam().restarted;
    if (GetParam().restarted) {
        broker->kill();
        ASSERT_TRUE(host.wait([](LanEvents& h) { return h.count_state(2) == 1; }));
        EXPECT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2", "{}", 1), -4) << "not connected";
        broker->start();
        p = peer(); // the broker forgot the subscription
        p->subscribe("device/DEV2/request");
        ASSERT_TRUE(host.wait([](LanEvents& h) { return h.count_state(0) == 2; }));
        arrived = arrivals(p, 5s);
    } else {
        broker->thaw();
        arrived = arrivals(p, 5s);
        connection_lost = broker->dropped_a_client_for_its_keep_alive();
        if (connection_lost) {
            ASSERT_TRUE(host.wait([](LanEvents& h) { return h.count_state(0) == 2; }));
            for (const size_t more : arrivals(p, 5s))
                arrived.push_back(more);
        }
    }
    if (connection_lost) {
        // Those the library had written to the lost connection may be
        // lost with it; those waiting on the link all go, in order, and none
        // is dropped for the lost connection.
        ASSERT_FALSE(arrived.empty());
        EXPECT_GE(arrived.size(), taken - ZVF::MqttLink::kWindowBytes / large_command(0).size() - 1);
    } else {
        EXPECT_EQ(arrived.size(), taken) << "every one arrives";
    }
    for (size_t i = 0; i < arrived.size(); ++i)
        ASSERT_EQ(arrived[i], taken - arrived.size() + i) << "command " << i << " of those that arrived";
    EXPECT_TRUE(eventually(
        [&] { return zelvo_network_send_message_to_printer(agent, "DEV2", large_command(taken), 1) == 0; }))
        << "what the library held was never given back";
    EXPECT_EQ(finish_and_read_log().find("local_send_message, exception="), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, LanPrinterFrozen,
                         ::testing::Values(FrozenPrinterRow{"Thawed", false},
                                           FrozenPrinterRow{"KilledAndStarted", true}),
                         [](const ::testing::TestParamInfo<FrozenPrinterRow>& row) { return row.param.name; });

// A printer frozen with the bound's commands waiting, then switched away
// from: its link goes, and what it held goes with it. The MQTT library
// keeps for good what it was handed for a peer that read none of it, which
// is at most the window.
TEST_F(LanPrinter, AFrozenPrinterSwitchedAwayFromLeavesAtMostTheWindowBehind)
{
    connect_plain();
    set_logging_level(spdlog::level::warn);
    const size_t baseline = zvf_test::live_heap_bytes();
    broker->freeze();
    EXPECT_EQ(send_until_refused(agent, 200), large_commands_in_the_bound());
    std::shared_ptr<ZVF::MqttLink> link;
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        link = manager().m_local_link;
    }
    ASSERT_TRUE(eventually([&] {
        return link->handed_bytes() + large_command(0).size() + 1 > ZVF::MqttLink::kWindowBytes;
    })) << "the link's thread never handed over what the window takes";
    link.reset();

    // Nothing answers at the other printer's address.
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV3", "127.0.0.1:" + std::to_string(zvf_test::free_tcp_port()),
                                            "", "", false),
              0);
    EXPECT_EQ(zelvo_network_destroy_agent(agent), 0);
    ASSERT_TRUE(ZVF::MqttLink::wait_for_all_threads(std::chrono::steady_clock::now() + 30s));
    const double kept_mib = (static_cast<double>(zvf_test::live_heap_bytes()) - static_cast<double>(baseline)) /
                            (1024.0 * 1024.0);
    EXPECT_LE(kept_mib, 16.0) << "kept after the destroy, the printer still frozen";
    broker->thaw();
}

TEST_F(LanPrinter, HostMayDisconnectFromItsOwnCallback)
{
    std::mutex mutex;
    std::condition_variable done;
    int result = 99;
    std::chrono::steady_clock::duration took{};
    zelvo_network_set_on_local_connect_fn(agent, [&](int state, std::string, std::string) {
        if (state != 0)
            return;
        const auto start = std::chrono::steady_clock::now();
        const int rc = zelvo_network_disconnect_printer(agent);
        std::lock_guard<std::mutex> lock(mutex);
        took = std::chrono::steady_clock::now() - start;
        result = rc;
        done.notify_all();
    });
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV2", plain_address(), "", "", false), 0);
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 10s, [&] { return result != 99; }));
        EXPECT_EQ(result, 0);
        EXPECT_LT(took, 1s) << "the MQTT thread must not wait for itself";
    }
    // The client goes once the callback has returned.
    ASSERT_TRUE(eventually([&] { return client_ids(broker->log()).size() == 1; }));
    EXPECT_TRUE(broker->wait_for_log("Client " + client_ids(broker->log())[0] + " disconnected", 10s));
    std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
    EXPECT_EQ(manager().m_local_link, nullptr);
}

namespace {

// The voluntary context switches of one of this process's threads so far:
// each time it went to sleep.
long voluntary_switches(pid_t tid)
{
    std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string key = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    }
    return -1;
}

} // namespace

// A message that waits for its link's connection (lost, or not made yet)
// leaves the link's thread asleep until the handlers tell of a connection,
// which sends it. Counted in the thread's wakes, whatever the machine's
// speed: a thread that looked every 20 ms slept and woke again about fifty
// times a second.
TEST(MqttLinkWait, AMessageWaitingForTheConnectionSleepsUntilTheConnectionComes)
{
    auto link = std::make_shared<ZVF::MqttLink>("test link", "tcp://127.0.0.1:1", "test-id", nullptr);
    std::atomic<pid_t> tid{0};
    ASSERT_TRUE(link->post([&tid](ZVF::MqttLink::OnThread&) { tid = static_cast<pid_t>(syscall(SYS_gettid)); }));
    ASSERT_TRUE(eventually([&] { return tid != 0; }));
    auto sent = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(link->post_message([sent](ZVF::MqttLink::OnThread&) { *sent = true; }, 10),
              ZVF::MqttLink::Queued::yes);

    // The thread has woken for the message, looked and gone back to sleep.
    std::this_thread::sleep_for(100ms);
    const long before = voluntary_switches(tid);
    std::this_thread::sleep_for(1s);
    const long slept = voluntary_switches(tid) - before;
    EXPECT_FALSE(sent->load()) << "sent without a connection";
    EXPECT_GE(before, 0);
    EXPECT_LE(slept, 3) << "the link's thread woke while nothing changed";

    link->connection_flag()->store(true);
    EXPECT_TRUE(eventually([&] { return sent->load(); })) << "the connection did not wake the link's thread";
    EXPECT_TRUE(link->retire(nullptr, [](ZVF::MqttLink::OnThread&) {}, std::chrono::steady_clock::now() + 10s));
}

TEST(PrinterAddress, OnlyAHostOrIPv4AddressWithAnOptionalPort)
{
    for (const char* good : {"127.0.0.1", "192.168.1.20:8883", "10.0.0.255:65535", "0.0.0.0:1", "localhost",
                             "printer-7.lan:1883", "a.b-c.d", "Shop3D"})
        EXPECT_TRUE(ZVF::is_printer_address(good)) << good;
    for (const char* bad : {"", "ws://127.0.0.1:80", "tcp://127.0.0.1:1883", "ssl://127.0.0.1", "127.0.0.1:0",
                            "127.0.0.1:65536", "127.0.0.1:", "127.0.0.1:080", "127.0.0.1:80:80", "256.1.1.1",
                            "01.2.3.4", "1.2.3", "1.2.3.4.5", "[::1]:1883", "::1", "host name", "a_b", "-a.b",
                            "a-.b", "a..b", ".a", "a.", "127.0.0.1/x", "h:p", "\x01"})
        EXPECT_FALSE(ZVF::is_printer_address(bad)) << bad;
    EXPECT_FALSE(ZVF::is_printer_address(std::string(64, 'a') + ".b")) << "a label of 64 characters";
    EXPECT_FALSE(ZVF::is_printer_address(std::string("127.0.0.1\0", 10)));
}

TEST_F(LanPrinter, AnotherSchemeOrAnUnsafeDeviceIdMakesNoClient)
{
    for (const std::string& bad : {std::string("ws://127.0.0.1:80"), std::string("tcp://" + plain_address()),
                                   std::string("[::1]:" + std::to_string(broker->plain_port()))}) {
        for (bool tls : {false, true}) {
            EXPECT_EQ(zelvo_network_connect_printer(agent, "DEV2", bad, kLanUser, kAccessCode, tls), 0) << bad;
            std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
            EXPECT_EQ(manager().m_local_link, nullptr) << bad;
        }
    }
    for (const std::string& bad : {std::string("+"), std::string("a/b"), std::string(""), std::string("a\x01" "b"),
                                   std::string("\xff\xfe")}) {
        EXPECT_EQ(zelvo_network_connect_printer(agent, bad, plain_address(), "", "", false), 0);
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        EXPECT_EQ(manager().m_local_link, nullptr) << bad;
    }
    EXPECT_EQ(client_ids(broker->log()).size(), 0u);
    EXPECT_EQ(host.states_now(0) + host.states_now(1), 0u) << "no connect was started, so none is reported";

    // The address is used as given: without TLS bare, with TLS behind "ssl://".
    const std::string port = std::to_string(zvf_test::free_tcp_port());
    for (bool tls : {false, true}) {
        EXPECT_EQ(zelvo_network_connect_printer(agent, "DEV2", "localhost:" + port, "", "", tls), 0);
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        ASSERT_NE(manager().m_local_link, nullptr);
        EXPECT_EQ(manager().m_local_link->server_uri(), (tls ? "ssl://localhost:" : "localhost:") + port);
    }
}

TEST_F(LanPrinter, RetryWithoutTlsKeepsCredentialsOffPlainTcp)
{
    trust_printer();
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV2", tls_address(), kLanUser, kAccessCode, true), 0);
    ASSERT_TRUE(host.wait([](LanEvents& h) { return h.count_state(0) == 1; }));
    std::shared_ptr<ZVF::MqttLink> before;
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        before = manager().m_local_link;
    }
    EXPECT_EQ(manager().local_connect_mqtt_retry_no_ssl("device/DEV2/report"), 0);
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        EXPECT_EQ(manager().m_local_link, before) << "the TLS client stays";
    }
    EXPECT_TRUE(before->connected());
    before.reset();

    // Without credentials the same address is tried over plain TCP, with the same client id.
    const std::string addr = "127.0.0.1:" + std::to_string(zvf_test::free_tcp_port());
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV2", addr, "", "", true), 0);
    std::string id;
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        id = manager().m_local_link->client_id();
    }
    EXPECT_EQ(manager().local_connect_mqtt_retry_no_ssl("device/DEV2/report"), 0);
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        ASSERT_NE(manager().m_local_link, nullptr);
        EXPECT_EQ(manager().m_local_link->server_uri(), addr);
        EXPECT_EQ(manager().m_local_link->client_id(), id);
    }

    // Without any client there is nothing to retry.
    EXPECT_EQ(zelvo_network_disconnect_printer(agent), 0);
    EXPECT_EQ(manager().local_connect_mqtt_retry_no_ssl("device/DEV2/report"), 0);
    std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
    EXPECT_EQ(manager().m_local_link, nullptr);
}

TEST_F(LanPrinter, PrintClientConnectsOverTlsAndNeverFallsBackWithCredentials)
{
    trust_printer();
    EXPECT_EQ(manager().print_disconnect_mqtt(), -1) << "no print client yet";
    EXPECT_EQ(manager().print_connect_mqtt("DEV2", tls_address(), kLanUser, kAccessCode), 1);
    ASSERT_TRUE(eventually([&] { return client_ids(broker->log()).size() == 1; }));
    // A second connect releases the first print client.
    EXPECT_EQ(manager().print_connect_mqtt("DEV2", tls_address(), kLanUser, kAccessCode), 1);
    ASSERT_TRUE(eventually([&] { return client_ids(broker->log()).size() == 2; }));
    EXPECT_TRUE(broker->wait_for_log("Client " + client_ids(broker->log())[0] + " disconnected", 5s));
    EXPECT_EQ(manager().print_disconnect_mqtt(), 0);
    EXPECT_EQ(manager().print_disconnect_mqtt(), -1);

    // A wrong access code fails at once, without a plain attempt.
    EXPECT_EQ(manager().print_connect_mqtt("DEV2", tls_address(), kLanUser, "wrong"), -1);

    // A printer that never answers the TLS handshake: with credentials
    // there is no second, plain attempt.
    SilentPeer silent;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager().print_connect_mqtt("DEV2", "127.0.0.1:" + std::to_string(silent.port()), kLanUser,
                                           kAccessCode),
              -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(silent.connections(), 1u);
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        EXPECT_EQ(manager().m_print_client, nullptr);
    }
    const std::string log = finish_and_read_log();
    EXPECT_EQ(log.find(kAccessCode), std::string::npos);
}
