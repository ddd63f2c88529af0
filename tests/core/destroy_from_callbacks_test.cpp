// The host destroys the agent from inside each kind of host callback, on
// the thread that makes it (an MQTT library thread, the discovery thread,
// the tracking thread, an HTTP request thread, the tunnel worker, the
// host's main thread, the host's calling thread in a job), while more of the
// same keep coming. Each row checks that destroy returns, that nothing of
// the agent reaches the host once it has returned, that the agent is freed
// (the sanitizer builds see any use of it afterwards), and that a new agent
// works. Every case runs in a network namespace of its own (root needed),
// where its printers are the only ones our P2P layer finds.

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "ContentPeers.h"
#include "Eventually.h"
#include "MainThreadPump.h"
#include "Mosquitto.h"
#include "MqttPeer.h"
#include "SsdpPeers.h"
#include "TestCerts.h"
#include "TrackingCloud.h"
#include "TunnelPrinter.h"
#include "Watchdog.h"
#include "netns.h"

using namespace std::chrono_literals;
using zvf_test::eventually;
using zvf_test::Reply;

namespace {

// The device map our P2P layer reads; the tunnel's rows put their printer in it.
std::filesystem::path g_device_map;

const std::string kToken = "DESTROY-TEST-ACCESS-TOKEN";
const std::string kCameraPath = "/v1/iot-service/api/user/ttcode";
const std::string kCameraReply = R"({"ttcode":"TT01","authkey":"A1b2C3d4","passwd":"482913"})";

class CallbackWorld;

struct Row {
    const char* name;
    friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
    // Makes the callback of its kind destroy the agent (through
    // destroy_here()) and starts what makes that callback come, again and
    // again.
    std::function<void(CallbackWorld&)> arm;
};

// The agent, the peers that the rows start, and what every host callback
// of a row calls.
class CallbackWorld : public zvf_test::AgentFixture {
public:
    using AgentFixture::agent;
    using AgentFixture::cloud;
    using AgentFixture::config;
    using AgentFixture::manager;

    // What every host callback of a row calls: the first one destroys the
    // agent, on whatever thread it runs; each counts whether it started
    // after destroy had returned.
    void destroy_here()
    {
        if (returned)
            ++late_callbacks;
        if (asked.exchange(true))
            return;
        result = zelvo_network_destroy_agent(old_agent);
        returned = true;
    }
    // Counts a callback of the old agent that does not destroy.
    void seen()
    {
        if (returned)
            ++late_callbacks;
    }
    // A slow callback: waits (the first time) until released.
    void hold()
    {
        if (held.exchange(true))
            return;
        eventually([&] { return release.load(); }, 120s);
    }

    void* old_agent = nullptr;
    std::atomic<bool> asked{false};
    std::atomic<bool> returned{false};
    std::atomic<int> result{1};
    std::atomic<int> late_callbacks{0};
    std::atomic<bool> stop_load{false};
    std::vector<std::thread> load;
    std::atomic<bool> lan_up{false};
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::atomic<int> lan_messages{0};
    // The agent holds the only copies of this token, in its queue-on-main
    // callback, until its very last step.
    std::shared_ptr<int> token = std::make_shared<int>(0);

    // Peers, made by the rows that need them.
    zvf_test::TempDir peer_dir;
    std::unique_ptr<zvf_test::TestCerts> certs;
    std::unique_ptr<zvf_test::Mosquitto> broker;
    std::unique_ptr<zvf_test::MqttPeer> publisher;
    std::unique_ptr<zvf_test::NotifyFlood> flood;
    std::unique_ptr<zvf_test::TrackingCloud> tracking_cloud;
    std::unique_ptr<zvf_test::MainThreadPump> pump;
    std::unique_ptr<zvf_test::TunnelPrinter> printer;

    void SetUp() override
    {
        AgentFixture::SetUp();
        old_agent = agent;
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(kToken, "3600", "R1", "7200")), 0);
    }

    void TearDown() override
    {
        stop_load = true;
        for (std::thread& thread : load)
            thread.join();
        flood.reset();
        AgentFixture::TearDown();
        publisher.reset();
        broker.reset();
        pump.reset();
        printer.reset();
    }

    // Runs `step` on a thread of its own until the row ends: the load that
    // makes the callbacks come again and again. It calls the old agent's
    // handle, which turns foreign once destroy has begun.
    void keep_doing(std::function<void()> step, std::chrono::milliseconds pause = 20ms)
    {
        load.emplace_back([this, step = std::move(step), pause] {
            while (!stop_load) {
                step();
                std::this_thread::sleep_for(pause);
            }
        });
    }

    // The cloud broker (TLS, with the user's login) and the agent pointed
    // at it; with `lan_too`, the printer's on its plain listener.
    void cloud_broker(bool lan_too = false)
    {
        certs = std::make_unique<zvf_test::TestCerts>(zvf_test::TestCerts::make(peer_dir.path()));
        zvf_test::Mosquitto::Options options;
        options.certs = certs.get();
        options.plain_listener = lan_too;
        options.users = {{"u_42", kToken}, {"peer", "peerpass"}};
        options.quiet = true;
        broker = std::make_unique<zvf_test::Mosquitto>(peer_dir.path(), options);
        ASSERT_EQ(zelvo_network_set_cert_file(agent, certs->dir.string(), "ca.crt"), 0);
        std::lock_guard<std::mutex> lock(manager().m_session_mutex);
        manager().m_mqtt_url = "ssl://localhost:" + std::to_string(broker->tls_port());
    }

    // A printer's own broker on the LAN (plain, anonymous).
    void lan_broker()
    {
        zvf_test::Mosquitto::Options options;
        options.plain_listener = true;
        options.quiet = true;
        broker = std::make_unique<zvf_test::Mosquitto>(peer_dir.path(), options);
    }

    std::string lan_address() const { return "127.0.0.1:" + std::to_string(broker->plain_port()); }

    // Reports of DEV1 as fast as the broker takes them.
    void report_flood(const std::string& uri, const std::string& user, const std::string& password,
                      const std::string& ca = "")
    {
        publisher = std::make_unique<zvf_test::MqttPeer>(uri, user, password, ca);
        keep_doing([this] {
            try {
                for (int i = 0; i < 50; ++i)
                    publisher->publish_nowait("device/DEV1/report", R"({"print":{"n":1}})");
            } catch (const mqtt::exception&) {
                // The peer's own queue is full: the next round goes on.
            }
        }, 5ms);
    }

    void connect_cloud()
    {
        ASSERT_EQ(zelvo_network_connect_server(agent), 0);
        ASSERT_TRUE(eventually([&] { return zelvo_network_is_server_connected(agent); }, 20s));
    }

    // The tunnel to a P2P printer, with the host's main thread as a pump.
    void tunnel_to_printer()
    {
        printer = std::make_unique<zvf_test::TunnelPrinter>(cloud, g_device_map);
        pump = std::make_unique<zvf_test::MainThreadPump>();
        zelvo_network_set_queue_on_main_fn(agent, [pump = pump.get(), kept = token](std::function<void()> task) {
            pump->post(std::move(task));
        });
        ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, printer->id()), 0);
        ASSERT_EQ(zelvo_network_start_subscribe(agent, "tunnel"), 0);
    }

    void cloud_print(ZVF::OnUpdateStatusFn update, ZVF::WasCancelledFn cancel)
    {
        ZVF::PrintParams params;
        params.dev_id = "DEV1";
        params.project_name = "Benchy";
        params.config_3mf_path = (config.path() / "missing.3mf").string();
        params.gcode_3mf_path = (config.path() / "missing.gcode.3mf").string();
        zelvo_network_start_print(agent, params, std::move(update), std::move(cancel));
    }
};

class DestroyFromCallback : public CallbackWorld, public ::testing::WithParamInterface<Row> {};

const std::vector<Row> kRows = {
    {"ServerConnected",
     [](CallbackWorld& t) {
         t.cloud_broker();
         zelvo_network_set_on_server_connected_fn(t.agent, [&t](int, int) { t.destroy_here(); });
         t.keep_doing([&t] { zelvo_network_refresh_connection(t.old_agent); });
         ASSERT_EQ(zelvo_network_connect_server(t.agent), 0);
     }},
    {"ServerConnectFailed",
     [](CallbackWorld& t) {
         t.cloud_broker();
         {
             std::lock_guard<std::mutex> lock(t.manager().m_session_mutex);
             t.manager().m_mqtt_url = "ssl://127.0.0.1:1";
         }
         zelvo_network_set_on_server_connected_fn(t.agent, [&t](int rc, int) {
             if (rc != 0)
                 t.destroy_here();
         });
         t.keep_doing([&t] { zelvo_network_refresh_connection(t.old_agent); });
         ASSERT_EQ(zelvo_network_connect_server(t.agent), 0);
     }},
    {"PrinterConnected",
     [](CallbackWorld& t) {
         t.cloud_broker();
         t.connect_cloud();
         zelvo_network_set_on_printer_connected_fn(t.agent, [&t](std::string) { t.destroy_here(); });
         ASSERT_EQ(zelvo_network_set_user_selected_machine(t.agent, "DEV1"), 0);
         t.keep_doing([&t] { zelvo_network_start_subscribe(t.old_agent, "device"); });
     }},
    {"CloudMessage",
     [](CallbackWorld& t) {
         t.cloud_broker();
         zelvo_network_set_on_message_fn(t.agent, [&t](std::string, std::string) { t.destroy_here(); });
         t.connect_cloud();
         ASSERT_EQ(zelvo_network_set_user_selected_machine(t.agent, "DEV1"), 0);
         ASSERT_EQ(zelvo_network_start_subscribe(t.agent, "device"), 0);
         t.report_flood("ssl://localhost:" + std::to_string(t.broker->tls_port()), "peer", "peerpass",
                        t.certs->ca_cert.string());
     }},
    {"LanMessage",
     [](CallbackWorld& t) {
         t.lan_broker();
         zelvo_network_set_on_local_message_fn(t.agent, [&t](std::string, std::string) { t.destroy_here(); });
         zelvo_network_set_on_local_connect_fn(t.agent, [&t](int, std::string, std::string) { t.seen(); });
         ASSERT_EQ(zelvo_network_connect_printer(t.agent, "DEV1", t.lan_address(), "", "", false), 0);
         t.report_flood("tcp://" + t.lan_address(), "", "");
     }},
    {"LanConnectFailed",
     [](CallbackWorld& t) {
         zelvo_network_set_on_local_connect_fn(t.agent, [&t](int state, std::string, std::string) {
             if (state == 1)
                 t.destroy_here();
         });
         t.keep_doing([&t] { zelvo_network_connect_printer(t.old_agent, "DEV1", "127.0.0.1:1", "", "", false); },
                      200ms);
     }},
    {"LanConnectionLost",
     [](CallbackWorld& t) {
         t.lan_broker();
         zelvo_network_set_on_local_connect_fn(t.agent, [&t](int state, std::string, std::string) {
             if (state == 0)
                 t.lan_up = true;
             if (state == 2)
                 t.destroy_here();
         });
         ASSERT_EQ(zelvo_network_connect_printer(t.agent, "DEV1", t.lan_address(), "", "", false), 0);
         ASSERT_TRUE(eventually([&] { return t.lan_up.load(); }, 20s));
         t.broker->kill();
     }},
    {"Ssdp",
     [](CallbackWorld& t) {
         zelvo_network_set_on_ssdp_msg_fn(t.agent, [&t](std::string) { t.destroy_here(); });
         ASSERT_TRUE(zelvo_network_start_discovery(t.agent, true, false));
         t.flood = std::make_unique<zvf_test::NotifyFlood>(
             zvf_test::notify_datagram({{"NT", zvf_test::kTarget}, {"USN", "DEV1"}, {"Location", "127.0.0.1"}}));
     }},
    {"HttpErrorOnARequestThread",
     [](CallbackWorld& t) {
         t.cloud.reply("POST", kCameraPath, Reply(500, R"({"error":"busy"})"));
         zelvo_network_set_on_http_error_fn(t.agent, [&t](unsigned, std::string) { t.destroy_here(); });
         t.keep_doing([&t] { zelvo_network_get_camera_url(t.old_agent, "DEV1", [&t](std::string) { t.seen(); }); });
     }},
    {"HttpErrorOnTheTrackingThread",
     [](CallbackWorld& t) {
         t.cloud.reply("GET", zvf_test::TrackingCloud::kKeyPath, Reply(500, "{}"));
         zelvo_network_set_on_http_error_fn(t.agent, [&t](unsigned, std::string) { t.destroy_here(); });
         ASSERT_EQ(zelvo_network_track_enable(t.agent, true), 0);
     }},
    {"CameraUrlResult",
     [](CallbackWorld& t) {
         t.cloud.reply("POST", kCameraPath, Reply(200, kCameraReply));
         t.keep_doing([&t] {
             zelvo_network_get_camera_url(t.old_agent, "DEV1", [&t](std::string) { t.destroy_here(); });
         });
     }},
    {"TunnelQueueOnTheWorker",
     [](CallbackWorld& t) {
         // The host's queue runs nothing: it destroys from its call on the
         // tunnel's worker thread.
         t.cloud.reply("POST", kCameraPath, Reply(200, kCameraReply));
         zelvo_network_set_queue_on_main_fn(t.agent,
                                            [&t, kept = t.token](std::function<void()>) { t.destroy_here(); });
         ASSERT_EQ(zelvo_network_set_user_selected_machine(t.agent, "DEV1"), 0);
         ASSERT_EQ(zelvo_network_start_subscribe(t.agent, "tunnel"), 0);
     }},
    {"TunnelReadyOnTheMainThread",
     [](CallbackWorld& t) {
         zelvo_network_set_on_printer_connected_fn(t.agent, [&t](std::string) { t.destroy_here(); });
         t.tunnel_to_printer();
     }},
    {"TunnelMessageOnTheMainThread",
     [](CallbackWorld& t) {
         zelvo_network_set_on_printer_connected_fn(t.agent, [&t](std::string) { t.seen(); });
         zelvo_network_set_on_message_fn(t.agent, [&t](std::string, std::string) { t.destroy_here(); });
         t.tunnel_to_printer();
         t.keep_doing([&t] { t.printer->push_report(R"({"print":{"n":1}})"); }, 5ms);
     }},
    {"JobUpdate",
     [](CallbackWorld& t) {
         t.cloud_print([&t](int, int, std::string) { t.destroy_here(); }, [] { return false; });
     }},
    {"PresetListCancelQuestion",
     [](CallbackWorld& t) {
         zvf_test::serve_presets(t.cloud, {{"Basic PLA", "S1"}, {"Silk PLA", "S2"}});
         zelvo_network_get_setting_list(
             t.agent, "1", [&t](int) { t.seen(); },
             [&t] {
                 t.destroy_here();
                 return false;
             });
     }},
    {"PresetListProgress",
     [](CallbackWorld& t) {
         zvf_test::serve_presets(t.cloud, {{"Basic PLA", "S1"}, {"Silk PLA", "S2"}});
         zelvo_network_get_setting_list(t.agent, "1", [&t](int) { t.destroy_here(); }, [] { return false; });
     }},
};

TEST_P(DestroyFromCallback, EndsInTimeReachesTheHostNoMoreAndANewAgentWorks)
{
    zvf_test::Watchdog watchdog(120s);
    const std::weak_ptr<int> agent_alive = token;
    zelvo_network_set_queue_on_main_fn(agent, [kept = token](std::function<void()>) {});

    GetParam().arm(*this);
    token.reset();
    ASSERT_TRUE(eventually([&] { return returned.load(); }, 60s)) << "no callback destroyed the agent";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(g_zelvo_network_agent, nullptr);

    // The load goes on a while against the old handle.
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(late_callbacks, 2) << "host callbacks of the agent started after its destroy had returned";
    EXPECT_TRUE(eventually([&] { return agent_alive.expired(); }, 30s)) << "the agent was never freed";
    stop_load = true;
    for (std::thread& thread : load)
        thread.join();
    load.clear();

    // The process goes on with a new agent on the same folder, which the
    // old agent's tear-down leaves alone.
    create_agent();
    ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result("TOKEN-B", "3600", "RB", "7200", "43")), 0);
    cloud.reply("POST", kCameraPath, Reply(200, kCameraReply));
    auto got = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(zelvo_network_get_camera_url(agent, "DEV2", [got](std::string url) { *got = !url.empty(); }), 0);
    EXPECT_TRUE(eventually([&] { return got->load(); }, 10s)) << "the new agent's request was not answered";
    EXPECT_TRUE(zelvo_network_is_user_login(agent));
}

INSTANTIATE_TEST_SUITE_P(Each, DestroyFromCallback, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// ---- A destroy whose callback runs on a thread that outlives it ---------

// The host quits the moment destroy has returned from the tracking thread's
// callback, while that thread is still on its way out: the process ends
// cleanly, run after run.
TEST(DestroyThenExit, AnExitRightAfterADestroyFromTheTrackingThreadNeverCrashes)
{
    zvf_test::CloudServer cloud;
    cloud.reply("GET", zvf_test::TrackingCloud::kKeyPath, Reply(500, "{}"));
    // A crash showed in a few of every ten release runs and in most runs
    // under the address sanitizer; each sanitized run costs ten times more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kRuns = 40;
#else
    constexpr int kRuns = 200;
#endif
    constexpr int kAtOnce = 4;
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::mutex first_mutex;
    std::string first_failure;
    std::vector<std::thread> runners;
    for (int r = 0; r < kAtOnce; ++r) {
        runners.emplace_back([&] {
            zvf_test::TempDir dir;
            for (int run = next++; run < kRuns; run = next++) {
                const std::string command = std::string(ZVF_DESTROY_EXIT_CHILD) + " " + dir.str() + " " +
                                            cloud.base_url() + " >/dev/null 2>" + dir.str() + "/stderr";
                const int status = std::system(command.c_str());
                if (status == 0)
                    continue;
                ++failures;
                std::lock_guard<std::mutex> lock(first_mutex);
                if (first_failure.empty())
                    first_failure = "run " + std::to_string(run) + ", status " + std::to_string(status) + ": " +
                                    zvf_test::read_file(dir.path() / "stderr");
            }
        });
    }
    for (std::thread& runner : runners)
        runner.join();
    EXPECT_EQ(failures, 0) << first_failure;
}

// A restart: the host destroys the agent of user A from a callback on the
// tracking thread and at once makes a new agent on the same folder, where
// user B signs in. Nothing of A's tear-down comes after: B's session stays
// on disk and B's requests are answered.
class DestroyThenRestart : public zvf_test::AgentFixture {
protected:
    void sign_in(const std::string& token, const std::string& uid)
    {
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(token, "3600", "R-" + uid, "7200", uid)),
                  0);
    }

    // B signs in on a new agent and asks for a camera URL, which must come.
    void user_b_on_a_new_agent()
    {
        create_agent();
        ASSERT_EQ(zelvo_network_start(agent), 0);
        sign_in("TOKEN-B", "2002");
        auto got = std::make_shared<std::atomic<bool>>(false);
        ASSERT_EQ(zelvo_network_get_camera_url(agent, "DEV2", [got](std::string url) { *got = !url.empty(); }), 0);
        EXPECT_TRUE(eventually([&] { return got->load(); }, 10s)) << "B's camera URL was never answered";
    }

    std::string stored_user()
    {
        const nlohmann::json stored = zvf_test::stored_config(config_file());
        return stored.value("user", nlohmann::json::object()).value("user_id", std::string());
    }
};

TEST_F(DestroyThenRestart, ANewAgentKeepsItsSessionAndItsRequests)
{
    cloud.reply("GET", zvf_test::TrackingCloud::kKeyPath, Reply(500, "{}"));
    cloud.reply("POST", kCameraPath, Reply(200, kCameraReply));
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        sign_in("TOKEN-A", "1001");
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> a_alive = token;
        zelvo_network_set_queue_on_main_fn(agent, [token](std::function<void()>) {});
        token.reset();
        auto destroyed = std::make_shared<std::atomic<int>>(1);
        void* a = agent;
        zelvo_network_set_on_http_error_fn(agent, [a, destroyed](unsigned, std::string) {
            if (*destroyed == 1)
                *destroyed = zelvo_network_destroy_agent(a);
        });
        ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
        ASSERT_TRUE(eventually([&] { return *destroyed != 1; }, 20s));
        ASSERT_EQ(*destroyed, 0);
        user_b_on_a_new_agent();
        ASSERT_TRUE(eventually([&] { return a_alive.expired(); }, 20s));
        EXPECT_EQ(stored_user(), "2002");
    }
}

// The same when a call of A outlasts destroy's wait and frees A late.
TEST_F(DestroyThenRestart, ACallThatOutlastsTheDestroyLeavesTheNewAgentAlone)
{
    cloud.reply("POST", kCameraPath, Reply(200, kCameraReply));
    zvf_test::serve_presets(cloud, {{"Basic PLA", "S1"}, {"Silk PLA", "S2"}});
    sign_in("TOKEN-A", "1001");
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> a_alive = token;
    zelvo_network_set_queue_on_main_fn(agent, [token](std::function<void()>) {});
    token.reset();
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    void* a = agent;
    std::thread call([&] {
        zelvo_network_get_setting_list(
            a, "1",
            [&](int) {
                if (!inside.exchange(true))
                    eventually([&] { return release.load(); }, 120s);
            },
            nullptr);
    });
    ASSERT_TRUE(eventually([&] { return inside.load(); }));
    EXPECT_EQ(zelvo_network_destroy_agent(a), 0);
    user_b_on_a_new_agent();
    release = true;
    call.join();
    ASSERT_TRUE(eventually([&] { return a_alive.expired(); }, 20s));
    EXPECT_EQ(stored_user(), "2002");
    auto got = std::make_shared<std::atomic<bool>>(false);
    ASSERT_EQ(zelvo_network_get_camera_url(agent, "DEV3", [got](std::string url) { *got = !url.empty(); }), 0);
    EXPECT_TRUE(eventually([&] { return got->load(); }, 10s));
}

// ---- A host callback that takes its time -----------------------------------

// The host's callback on one of our threads does not return for a long
// while (it may wait for the very thread that now destroys, signs out or
// disconnects): each of those ends in its own time all the same, and the
// rest is done once the callback returns.
struct SlowRow {
    const char* name;
    // Starts what makes the slow callback come; the callback calls hold().
    std::function<void(CallbackWorld&)> arm;
    // What the host does meanwhile on its own thread, and how long it may take.
    std::function<void(CallbackWorld&)> act;
    std::chrono::milliseconds bound;
    // Past the bound, destroy still saves (with fsync) and flushes: on a
    // loaded machine that may take a few seconds, while the faults this
    // guards against took 25 to 60. A row whose fault is a second wait of
    // the same length allows less.
    std::chrono::milliseconds margin = std::chrono::seconds(5);
    friend void PrintTo(const SlowRow& row, std::ostream* out) { *out << row.name; }
};

class SlowCallback : public CallbackWorld, public ::testing::WithParamInterface<SlowRow> {};

const auto kDestroy = [](CallbackWorld& t) { EXPECT_EQ(zelvo_network_destroy_agent(t.agent), 0); };

// Destroy while another host thread makes `call`, which itself must return
// within 1 s: it does not wait out the held callback.
std::function<void(CallbackWorld&)> destroy_beside(std::function<void(void*)> call)
{
    return [call](CallbackWorld& t) {
        std::atomic<bool> returned{false};
        std::chrono::steady_clock::duration took{};
        std::thread host([&] {
            const auto start = std::chrono::steady_clock::now();
            call(t.agent);
            took = std::chrono::steady_clock::now() - start;
            returned = true;
        });
        eventually([&] { return returned.load(); }, 1s);
        EXPECT_EQ(zelvo_network_destroy_agent(t.agent), 0);
        host.join();
        EXPECT_LT(std::chrono::duration<double>(took).count(), 1.0) << "the host's own call waited for the callback";
    };
}

void arm_held_discovery(CallbackWorld& t)
{
    zelvo_network_set_on_ssdp_msg_fn(t.agent, [&t](std::string) { t.hold(); });
    ASSERT_TRUE(zelvo_network_start_discovery(t.agent, true, false));
    t.flood = std::make_unique<zvf_test::NotifyFlood>(
        zvf_test::notify_datagram({{"NT", zvf_test::kTarget}, {"USN", "DEV1"}}));
}

// The callback on the tracking thread stops tracking and then takes its time.
void arm_held_tracking_after_a_stop(CallbackWorld& t)
{
    t.cloud.reply("GET", zvf_test::TrackingCloud::kKeyPath, Reply(500, "{}"));
    zelvo_network_set_on_http_error_fn(t.agent, [&t](unsigned, std::string) {
        if (!t.held)
            zelvo_network_track_enable(t.agent, false);
        t.hold();
    });
    ASSERT_EQ(zelvo_network_track_enable(t.agent, true), 0);
}

const std::vector<SlowRow> kSlowRows = {
    {"DestroyWhileTheServerConnectedCallbackRuns",
     [](CallbackWorld& t) {
         t.cloud_broker();
         zelvo_network_set_on_server_connected_fn(t.agent,
                                                  [&t](int, int) { t.hold(); });
         ASSERT_EQ(zelvo_network_connect_server(t.agent), 0);
     },
     kDestroy, 15s},
    {"SignOutWhileTheServerConnectedCallbackRuns",
     [](CallbackWorld& t) {
         t.cloud_broker();
         zelvo_network_set_on_server_connected_fn(t.agent,
                                                  [&t](int, int) { t.hold(); });
         ASSERT_EQ(zelvo_network_connect_server(t.agent), 0);
     },
     [](CallbackWorld& t) { EXPECT_EQ(zelvo_network_user_logout(t.agent), 0); }, 10s},
    {"SignOutWhileTheServerConnectedAndTrackingCallbacksRun",
     [](CallbackWorld& t) {
         // Each alone holds a sign-out its whole wait: together they share it.
         t.cloud_broker();
         auto connected_held = std::make_shared<std::atomic<bool>>(false);
         zelvo_network_set_on_server_connected_fn(t.agent, [&t, connected_held](int, int) {
             if (!connected_held->exchange(true))
                 eventually([&] { return t.release.load(); }, 120s);
         });
         ASSERT_EQ(zelvo_network_connect_server(t.agent), 0);
         ASSERT_TRUE(eventually([&] { return connected_held->load(); }, 30s));
         t.cloud.reply("GET", zvf_test::TrackingCloud::kKeyPath, Reply(500, "{}"));
         zelvo_network_set_on_http_error_fn(t.agent, [&t](unsigned, std::string) { t.hold(); });
         ASSERT_EQ(zelvo_network_track_enable(t.agent, true), 0);
     },
     [](CallbackWorld& t) { EXPECT_EQ(zelvo_network_user_logout(t.agent), 0); }, 10s, 2s},
    {"PrinterDisconnectWhileTheLanConnectCallbackRuns",
     [](CallbackWorld& t) {
         t.lan_broker();
         zelvo_network_set_on_local_connect_fn(
             t.agent, [&t](int, std::string, std::string) { t.hold(); });
         ASSERT_EQ(zelvo_network_connect_printer(t.agent, "DEV1", t.lan_address(), "", "", false), 0);
     },
     [](CallbackWorld& t) { EXPECT_EQ(zelvo_network_disconnect_printer(t.agent), 0); }, 10s},
    {"DestroyWhileTheDiscoveryCallbackRuns",
     [](CallbackWorld& t) {
         zelvo_network_set_on_ssdp_msg_fn(t.agent, [&t](std::string) { t.hold(); });
         ASSERT_TRUE(zelvo_network_start_discovery(t.agent, true, false));
         t.flood = std::make_unique<zvf_test::NotifyFlood>(
             zvf_test::notify_datagram({{"NT", zvf_test::kTarget}, {"USN", "DEV1"}}));
     },
     kDestroy, 15s},
    {"DestroyWhileADiscoveryStopMeetsTheCallback", arm_held_discovery,
     destroy_beside([](void* agent) { zelvo_network_start_discovery(agent, false, false); }), 15s},
    {"DestroyWhileADiscoveryRestartMeetsTheCallback", arm_held_discovery,
     destroy_beside([](void* agent) { zelvo_network_start_discovery(agent, true, false); }), 15s},
    {"DestroyWhileATrackingStartMeetsTheCallback", arm_held_tracking_after_a_stop,
     destroy_beside([](void* agent) { zelvo_network_track_enable(agent, true); }), 15s},
    {"TrackingStopWhileItsCallbackRuns",
     [](CallbackWorld& t) {
         t.cloud.reply("GET", zvf_test::TrackingCloud::kKeyPath, Reply(500, "{}"));
         zelvo_network_set_on_http_error_fn(t.agent, [&t](unsigned, std::string) { t.hold(); });
         ASSERT_EQ(zelvo_network_track_enable(t.agent, true), 0);
     },
     [](CallbackWorld& t) { EXPECT_EQ(zelvo_network_track_enable(t.agent, false), 0); }, 10s},
    {"DestroyWhileTheTrackingErrorCallbackRuns",
     [](CallbackWorld& t) {
         t.cloud.reply("GET", zvf_test::TrackingCloud::kKeyPath, Reply(500, "{}"));
         zelvo_network_set_on_http_error_fn(t.agent,
                                            [&t](unsigned, std::string) { t.hold(); });
         ASSERT_EQ(zelvo_network_track_enable(t.agent, true), 0);
     },
     kDestroy, 15s},
    {"DestroyWhileACallOutlastsTheWaitAndLanMessagesFlow",
     [](CallbackWorld& t) {
         auto& slow = t;
         t.lan_broker();
         zelvo_network_set_on_local_message_fn(t.agent, [&slow](std::string, std::string) {
             ++slow.lan_messages;
             slow.seen();
         });
         ASSERT_EQ(zelvo_network_connect_printer(t.agent, "DEV1", t.lan_address(), "", "", false), 0);
         t.report_flood("tcp://" + t.lan_address(), "", "");
         ASSERT_TRUE(eventually([&] { return slow.lan_messages > 0; }, 20s));
         zvf_test::serve_presets(t.cloud, {{"Basic PLA", "S1"}});
         void* agent = t.agent;
         t.load.emplace_back([agent, &slow] {
             zelvo_network_get_setting_list(agent, "1", [&slow](int) { slow.hold(); }, nullptr);
         });
     },
     [](CallbackWorld& t) {
         EXPECT_EQ(zelvo_network_destroy_agent(t.agent), 0);
         t.returned = true;
     },
     16s},
};

TEST_P(SlowCallback, TheHostsOwnCallEndsInItsTime)
{
    zvf_test::Watchdog watchdog(150s);
    const std::weak_ptr<int> agent_alive = token;
    zelvo_network_set_queue_on_main_fn(agent, [kept = token](std::function<void()>) {});
    token.reset();
    const SlowRow& row = GetParam();
    row.arm(*this);
    ASSERT_TRUE(eventually([&] { return held.load(); }, 30s)) << "the slow callback never came";

    const auto start = std::chrono::steady_clock::now();
    row.act(*this);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(took, row.bound + row.margin) << std::chrono::duration<double>(took).count() << " s";
    // Once destroy has returned, no host callback of the agent starts (but
    // one already running).
    std::this_thread::sleep_for(1s);
    EXPECT_LE(late_callbacks, 2) << "host callbacks after destroy returned";

    release = true;
    if (zelvo_network_is_user_login(agent) || g_zelvo_network_agent == agent)
        return; // the agent lives on: the fixture destroys it
    EXPECT_TRUE(eventually([&] { return agent_alive.expired(); }, 30s))
        << "the agent was not freed once the callback returned";
}

INSTANTIATE_TEST_SUITE_P(Each, SlowCallback, ::testing::ValuesIn(kSlowRows),
                         [](const ::testing::TestParamInfo<SlowRow>& info) { return std::string(info.param.name); });

// ---- No host thread waits on the MQTT library ------------------------------

// The MQTT library holds a lock of its own while one of its threads runs our
// handler, and the host's callback in it. With such a callback held, the
// host's own calls on the MQTT connections return at once: none of them
// waits for the library. The callback here waits for the host's thread to
// have made them, as a GUI host's callback may wait for its main thread.
struct HeldMqttRow {
    const char* name;
    // Makes the held callback come; the callback calls hold().
    std::function<void(CallbackWorld&)> arm;
    friend void PrintTo(const HeldMqttRow& row, std::ostream* out) { *out << row.name; }
};

class HeldMqttCallback : public CallbackWorld, public ::testing::WithParamInterface<HeldMqttRow> {
public:
    void connect_printer()
    {
        ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV1", lan_address(), "peer", "peerpass", false), 0);
    }
    void publish_report(const std::string& uri)
    {
        publisher = std::make_unique<zvf_test::MqttPeer>(uri, "peer", "peerpass", certs->ca_cert.string());
        keep_doing([this] { publisher->publish_nowait("device/DEV1/report", R"({"print":{"n":1}})"); }, 50ms);
    }
};

const std::vector<HeldMqttRow> kHeldMqttRows = {
    {"ServerConnected",
     [](CallbackWorld& t) {
         zelvo_network_set_on_server_connected_fn(t.agent, [&t](int, int) { t.hold(); });
         ASSERT_EQ(zelvo_network_connect_server(t.agent), 0);
     }},
    {"CloudMessage",
     [](CallbackWorld& t) {
         auto& world = static_cast<HeldMqttCallback&>(t);
         zelvo_network_set_on_message_fn(t.agent, [&t](std::string, std::string) { t.hold(); });
         world.connect_cloud();
         ASSERT_EQ(zelvo_network_set_user_selected_machine(t.agent, "DEV1"), 0);
         ASSERT_EQ(zelvo_network_start_subscribe(t.agent, "device"), 0);
         world.publish_report("ssl://localhost:" + std::to_string(t.broker->tls_port()));
     }},
    {"LanMessage",
     [](CallbackWorld& t) {
         auto& world = static_cast<HeldMqttCallback&>(t);
         // No cloud client yet: connect_server below makes the first.
         zelvo_network_set_on_local_message_fn(t.agent, [&t](std::string, std::string) { t.hold(); });
         world.connect_printer();
         world.publish_report("tcp://127.0.0.1:" + std::to_string(t.broker->plain_port()));
     }},
};

TEST_P(HeldMqttCallback, TheHostsCallsOnTheConnectionsReturnAtOnce)
{
    zvf_test::Watchdog watchdog(150s);
    cloud_broker(true);
    GetParam().arm(*this);
    ASSERT_TRUE(eventually([&] { return held.load(); }, 30s)) << "the held callback never came";

    struct Call {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Call> calls = {
        {"is_server_connected", [&] { zelvo_network_is_server_connected(agent); }},
        {"start_subscribe", [&] { zelvo_network_start_subscribe(agent, "device"); }},
        {"send_message", [&] { zelvo_network_send_message(agent, "DEV1", "{\"n\":1}", 1); }},
        {"refresh_connection", [&] { zelvo_network_refresh_connection(agent); }},
        {"set_user_selected_machine", [&] { zelvo_network_set_user_selected_machine(agent, "DEV2"); }},
        {"send_message_to_printer", [&] { zelvo_network_send_message_to_printer(agent, "DEV1", "{\"n\":1}", 1); }},
        {"change_user",
         [&] { zelvo_network_change_user(agent, zvf_test::sign_in_result(kToken, "3600", "R1", "7200")); }},
        {"connect_server", [&] { zelvo_network_connect_server(agent); }},
    };
    for (const Call& call : calls) {
        const auto start = std::chrono::steady_clock::now();
        call.make();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // A call that waited for the library would wait until release is set
        // below; a second leaves room for the sanitizers.
        EXPECT_LT(took, 1.0) << call.name << " waited for the held callback: " << took << " s";
    }
    // A new LAN client is made while the callback is held.
    if (std::string(GetParam().name) != "LanMessage") {
        const auto start = std::chrono::steady_clock::now();
        connect_printer();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(took, 1.0) << "connect_printer waited for the held callback: " << took << " s";
    }
    release = true;
    EXPECT_TRUE(eventually([&] { return zelvo_network_is_server_connected(agent); }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Each, HeldMqttCallback, ::testing::ValuesIn(kHeldMqttRows),
                         [](const ::testing::TestParamInfo<HeldMqttRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs none of it.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    const std::string error = zvf_tools::enter_private_netns();
    if (!error.empty()) {
        std::fprintf(stderr, "cannot run without a private network namespace: %s\n", error.c_str());
        return 1;
    }
    zvf_test::TempDir dir;
    g_device_map = dir.path() / "devices";
    zvf_tools::write_device_map(g_device_map.string(), {});
    // Read by the P2P layer at every connect; set before any thread runs.
    setenv("ZELVO_P2P_DEVICE_MAP", g_device_map.c_str(), 1);
    return RUN_ALL_TESTS();
}
