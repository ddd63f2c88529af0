// The cloud MQTT connection against a real mosquitto broker with TLS and a
// password file, started by the test.

#include <cstdlib>
#include <regex>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "Eventually.h"
#include "LiveHeap.h"
#include "Mosquitto.h"
#include "MqttPeer.h"
#include "TestCerts.h"
#include "Watchdog.h"
#include "cloud/TrackingManager.h"
#include "core/Logging.h"
#include "printer/MqttCallbacks.h"
#include "printer/MqttLink.h"

using namespace std::chrono_literals;
using zvf_test::AgentFixture;
using zvf_test::eventually;
using zvf_test::Mosquitto;
using zvf_test::MqttPeer;

namespace {

const std::string kToken = "SECRET-ACCESS-TOKEN";

// Records host callbacks from the MQTT threads.
struct HostEvents {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int, int>> server_connected;
    std::vector<std::string> printers;
    std::vector<std::pair<std::string, std::string>> messages;

    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(*this); });
    }
};

} // namespace

class CloudMqtt : public AgentFixture {
protected:
    zvf_test::TempDir broker_dir;
    zvf_test::TestCerts certs = zvf_test::TestCerts::make(broker_dir.path());
    std::unique_ptr<Mosquitto> broker;
    HostEvents host;

    void SetUp() override
    {
        AgentFixture::SetUp();
        Mosquitto::Options options;
        options.certs = &certs;
        options.users = {{"u_42", kToken}, {"peer", "peerpass"}};
        broker = std::make_unique<Mosquitto>(broker_dir.path(), options);
        prepare_agent();
    }

    void TearDown() override
    {
        AgentFixture::TearDown();
        broker.reset();
    }

    // Everything a slicer sets before it connects.
    void prepare_agent(const std::string& token = kToken)
    {
        ASSERT_EQ(zelvo_network_set_cert_file(agent, certs.dir.string(), "ca.crt"), 0);
        zelvo_network_set_on_server_connected_fn(agent, [this](int rc, int reason) {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.server_connected.emplace_back(rc, reason);
            host.changed.notify_all();
        });
        zelvo_network_set_on_printer_connected_fn(agent, [this](std::string dev) {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.printers.push_back(dev);
            host.changed.notify_all();
        });
        zelvo_network_set_on_message_fn(agent, [this](std::string dev, std::string payload) {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.messages.emplace_back(dev, payload);
            host.changed.notify_all();
        });
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(token, "3600", "R1", "7200")), 0);
        std::lock_guard<std::mutex> lock(manager().m_session_mutex);
        manager().m_mqtt_url = "ssl://localhost:" + std::to_string(broker->tls_port());
    }

    std::unique_ptr<MqttPeer> peer(bool lasting = false)
    {
        return std::make_unique<MqttPeer>("ssl://localhost:" + std::to_string(broker->tls_port()), "peer", "peerpass",
                                          certs.ca_cert.string(), lasting);
    }

    void connect_and_wait()
    {
        ASSERT_EQ(zelvo_network_connect_server(agent), 0);
        ASSERT_TRUE(host.wait([](HostEvents& h) { return h.server_connected.size() >= 2; }));
        ASSERT_TRUE(zelvo_network_is_server_connected(agent));
    }
};

TEST_F(CloudMqtt, ConnectReportsTwiceAndTheBrokerSeesTheUsersIdentity)
{
    connect_and_wait();
    EXPECT_EQ(host.server_connected, (std::vector<std::pair<int, int>>{{0, 0}, {0, 0}}));
    const std::regex identity(R"(as slicer:42:[0-9a-f]{4} \(p\d, c1, k60, u'u_42'\))");
    EXPECT_TRUE(eventually([&] { return std::regex_search(broker->log(), identity); })) << broker->log();
    ASSERT_TRUE(eventually([&] { return events("start_mqtt_conn").size() == 1; }));
    EXPECT_EQ(events("start_mqtt_conn")[0].content["result"], "success");
    EXPECT_EQ(events("start_mqtt_conn")[0].content["user_id"], "42");

    // A second connect while the client exists is refused.
    EXPECT_EQ(zelvo_network_connect_server(agent), -2);
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("mqtt_cli is exists!"), std::string::npos);
    EXPECT_NE(log.find("zelvo_network_connect_server , connect_server returned error:-1"), std::string::npos);
    EXPECT_EQ(log.find(kToken), std::string::npos) << "the access token must never reach the log";
}

TEST_F(CloudMqtt, SubscribedReportsReachTheHostUnchanged)
{
    connect_and_wait();
    // Selecting the printer subscribes it, and starting a module subscribes
    // it once more: each subscription reports the printer.
    ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, "DEV1"), 0);
    ASSERT_EQ(zelvo_network_start_subscribe(agent, "device"), 0);
    ASSERT_TRUE(host.wait([](HostEvents& h) { return h.printers.size() == 2; }));
    EXPECT_EQ(host.printers, (std::vector<std::string>{"DEV1", "DEV1"}));

    auto p = peer();
    const std::string report("{\"print\":{\"nozzle\":210}}\0\x01\xff", 26);
    p->publish("device/DEV1/report", report);
    p->publish("device//DEV1//report", "{}");
    ASSERT_TRUE(host.wait([](HostEvents& h) { return !h.messages.empty(); }));
    EXPECT_EQ(host.messages[0], std::make_pair(std::string("DEV1"), report));
}

TEST_F(CloudMqtt, CommandsGoOutWithATrailingNul)
{
    EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", "{}", 0), -2) << "no connection yet";
    connect_and_wait();
    auto p = peer();
    p->subscribe("device/+/request");
    EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", "{}", 0), 0);
    const auto got = p->next(10s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, "device/DEV1/request");
    EXPECT_EQ(got->payload, std::string("{}\0", 3));
    EXPECT_FALSE(got->retained);

    // Ids that would widen or leave the topic level, and QoS outside 0..2.
    for (const std::string& bad : {std::string("+"), std::string("#"), std::string("a/b"), std::string(""),
                                   std::string("a\0b", 3)})
        EXPECT_EQ(zelvo_network_send_message(agent, bad, "{}", 0), -2);
    EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", "{}", 3), -2);
    EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", "{}", -1), -2);
    EXPECT_FALSE(p->next(300ms)) << "nothing else was published";
}

TEST_F(CloudMqtt, WildcardDeviceIsNeverSubscribed)
{
    connect_and_wait();
    ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, "+"), 0);
    ASSERT_EQ(zelvo_network_start_subscribe(agent, "device"), 0);
    auto p = peer();
    p->publish("device/OTHER/report", "{}");
    EXPECT_FALSE(host.wait([](HostEvents& h) { return !h.messages.empty() || !h.printers.empty(); }, 500ms));
}

TEST_F(CloudMqtt, RejectedLoginIsReportedOnceAsAnEvent)
{
    zelvo_network_change_user(agent, zvf_test::sign_in_result("WRONG-TOKEN", "3600", "R1", "7200"));
    ASSERT_EQ(zelvo_network_connect_server(agent), 0);
    ASSERT_TRUE(host.wait([](HostEvents& h) { return h.server_connected.size() == 1; }));
    EXPECT_NE(host.server_connected[0].first, 0);
    ASSERT_EQ(events("start_mqtt_conn").size(), 1u);
    EXPECT_EQ(events("start_mqtt_conn")[0].content["result"], "failed");
    EXPECT_EQ(events("start_mqtt_conn")[0].content["error_msg"].get<std::string>().rfind("return code=", 0), 0u);

    // The poll tries again (once the failure's handler has returned, so
    // polls right after the report may still find the connect outstanding);
    // the second failure reaches the host but records nothing.
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(zelvo_network_refresh_connection(agent), 0);
        std::lock_guard<std::mutex> lock(host.mutex);
        return host.server_connected.size() >= 2;
    }));
    EXPECT_EQ(events("start_mqtt_conn").size(), 1u);
}

TEST_F(CloudMqtt, LostBrokerIsRecoveredByOnePoll)
{
    connect_and_wait();
    ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, "DEV1"), 0);
    ASSERT_EQ(zelvo_network_start_subscribe(agent, "device"), 0);
    // Both subscriptions answered: none is left queued in the client to be
    // sent again after the reconnect.
    ASSERT_TRUE(host.wait([](HostEvents& h) { return h.printers.size() == 2; }));

    broker->kill();
    ASSERT_TRUE(eventually([&] { return !events("mqtt_lost").empty(); }));
    EXPECT_FALSE(zelvo_network_is_server_connected(agent));

    broker->start();
    const size_t connects_before = broker->count_in_log("as slicer:42:");
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(zelvo_network_refresh_connection(agent), 0); // polls while the connect runs change nothing
    ASSERT_TRUE(eventually([&] { return zelvo_network_is_server_connected(agent); }));
    EXPECT_TRUE(eventually([&] { return broker->count_in_log("as slicer:42:") == connects_before + 1; }));

    // A clean session: reports flow again only after the host subscribes again.
    auto p = peer();
    p->publish("device/DEV1/report", "{\"before\":1}");
    EXPECT_FALSE(host.wait([](HostEvents& h) { return !h.messages.empty(); }, 500ms));
    ASSERT_EQ(zelvo_network_start_subscribe(agent, "device"), 0);
    ASSERT_TRUE(host.wait([](HostEvents& h) { return h.printers.size() >= 3; }));
    p->publish("device/DEV1/report", "{\"after\":1}");
    ASSERT_TRUE(host.wait([](HostEvents& h) { return !h.messages.empty(); }));
    EXPECT_EQ(host.messages[0].second, "{\"after\":1}");
    EXPECT_EQ(broker->count_in_log("as slicer:42:"), connects_before + 1);
}

TEST_F(CloudMqtt, SignOutReleasesTheClient)
{
    connect_and_wait();
    ASSERT_EQ(zelvo_network_user_logout(agent), 0);
    EXPECT_FALSE(zelvo_network_is_server_connected(agent));
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        EXPECT_EQ(manager().m_cloud_link, nullptr);
    }
    EXPECT_TRUE(broker->wait_for_log("disconnected", 10s));
    // Without a user there is no client to make.
    EXPECT_EQ(zelvo_network_connect_server(agent), -2);
}

TEST_F(CloudMqtt, SendsRacingADisconnectStaySafe)
{
    connect_and_wait();
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&] {
            while (!stop)
                zelvo_network_send_message(agent, "DEV1", "{\"k\":1}", 0);
        });
    }
    std::this_thread::sleep_for(50ms);
    manager().disconnect_mqtt();
    std::this_thread::sleep_for(20ms);
    stop = true;
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", "{}", 0), -2);
}

TEST_F(CloudMqtt, DeviceIdsABrokerWouldRefuseNeverReachATopic)
{
    connect_and_wait();
    // Control bytes (C0, DEL, C1), bytes that are no UTF-8, an overlong
    // form, a surrogate, a non-character: discovery passes such USNs on.
    const std::vector<std::string> bad = {"a\x01" "b", "\xff\xfe", "a\x7f", "\xc2\x85", "\xc0\xaf", "\xed\xa0\x80",
                                          "\xef\xbf\xbf", "\xf4\x90\x80\x80", "abc\xe2\x82"};
    for (const std::string& id : bad) {
        ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, id), 0);
        ASSERT_EQ(zelvo_network_start_subscribe(agent, "device"), 0);
        EXPECT_EQ(zelvo_network_send_message(agent, id, "{}", 0), -2);
    }
    // The session is still the one it was: a printer with a name beyond
    // ASCII is subscribed and its report arrives.
    const std::string good = "Drucker-\xc3\xbc";
    ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, good), 0);
    ASSERT_TRUE(host.wait([&](HostEvents& h) { return !h.printers.empty(); }));
    EXPECT_EQ(host.printers, std::vector<std::string>{good});
    peer()->publish("device/" + good + "/report", "{}");
    ASSERT_TRUE(host.wait([](HostEvents& h) { return !h.messages.empty(); }));
    EXPECT_EQ(host.server_connected.size(), 2u) << "no reconnect happened";
    EXPECT_EQ(broker->count_in_log("as slicer:42:"), 1u);
}

TEST_F(CloudMqtt, HostSubscribingFromItsCallbackWhilePollingNeverDeadlocks)
{
    // No broker at the address (port 1, which no test binds): every connect
    // fails at once, and each failure reaches the host, which subscribes
    // again as it is told to after every report, while another host thread
    // polls.
    {
        std::lock_guard<std::mutex> lock(manager().m_session_mutex);
        manager().m_mqtt_url = "ssl://127.0.0.1:1";
    }
    // A connect that the library drops under load is replaced within seconds.
    {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        manager().m_cloud_conn_opts.set_connect_timeout(1);
    }
    ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, "DEV1"), 0);
    std::atomic<long> reports{0};
    zelvo_network_set_on_server_connected_fn(agent, [&](int, int) {
        ++reports;
        // The poll comes in meanwhile, and asks the library whether the
        // client is connected.
        std::this_thread::sleep_for(5ms);
        zelvo_network_start_subscribe(agent, "device");
        zelvo_network_is_server_connected(agent);
    });
    zvf_test::Watchdog watchdog(90s);
    ASSERT_EQ(zelvo_network_connect_server(agent), 0);
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        while (!stop) {
            zelvo_network_refresh_connection(agent);
            std::this_thread::sleep_for(1ms);
        }
    });
    // Ten rounds of failure, report, subscribe and reconnect: none of the
    // polls' connects is lost.
    const auto until = std::chrono::steady_clock::now() + 45s;
    while (reports < 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    stop = true;
    poller.join();
    EXPECT_GE(reports.load(), 10) << "failures and reconnects went on";
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
}

TEST_F(CloudMqtt, AConnectThatNeverReportsIsReplacedOnceItCountsAsLost)
{
    {
        std::lock_guard<std::mutex> lock(manager().m_session_mutex);
        manager().m_mqtt_url = "ssl://127.0.0.1:1";
    }
    ASSERT_EQ(zelvo_network_connect_server(agent), 0);
    ASSERT_TRUE(host.wait([](HostEvents& h) { return h.server_connected.size() == 1; }));
    ASSERT_TRUE(eventually([&] { return !manager().m_cloud_connecting; }));
    // A connect the library dropped: in flight as far as the plug-in knows,
    // and its result never comes.
    const auto in_flight_until = [&](std::chrono::steady_clock::time_point deadline) {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        manager().m_cloud_connecting = true;
        manager().m_cloud_connect_deadline = deadline;
    };
    in_flight_until(std::chrono::steady_clock::now() + 1h);
    EXPECT_EQ(zelvo_network_refresh_connection(agent), 0);
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        EXPECT_EQ(host.server_connected.size(), 1u) << "a connect still in time is not doubled";
    }
    in_flight_until(std::chrono::steady_clock::now() - 1ms);
    EXPECT_EQ(zelvo_network_refresh_connection(agent), 0);
    ASSERT_TRUE(host.wait([](HostEvents& h) { return h.server_connected.size() == 2; }));
    EXPECT_NE(finish_and_read_log().find("the connect in flight gave no result, connecting again"), std::string::npos);
}

TEST_F(CloudMqtt, SignOutFromTheConnectCallbackReturnsAtOnce)
{
    for (const std::string token : {"WRONG-TOKEN", kToken.c_str()}) {
        SCOPED_TRACE(token);
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(token, "3600", "R1", "7200")), 0);
        // Shared with the callback, which may still be running (or be called
        // late) when this round ends.
        struct Seen {
            std::atomic<int> calls{0};
            std::atomic<long> longest_ms{-1};
        };
        auto seen = std::make_shared<Seen>();
        zelvo_network_set_on_server_connected_fn(agent, [this, seen](int, int) {
            if (seen->calls++ != 0)
                return;
            const auto begin = std::chrono::steady_clock::now();
            zelvo_network_user_logout(agent);
            seen->longest_ms =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin)
                    .count();
        });
        zvf_test::Watchdog watchdog(30s);
        ASSERT_EQ(zelvo_network_connect_server(agent), 0);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
            return seen->longest_ms >= 0 && !manager().m_cloud_link;
        }));
        EXPECT_LT(seen->longest_ms.load(), 2000) << "sign-out waited on the thread it was called from";
        EXPECT_FALSE(zelvo_network_is_user_login(agent));
        // The released client's late events reach nobody.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(seen->calls.load(), 1);
    }
}

TEST_F(CloudMqtt, ConnectRacingADisconnectKeepsItsCallbackAndListener)
{
    ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, "DEV1"), 0);
    // One host thread connects while another disconnects; a client, once
    // made, keeps its callback (and with it its reports) until it is released.
    // Another client keeps the library's threads up, so that a release
    // does not wait for them to end and the rounds come quickly.
    auto other = peer();
    std::atomic<bool> stop{false};
    std::atomic<long> broken{0};
    std::atomic<long> rounds{0};
    std::thread connecting([&] {
        while (!stop)
            manager().connect_mqtt(false);
    });
    std::thread disconnecting([&] {
        while (!stop) {
            manager().disconnect_mqtt();
            ++rounds;
        }
    });
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        std::lock_guard<std::mutex> lock(manager().m_mqtt_mutex);
        if (manager().m_cloud_link && !manager().m_cloud_callback)
            ++broken;
    }
    stop = true;
    connecting.join();
    disconnecting.join();
    EXPECT_EQ(broken.load(), 0) << "in " << rounds.load() << " rounds";

    // The next client connects, subscribes and reports.
    manager().disconnect_mqtt();
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        host.server_connected.clear();
        host.printers.clear();
    }
    connect_and_wait();
    ASSERT_EQ(zelvo_network_start_subscribe(agent, "device"), 0);
    EXPECT_TRUE(host.wait([](HostEvents& h) { return !h.printers.empty(); }));
}

TEST_F(CloudMqtt, RefusedSendsAreLoggedAtInfoWithTheirFramedPayload)
{
    connect_and_wait();
    // A broker that acknowledges nothing: once the library's in-flight
    // limit is reached, the messages wait on the client's link.
    broker->freeze();
    for (int i = 0; i < 1000; ++i) {
        EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", "{}", 1), 0);
        // The library counts a message in flight once its thread has sent it.
        if (i % 50 == 49)
            std::this_thread::sleep_for(10ms);
    }
    // Destroyed while they may still wait: the one the library then
    // refuses is logged at info, the rest go without a line each.
    zelvo_network_destroy_agent(agent);
    broker->thaw();
    const std::string log = zvf_test::read_file(zvf_test::only_log_file(config.path()));
    size_t refused = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find("send_message, exception=") != std::string::npos) {
            ++refused;
            EXPECT_NE(line.find("] [I] ["), std::string::npos) << line;
        }
    }
    EXPECT_LE(refused, 1u);
    EXPECT_NE(log.find("publish_json topic=device/DEV1/request, payload={}\\0\n"), std::string::npos)
        << "the payload is logged as it goes out, its NUL escaped";
    EXPECT_EQ(log.find('\0'), std::string::npos) << "the log stays text";
}

namespace {

// A message of 1 MiB and more, numbered.
std::string large_message(size_t n)
{
    return "{\"n\":" + std::to_string(n) + ",\"pad\":\"" + std::string(size_t(1) << 20, 'x') + "\"}";
}

// How many such messages the bound lets wait: each goes with a NUL.
size_t large_messages_in_the_bound()
{
    return ZVF::MqttLink::kMaxBytes / (large_message(0).size() + 1);
}

} // namespace

// Messages count against the link's bound from when they are taken until
// the MQTT library reports them sent: to a frozen broker, messages of 1 MiB
// past the bound's bytes are refused with the line, however few of them
// the library holds. Once the broker reads again, they all go, in order,
// and messages are taken again.
TEST_F(CloudMqtt, LargeMessagesToAFrozenBrokerStopAtTheBoundUntilItTakesThemAgain)
{
    connect_and_wait();
    set_logging_level(spdlog::level::warn); // each message's line would hold its payload
    // Lasting: on a loaded machine the sends below have kept the broker
    // frozen for over 90 s, and as it woke it dropped both clients.
    auto p = peer(true);
    p->subscribe("device/DEV1/request");
    const size_t fits = large_messages_in_the_bound();
    const size_t sent = fits + 8;
    // Made before the broker freezes, which keeps its freeze short.
    std::vector<std::string> messages;
    for (size_t i = 0; i <= sent; ++i)
        messages.push_back(large_message(i));
    broker->freeze();
    for (size_t i = 0; i < sent; ++i)
        EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", messages[i], 1), 0);
    // The line comes at most once a second, with the refusals since the one
    // before: one more refusal past that second tells the rest.
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", messages[sent], 1), 0);
    messages.clear();

    broker->thaw();
    std::vector<size_t> arrived;
    while (arrived.size() < fits) {
        const auto got = p->next(20s);
        if (!got)
            break;
        arrived.push_back(std::strtoul(got->payload.c_str() + 5, nullptr, 10));
    }
    if (!broker->dropped_a_client_for_its_keep_alive()) {
        EXPECT_EQ(arrived.size(), fits) << "every one arrives";
    } else {
        // Frozen for longer than one and a half keep-alives, the broker
        // dropped the link as it woke: what the library had written to
        // that connection went with it, as with a broker restarted.
        ASSERT_FALSE(arrived.empty());
        EXPECT_GE(arrived.size(), fits - ZVF::MqttLink::kWindowBytes / (large_message(0).size() + 1) - 1);
    }
    for (size_t i = 0; i < arrived.size(); ++i)
        ASSERT_EQ(arrived[i], fits - arrived.size() + i) << "message " << i << " of those that arrived";
    // Taken again once the broker has acknowledged them (the send gives 0
    // either way: the arrival tells).
    ASSERT_TRUE(eventually([&] {
        EXPECT_EQ(zelvo_network_send_message(agent, "DEV1", large_message(sent + 1), 1), 0);
        return p->next(1s).has_value();
    }));

    const std::string log = finish_and_read_log();
    const std::regex line(R"(cloud MQTT: (\d+) messages \((\d+) bytes\) wait to be sent, (\d+) more refused)");
    size_t refused = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        // At QoS 1 a frozen broker acknowledges none: those taken all wait.
        EXPECT_EQ(std::stoul((*it)[1]), fits);
        EXPECT_GE(std::stoul((*it)[2]), fits * (large_message(0).size() + 1));
        refused += std::stoul((*it)[3]);
    }
    EXPECT_EQ(sent + 1 - refused, fits) << "only those within the bound are taken";
}

// A frozen broker with the bound's messages waiting, then a disconnect: the
// link goes, and what it held goes with it. The MQTT library keeps for good
// what it was handed for a peer that read none of it, which is at most the
// window.
TEST_F(CloudMqtt, AFrozenBrokerDisconnectedFromLeavesAtMostTheWindowBehind)
{
    connect_and_wait();
    set_logging_level(spdlog::level::warn);
    const size_t baseline = zvf_test::live_heap_bytes();
    broker->freeze();
    for (size_t i = 0; i < large_messages_in_the_bound() + 1; ++i)
        zelvo_network_send_message(agent, "DEV1", large_message(i), 1);
    std::shared_ptr<ZVF::MqttLink> link = manager().cloud_link();
    ASSERT_TRUE(eventually([&] {
        return link->handed_bytes() + large_message(0).size() + 1 > ZVF::MqttLink::kWindowBytes;
    })) << "the link's thread never handed over what the window takes";
    link.reset();
    EXPECT_EQ(manager().disconnect_mqtt(), 0);
    EXPECT_EQ(zelvo_network_destroy_agent(agent), 0);
    ASSERT_TRUE(ZVF::MqttLink::wait_for_all_threads(std::chrono::steady_clock::now() + 30s));
    const double kept_mib = (static_cast<double>(zvf_test::live_heap_bytes()) - static_cast<double>(baseline)) /
                            (1024.0 * 1024.0);
    EXPECT_LE(kept_mib, 16.0) << "kept after the destroy, the broker still frozen";
    broker->thaw();
}

TEST_F(CloudMqtt, AgentDestroyedFromTheConnectCallback)
{
    std::atomic<bool> called{false};
    std::atomic<bool> destroyed{false};
    zelvo_network_set_on_server_connected_fn(agent, [&](int, int) {
        if (!called.exchange(true)) {
            zelvo_network_destroy_agent(agent);
            destroyed = true;
        }
    });
    zvf_test::Watchdog watchdog(30s);
    ASSERT_EQ(zelvo_network_connect_server(agent), 0);
    ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
    EXPECT_EQ(g_zelvo_network_agent, nullptr);
    // The released client ends on its own, after the callback has returned.
    EXPECT_TRUE(broker->wait_for_log("disconnected", 15s));
    EXPECT_TRUE(ZVF::MqttLink::wait_for_all_threads(std::chrono::steady_clock::now() + 15s));
}
