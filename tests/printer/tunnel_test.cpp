// The camera URL and the message tunnel against real peers: the local HTTPS
// cloud, a TLS mosquitto as the cloud broker, the stream source library
// beside this program over our P2P platform layer, the device emulator as
// the printer, and a main-thread pump as the host's main thread.

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "Eventually.h"
#include "LogMask.h"
#include "MainThreadPump.h"
#include "Mosquitto.h"
#include "MqttPeer.h"
#include "SharingCloud.h"
#include "TrackingCloud.h"
#include "TunnelPrinter.h"
#include "TunnelWorld.h"
#include "cloud/TrackingManager.h"
#include "core/Http.h"
#include "printer/TunnelMqtt.h"

using namespace std::chrono_literals;
using nlohmann::json;
using zvf_test::AgentFixture;
using zvf_test::CloudServer;
using zvf_test::eventually;
using zvf_test::Reply;
using zvf_test::TunnelPrinter;

namespace tunnel_test {

// One value serves as the session's access token at sign-in, as the bearer of camera URL requests
// and as the broker password of user u_42, and the credential test checks that it is masked in the
// log.
const std::string kToken = "TUNNEL-TEST-ACCESS-TOKEN";
// Distinctive credentials of the printer, to be looked for in the log.
const std::string kAuthKey = "Kq7Zx2Vw";
const std::string kPassword = "pW9sEcReT4";

// Default emulator options with the distinctive key and password, so the log checks can search for
// exactly these strings.
zvf_tools::DeviceEmulator::Options printer_options()
{
    auto options = TunnelPrinter::default_options();
    options.authkey = kAuthKey;
    options.password = kPassword;
    return options;
}

// An agent signed in against the local HTTPS cloud.
class SignedIn : public AgentFixture {
protected:
    // Built from the certificates main created, whose CA the private trust store holds, so the
    // agent's HTTPS calls to it verify.
    CloudServer https{*tunnel_world::certs};

    // The base setup runs first so that the agent and its manager exist; the host is then pointed
    // at the local cloud under /v1 before sign-in. A failed sign-in ends the test at once.
    void SetUp() override
    {
        AgentFixture::SetUp();
        manager().set_host(https.base_url() + "/v1");
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(kToken, "3600", "R1", "7200")), 0);
    }
};

// ---- Camera URL ------------------------------------------------------------------

class CameraUrl : public SignedIn {
protected:
    // Every camera URL request goes to this endpoint; each test sets its reply with https.reply.
    const std::string kPath = "/v1/iot-service/api/user/ttcode";

    // The export's result and what its callback got, if it came.
    std::optional<std::string> camera_url(void* handle, const std::string& dev_id,
                                          std::chrono::milliseconds wait = 10s)
    {
        // The promise sits in a shared_ptr held by the callback, so a callback that comes after
        // this function gave up on its wait still has a live promise to fill.
        auto result = std::make_shared<std::promise<std::string>>();
        std::future<std::string> got = result->get_future();
        // The export must return 0 for the agent and -1 for any other handle; the check is made in
        // place, whatever the callback does afterwards.
        EXPECT_EQ(zelvo_network_get_camera_url(handle, dev_id, [result](std::string url) { result->set_value(url); }),
                  handle == agent ? 0 : -1);
        // A callback that does not come within the wait yields nullopt, which never equals an
        // expected string.
        if (got.wait_for(wait) != std::future_status::ready)
            return std::nullopt;
        return got.get();
    }
};

// A successful JSON reply with a ticket becomes a ticket URL with the region lowercased ("US"
// gives region=us, "" leaves it out). Other replies become the reply's error text, or an empty
// string when there is none, the body is not JSON, or the URL or text would fail the ticket check.
TEST_F(CameraUrl, RepliesBecomeTheUrlOrTheErrorText)
{
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string region;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"full", 200, R"({"ttcode":"TT01","authkey":"A1b2C3d4","passwd":"p@ss:w/rd=1"})", "US",
         "zelvo:///TT01?authkey=A1b2C3d4&passwd=p@ss:w/rd=1&region=us"},
        {"ticket only", 200, R"({"ttcode":"TT01"})", "", "zelvo:///TT01"},
        {"no authkey", 200, R"({"ttcode":"TT01","passwd":"P"})", "", "zelvo:///TT01?passwd=P"},
        {"no ticket", 200, R"({"ttcode":null,"error":"device offline"})", "US", "device offline"},
        {"error reply", 400, R"({"error":"no such device"})", "US", "no such device"},
        {"empty error reply", 500, "", "US", ""},
        {"error reply not JSON", 502, "<html>bad gateway</html>", "US", ""},
        {"success not JSON", 200, "ticket=TT01", "US", ""},
        // What the stream source would read as another source or a file to write.
        {"query in the password", 200, R"({"ttcode":"TT01","passwd":"x&dump=/home/u/.profile"})", "US", ""},
        {"path in the ticket", 200, R"({"ttcode":"../camera/x","passwd":"P"})", "US", ""},
        {"other kind of source", 200, R"({"ttcode":"rtsp___host"})", "US", ""},
        {"encoded authkey", 200, R"({"ttcode":"TT01","authkey":"A%26dump=x"})", "US", ""},
        {"URL as error text", 200, R"({"error":"zelvo:///TT01?dump=out.bin"})", "US", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case replaces the previous reply on the same path.
        https.reply("POST", kPath, Reply(c.status, c.body));
        {
            // The region is written under the manager's session mutex, which the test takes just
            // for this write.
            std::lock_guard<std::mutex> lock(manager().m_session_mutex);
            manager().m_tutk_region = c.region;
        }
        EXPECT_EQ(camera_url(agent, "DEV1"), c.expected);
    }
    // Only the non-JSON error body is searched for; it must be logged verbatim.
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("get_camera_ttcode info failed! body=<html>bad gateway</html>"), std::string::npos) << log;
}

// The dev_id is sent as a JSON string, so its quote and backslash arrive escaped, with the exact
// spacing shown after the colon.
TEST_F(CameraUrl, RequestNamesTheUserAndCarriesTheIdAsAJsonString)
{
    https.reply("POST", kPath, Reply(200, R"({"ttcode":"TT01"})"));
    // No region is set by this test, yet the URL still carries region=us.
    EXPECT_EQ(camera_url(agent, "a\"b\\c"), "zelvo:///TT01?region=us");
    // A foreign handle gets -1 and no callback within 300ms, which is why the server records only
    // one request.
    EXPECT_EQ(camera_url(&https, "DEV1", 300ms), std::nullopt) << "a foreign handle asks nothing";
    const auto requests = https.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kPath);
    EXPECT_EQ(requests[0].body, R"({"dev_id": "a\"b\\c"})");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(requests[0].header("user-id"), "42");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("accept"), "application/json");
}

// Lines starting "=> " or "<= " switch the sent flag, and only header lines that follow "=> Send
// header" are counted. Each name is matched as a prefix including its colon.
TEST_F(CameraUrl, HeadersGoOutInThisRequestsOwnOrder)
{
    // The trace holds the header lines as they went out; the server's
    // record of them is sorted by name.
    zvf_test::TempDir dir;
    const std::filesystem::path trace = dir.path() / "trace";
    // The trace is switched off before it is read, so nothing more is written to it while it is
    // parsed.
    ASSERT_TRUE(ZVF::Http::enable_log(trace.string()));
    https.reply("POST", kPath, Reply(200, R"({"ttcode":"TT01"})"));
    EXPECT_NE(camera_url(agent, "DEV1"), std::nullopt);
    ZVF::Http::disable_log();
    std::vector<std::string> order;
    bool sent = false;
    for (const std::string& line : zvf_test::read_lines(trace)) {
        // rfind(prefix, 0) == 0 tests whether the line starts with prefix.
        if (line.rfind("=> ", 0) == 0 || line.rfind("<= ", 0) == 0)
            sent = line.rfind("=> Send header", 0) == 0;
        for (const char* name : {"accept:", "Authorization:", "user-id:", "Content-Type:"}) {
            if (sent && line.rfind(name, 0) == 0)
                order.push_back(name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"accept:", "Authorization:", "user-id:", "Content-Type:"}));
}

// Resetting the user stands for a signed-out session: no request may reach the server and the
// callback must not come within 500ms.
TEST_F(CameraUrl, NobodySignedInMeansNoRequestAndNoAnswer)
{
    https.reply("POST", kPath, Reply(200, R"({"ttcode":"TT01"})"));
    manager().m_user.reset();
    EXPECT_EQ(camera_url(agent, "DEV1", 500ms), std::nullopt);
    EXPECT_TRUE(https.requests().empty());
}

// ---- The tunnel ------------------------------------------------------------------

// What the host heard, and on which thread.
struct HostEvents {
    // Guards all three vectors; every callback pushes under it and then notifies changed, so a
    // wait wakes and re-checks its predicate.
    std::mutex mutex;
    std::condition_variable changed;
    // The name and thread of each printer-connected call; the name is either the bare device id or
    // "tunnel/" followed by it.
    std::vector<std::pair<std::string, std::thread::id>> printers;
    std::vector<std::tuple<std::string, std::string, std::thread::id>> messages;
    // The (rc, reason) pair of each server-connected call; SetUp waits for two of them.
    std::vector<std::pair<int, int>> server;

    // The predicate runs with the mutex held, so it may read the vectors directly. A timeout of 0s
    // still evaluates it once, and false means it never held within the timeout.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 15s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(); });
    }
    // Takes no lock itself; callers use it inside a wait, where the mutex is held.
    size_t count_printer(const std::string& name)
    {
        return std::count_if(printers.begin(), printers.end(), [&](const auto& p) { return p.first == name; });
    }
    // Whether that name was reported on that thread (with the mutex held,
    // as in a wait).
    bool heard(const std::string& name, std::thread::id on)
    {
        return std::find(printers.begin(), printers.end(), std::make_pair(name, on)) != printers.end();
    }
};

// broker_dir is declared before broker, so members are destroyed in reverse order and the broker
// stops before its directory goes.
class Tunnel : public SignedIn {
protected:
    zvf_test::TempDir broker_dir;
    std::unique_ptr<zvf_test::Mosquitto> broker;
    std::unique_ptr<TunnelPrinter> printer;
    zvf_test::MainThreadPump pump;
    HostEvents host;

    void SetUp() override
    {
        SignedIn::SetUp();
        // The broker knows two users: u_42 with the session token, which is the agent's login, and
        // peer, the test's own client.
        zvf_test::Mosquitto::Options options;
        options.certs = tunnel_world::certs;
        options.users = {{"u_42", kToken}, {"peer", "peerpass"}};
        broker = std::make_unique<zvf_test::Mosquitto>(broker_dir.path(), options);
        printer = std::make_unique<TunnelPrinter>(https, tunnel_world::device_map, printer_options());

        // The CA must be in place before connect_server so that the agent's TLS connection to the
        // broker verifies.
        ASSERT_EQ(zelvo_network_set_cert_file(agent, tunnel_world::certs->dir.string(),
                                              tunnel_world::certs->ca_cert.filename().string()),
                  0);
        zelvo_network_set_queue_on_main_fn(agent, pump.queue());
        zelvo_network_set_on_server_connected_fn(agent, [this](int rc, int reason) {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.server.emplace_back(rc, reason);
            host.changed.notify_all();
        });
        zelvo_network_set_on_printer_connected_fn(agent, [this](std::string dev) {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.printers.emplace_back(dev, std::this_thread::get_id());
            host.changed.notify_all();
        });
        zelvo_network_set_on_message_fn(agent, [this](std::string dev, std::string payload) {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.messages.emplace_back(dev, payload, std::this_thread::get_id());
            host.changed.notify_all();
        });
        {
            std::lock_guard<std::mutex> lock(manager().m_session_mutex);
            manager().m_mqtt_url = "ssl://localhost:" + std::to_string(broker->tls_port());
        }
        ASSERT_EQ(zelvo_network_connect_server(agent), 0);
        // No test starts until the server callback has fired twice.
        ASSERT_TRUE(host.wait([&] { return host.server.size() >= 2; }));
    }

    // The broker is reset only after the fixture's own teardown has run.
    void TearDown() override
    {
        SignedIn::TearDown();
        broker.reset();
    }

    const std::string& id() const { return printer->id(); }
    // A reference into the manager's tunnel, valid only while the manager keeps that tunnel.
    ZVF::TunnelMqtt& tunnel() { return *manager().m_tunnel; }

    // Selects the printer and starts the tunnel module.
    void start_tunnel()
    {
        // The printer is selected before the tunnel module starts.
        ASSERT_EQ(zelvo_network_set_user_selected_machine(agent, id()), 0);
        ASSERT_EQ(zelvo_network_start_subscribe(agent, "tunnel"), 0);
    }

    // Starts the tunnel and waits until the host hears it carries the printer.
    void start_and_wait_ready()
    {
        start_tunnel();
        // Ready means exactly one "tunnel/" report for this printer has reached the host.
        ASSERT_TRUE(host.wait([&] { return host.count_printer("tunnel/" + id()) == 1; }));
    }

    // A separate client of the same broker, used to publish as the cloud does or to watch the
    // topics the agent publishes to.
    std::unique_ptr<zvf_test::MqttPeer> peer()
    {
        return std::make_unique<zvf_test::MqttPeer>("ssl://localhost:" + std::to_string(broker->tls_port()), "peer",
                                                    "peerpass", tunnel_world::certs->ca_cert.string());
    }

    // Only the content of events named tunnel_mqtt is kept; its code field tells the outcome of
    // each attempt.
    std::vector<json> tunnel_events()
    {
        std::vector<json> found;
        for (const auto& e : events("tunnel_mqtt"))
            found.push_back(e.content);
        return found;
    }
    size_t tunnel_events_with_code(int code)
    {
        const auto all = tunnel_events();
        return std::count_if(all.begin(), all.end(), [&](const json& e) { return e["code"] == code; });
    }
};

// Once ready, the printer report must reach the host on the pump's thread, the cloud subscription
// must be dropped, and the printer must have received exactly one request (cmdtype 1, sequence 0).
// The ready event carries code 0 and status 3.
TEST_F(Tunnel, ReportsTravelThroughTheTunnelOnceItIsReady)
{
    start_and_wait_ready();
    EXPECT_TRUE(host.wait([&] { return host.heard("tunnel/" + id(), pump.id()); }))
        << "told on the host's main thread";
    EXPECT_TRUE(broker->wait_for_log("Received UNSUBSCRIBE", 5s)) << "the cloud subscription is dropped";
    EXPECT_TRUE(tunnel().is_ok(id()));
    EXPECT_EQ(printer->raw_requests(), std::vector<std::string>{R"({"cmdtype":1,"req":null,"sequence":0})"});

    ASSERT_TRUE(eventually([&] { return tunnel_events().size() == 1; }));
    const json ready = tunnel_events()[0];
    EXPECT_EQ(ready["code"], 0);
    EXPECT_EQ(ready["result"], "success");
    EXPECT_EQ(ready["status"], 3);
    EXPECT_EQ(ready["dev_id"], id());
    EXPECT_EQ(ready["dev_ota_ver"], "");
    for (const char* key : {"open_elapse", "start_elapse", "msg_received"})
        EXPECT_TRUE(ready[key].is_number_integer()) << key;

    // A report on another device's topic is not passed on as that device's.
    ASSERT_TRUE(printer->push_report(R"({"forged":true})", "device/OTHER/report"));
    // The length constructor keeps the embedded NUL and 0xff: 14 characters of JSON plus 2 bytes
    // make 16, and the host must get all 16 unchanged.
    const std::string report("{\"nozzle\":210}\0\xff", 16);
    ASSERT_TRUE(printer->push_report(report));
    ASSERT_TRUE(host.wait([&] { return !host.messages.empty(); }));
    // The pump runs whatever tasks are still queued before the messages are checked.
    pump.drain();
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        ASSERT_EQ(host.messages.size(), 1u);
        EXPECT_EQ(std::get<0>(host.messages[0]), id());
        EXPECT_EQ(std::get<1>(host.messages[0]), report);
        EXPECT_EQ(std::get<2>(host.messages[0]), pump.id());
    }

    const std::string log = finish_and_read_log();
    // The tunnel URL is logged with both credentials as ***, and the log must hold neither raw
    // value anywhere.
    EXPECT_NE(log.find("TunnelMqtt::init: tunnel_url: zelvo:///" + id() + "?authkey=***&passwd=***&region=us"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("device/OTHER/report does not belong to the tunnel's device"), std::string::npos);
    EXPECT_EQ(log.find(kAuthKey), std::string::npos) << "the printer's key never reaches the log";
    EXPECT_EQ(log.find(kPassword), std::string::npos) << "nor its password";
}

TEST_F(Tunnel, PeerClosingFallsBackToTheCloudAndTriesAgain)
{
    start_and_wait_ready();
    ASSERT_TRUE(broker->wait_for_log("Received UNSUBSCRIBE", 5s));
    // The SUBSCRIBE count is read after the UNSUBSCRIBE, so a later rise shows that the cloud
    // subscription was made again.
    const size_t subscribes = broker->count_in_log("Received SUBSCRIBE");
    printer->device().close_sessions();

    // Told on the main thread that the printer is back on the cloud, which
    // is subscribed again; then the tunnel opens anew.
    ASSERT_TRUE(host.wait([&] { return host.count_printer("tunnel/" + id()) == 2; }));
    std::vector<std::string> order;
    {
        std::lock_guard<std::mutex> lock(host.mutex);
        for (const auto& [name, thread] : host.printers) {
            if (thread == pump.id())
                order.push_back(name);
        }
    }
    // On the pump's thread the host must hear the tunnel, then the bare id (the printer is back on
    // the cloud), then the tunnel again. The second opening means a second URL query and one
    // code-3 event.
    EXPECT_EQ(order, (std::vector<std::string>{"tunnel/" + id(), id(), "tunnel/" + id()}));
    EXPECT_TRUE(eventually([&] { return broker->count_in_log("Received SUBSCRIBE") > subscribes; }));
    EXPECT_EQ(printer->url_queries(), 2u);
    EXPECT_TRUE(eventually([&] { return tunnel_events_with_code(3) == 1; }));
}

TEST_F(Tunnel, SilenceCountsAsAClosedPeer)
{
    // The idle limit is set before start, so the silent printer is noticed after one second.
    tunnel().set_idle_limit(1s);
    start_and_wait_ready();
    printer->device().set_silent(true);
    // As with a closed peer, the printer goes back to the cloud, reported on the pump's thread
    // with a code-3 event.
    ASSERT_TRUE(host.wait([&] { return host.heard(id(), pump.id()); }));
    EXPECT_TRUE(eventually([&] { return tunnel_events_with_code(3) == 1; }));
}

// Three failed attempts within the window: the tunnel gives up, the cloud
// keeps carrying the reports, and a new start tries at once.
class TunnelGivesUp : public Tunnel {
protected:
    // The cloud gives the same reply to every URL query. After three queries the tunnel is in
    // kGaveUp with one event for the reason, and the printer was never greeted.
    void expect_gives_up(const json& cloud_reply, int code)
    {
        printer->answer_url_queries(cloud_reply);
        start_tunnel();
        ASSERT_TRUE(eventually([&] { return tunnel().state() == ZVF::TunnelMqtt::kGaveUp; }));
        EXPECT_EQ(printer->url_queries(), 3u);
        EXPECT_EQ(tunnel_events_with_code(code), 1u) << "one event per reason";
        EXPECT_EQ(printer->device().hellos(), 0);

        auto p = peer();
        // While the tunnel has given up, reports published on the cloud topic still reach the
        // host, no new query is made and no tunnel report comes.
        p->publish("device/" + id() + "/report", "{\"cloud\":1}");
        ASSERT_TRUE(host.wait([&] { return !host.messages.empty(); }));
        EXPECT_EQ(std::get<1>(host.messages[0]), "{\"cloud\":1}");
        EXPECT_EQ(printer->url_queries(), 3u) << "no attempt while given up";
        EXPECT_EQ(host.count_printer("tunnel/" + id()), 0u);

        // A fresh start after giving up queries the URL again at once, making a fourth query.
        ASSERT_EQ(zelvo_network_start_subscribe(agent, "tunnel"), 0);
        EXPECT_TRUE(eventually([&] { return printer->url_queries() >= 4; }));
    }
};

TEST_F(TunnelGivesUp, WhenThePrinterCannotBeReached)
{
    // A well-formed ticket whose device the map does not know; the emulator never gets a hello.
    expect_gives_up({{"ttcode", "ZLVNOWHERE000001"}, {"authkey", kAuthKey}, {"passwd", kPassword}}, -31003);
}

TEST_F(TunnelGivesUp, WhenTheCloudNamesNoP2pTicket)
{
    // The '&dump=' in the password makes the built URL fail the ticket check, and the attempt is
    // recorded under code 1.
    expect_gives_up({{"ttcode", id()}, {"passwd", kPassword + "&dump=tunnel.bin"}}, 1);
}

// Stop must tell the host about the bare id synchronously on the calling thread; the 0s wait
// checks this once. After that the cloud subscription returns and the source is closed.
TEST_F(Tunnel, StopHandsTheReportsBackToTheCloud)
{
    start_and_wait_ready();
    ASSERT_TRUE(broker->wait_for_log("Received UNSUBSCRIBE", 5s));
    const size_t subscribes = broker->count_in_log("Received SUBSCRIBE");
    ASSERT_EQ(zelvo_network_stop_subscribe(agent, "tunnel"), 0);
    EXPECT_TRUE(host.wait([&] { return host.heard(id(), std::this_thread::get_id()); }, 0s))
        << "told at once, on the caller's thread";
    EXPECT_FALSE(tunnel().is_ok(id()));
    EXPECT_TRUE(eventually([&] { return broker->count_in_log("Received SUBSCRIBE") > subscribes; }));
    EXPECT_TRUE(eventually([&] { return printer->device().open_connections() == 0; })) << "the source is closed";
}

TEST_F(Tunnel, StopWaitsForTheAnswerToAQueuedRequest)
{
    // Answers are held, so the start request stays pending while stop is called.
    printer->hold_answers(true);
    start_tunnel();
    ASSERT_TRUE(eventually([&] { return printer->requests().size() == 1; }));
    ASSERT_EQ(zelvo_network_stop_subscribe(agent, "tunnel"), 0);
    std::this_thread::sleep_for(300ms);
    // 300ms after stop the connection is still open, because it closes only once the pending
    // request is answered.
    EXPECT_EQ(printer->device().open_connections(), 1) << "open until the start of push is answered";

    // The answer to request 0 releases the close. Draining the pump shows that no queued task
    // reports the tunnel as carrying the printer.
    ASSERT_TRUE(printer->answer(0));
    EXPECT_TRUE(eventually([&] { return printer->device().open_connections() == 0; }));
    pump.drain();
    EXPECT_EQ(host.count_printer("tunnel/" + id()), 0u) << "a stopped tunnel never takes the printer";
    EXPECT_FALSE(tunnel().is_ok(id()));
}

TEST_F(Tunnel, AnOldUrlAnswerNeverReachesThePrinter)
{
    // Each URL answer comes 700ms late, so the first attempt's answer is still on its way after
    // the stop 200ms later and the restart.
    printer->answer_url_queries(printer->ticket_reply(), 700ms);
    start_tunnel();
    ASSERT_TRUE(eventually([&] { return printer->url_queries() == 1; }));
    // Stopped (the worker drops that attempt) and started again while the
    // first answer is on its way.
    ASSERT_EQ(zelvo_network_stop_subscribe(agent, "tunnel"), 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(zelvo_network_start_subscribe(agent, "tunnel"), 0);
    ASSERT_TRUE(host.wait([&] { return host.count_printer("tunnel/" + id()) == 1; }));
    EXPECT_EQ(printer->url_queries(), 2u);
    std::this_thread::sleep_for(700ms);
    // After waiting out the old answer, the printer has still received only the one start request,
    // from the second attempt.
    EXPECT_EQ(printer->raw_requests(), std::vector<std::string>{R"({"cmdtype":1,"req":null,"sequence":0})"});
}

// The queue runs each task inline, and the message callback sends a command, reads the selection
// and stops the tunnel from inside the plug-in's own callback; any lock of the plug-in held across
// the call would deadlock here.
TEST_F(Tunnel, HostCallbacksMayCallBackInAndTheQueueMayRunTasksAtOnce)
{
    // A host whose queue runs each task on the spot, and whose callbacks
    // call the plug-in again: nothing of ours is locked meanwhile.
    zelvo_network_set_queue_on_main_fn(agent, [](std::function<void()> task) { task(); });
    zelvo_network_set_on_message_fn(agent, [this](std::string dev, std::string payload) {
        EXPECT_EQ(zelvo_network_send_message(agent, dev, "{\"ack\":1}", 0), 0);
        EXPECT_EQ(zelvo_network_get_user_selected_machine(agent), dev);
        EXPECT_EQ(zelvo_network_stop_subscribe(agent, "tunnel"), 0);
        std::lock_guard<std::mutex> lock(host.mutex);
        host.messages.emplace_back(dev, payload, std::this_thread::get_id());
        host.changed.notify_all();
    });
    auto p = peer();
    // The peer watches every device's request topic, where the ack sent from the callback must
    // appear.
    p->subscribe("device/+/request");
    start_and_wait_ready();
    ASSERT_TRUE(printer->push_report("{}"));
    ASSERT_TRUE(host.wait([&] { return !host.messages.empty(); }));
    // The stop inside the message callback gave the printer back to the cloud.
    EXPECT_TRUE(host.wait([&] { return host.count_printer(id()) >= 3; }));
    // next waits up to 10s and yields an empty result if nothing arrives.
    const auto command = p->next(10s);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->topic, "device/" + id() + "/request");
}

// The nine functions the tunnel calls, from a library stand-in whose
// functions are static members of Lib.
template <typename Lib>
ZelvoLib library_of()
{
    // Value-initialised, so the eight slots not set here stay null; only the nine functions the
    // tunnel calls are filled.
    ZelvoLib library{};
    library.Zelvo_Create = Lib::create;
    library.Zelvo_SetLogger = Lib::set_logger;
    library.Zelvo_Open = Lib::open;
    library.Zelvo_StartStream = Lib::start_stream;
    library.Zelvo_ReadSample = Lib::read_sample;
    library.Zelvo_SendMessage = Lib::send_message;
    library.Zelvo_Close = Lib::close;
    library.Zelvo_Destroy = Lib::destroy;
    library.Zelvo_FreeLogMsg = Lib::free_log;
    return library;
}

// Counts every call; creates nothing.
struct CountingLibrary {
    // One counter shared by every table built from this struct; each function adds to it, and the
    // int functions return -1 through the comma operator.
    static inline std::atomic<int> calls{0};
    static int create(Zelvo_TunnelHandle*, const char*) { return ++calls, -1; }
    static void set_logger(Zelvo_TunnelHandle, Zelvo_Logger, void*) { ++calls; }
    static int open(Zelvo_TunnelHandle) { return ++calls, -1; }
    static int start_stream(Zelvo_TunnelHandle, bool) { return ++calls, -1; }
    static int read_sample(Zelvo_TunnelHandle, __Zelvo_Sample*) { return ++calls, -1; }
    static int send_message(Zelvo_TunnelHandle, int, const char*, int) { return ++calls, -1; }
    static void close(Zelvo_TunnelHandle) { ++calls; }
    static void destroy(Zelvo_TunnelHandle) { ++calls; }
    static void free_log(const char*) { ++calls; }
};

TEST_F(Tunnel, ALibraryWithoutAFunctionTheTunnelNeedsIsNeverCalled)
{
    const ZelvoLib* process = zelvolib_get();
    // The tunnel itself converts to a ZelvoLib, and its bytes must equal the process's table from
    // zelvolib_get.
    EXPECT_EQ(std::memcmp(static_cast<const ZelvoLib*>(&tunnel()), process, sizeof(ZelvoLib)), 0)
        << "the tunnel calls the process's table";

    const ZelvoLib complete = library_of<CountingLibrary>();
    // The slot indices of the nine functions library_of sets; each pass nulls exactly one of them.
    const size_t needed[] = {0, 1, 2, 3, 8, 9, 11, 12, 16};
    size_t failures = 0;
    for (size_t index : needed) {
        SCOPED_TRACE("slot " + std::to_string(index));
        ZelvoLib missing = complete;
        // Slots are reached as an array of pointers, which relies on ZelvoLib being exactly 17
        // pointers.
        reinterpret_cast<void**>(&missing)[index] = nullptr;
        auto stand_alone = std::make_shared<ZVF::TunnelMqtt>(
            manager(), [](const std::string&, const std::string&) {}, [](int, const std::string&) {}, missing);
        stand_alone->attached();
        stand_alone->switch_device(id(), "");
        stand_alone->start();
        // The attempt fails as without the library: -2, recorded once.
        ASSERT_TRUE(eventually([&] { return tunnel_events_with_code(-2) == failures + 1; }));
        ++failures;
        stand_alone->detached();
    }
    // Not one function of the otherwise complete tables was called in any pass.
    EXPECT_EQ(CountingLibrary::calls, 0);
}

// Opens every source at once, never has a sample, and answers every send
// as if the peer had closed.
struct ClosingPeerLibrary {
    // Guards the logger, context and returned texts, which the tunnel's threads set and the test
    // reads.
    static inline std::mutex mutex;
    static inline Zelvo_Logger logger = nullptr;
    static inline void* context = nullptr;
    static inline std::vector<std::string> returned_texts;
    // The handle is set to the address of the caller's variable, so it is non-null, and 0 reports
    // success.
    static int create(Zelvo_TunnelHandle* handle, const char*) { return *handle = handle, 0; }
    static void set_logger(Zelvo_TunnelHandle, Zelvo_Logger to, void* with)
    {
        std::lock_guard<std::mutex> lock(mutex);
        logger = to;
        context = with;
    }
    static int open(Zelvo_TunnelHandle) { return 0; }
    static int start_stream(Zelvo_TunnelHandle, bool) { return 0; }
    // The nonzero returns are what the tunnel takes as no sample and as a closed peer.
    static int read_sample(Zelvo_TunnelHandle, __Zelvo_Sample*) { return 2; }
    static int send_message(Zelvo_TunnelHandle, int, const char*, int) { return 1; }
    static void close(Zelvo_TunnelHandle) {}
    static void destroy(Zelvo_TunnelHandle) {}
    static void free_log(const char* text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        returned_texts.push_back(text);
    }
};

TEST_F(Tunnel, ASendAnsweredAsClosedFailsTheRequestAsAClosedPeer)
{
    std::mutex mutex;
    std::vector<int> statuses;
    auto stand_alone = std::make_shared<ZVF::TunnelMqtt>(
        manager(), [](const std::string&, const std::string&) {},
        [&](int status, const std::string&) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(status);
        },
        library_of<ClosingPeerLibrary>());
    stand_alone->attached();
    stand_alone->switch_device(id(), "");
    stand_alone->start();
    // The start of push fails as with a closed peer, never as a reply
    // announcing more, and the tunnel never counts as ready.
    ASSERT_TRUE(eventually([&] { return stand_alone->state() == ZVF::TunnelMqtt::kGaveUp; }));
    // The closed send is counted once as code 3 and never as code 1.
    EXPECT_EQ(tunnel_events_with_code(3), 1u);
    EXPECT_EQ(tunnel_events_with_code(1), 0u);
    pump.drain();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(statuses.empty());
    }
    stand_alone->detached();
    stand_alone.reset();

    // A line the library logs after the tunnel is gone still finds its way back.
    Zelvo_Logger logger = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(ClosingPeerLibrary::mutex);
        logger = ClosingPeerLibrary::logger;
        context = ClosingPeerLibrary::context;
    }
    ASSERT_NE(logger, nullptr);
    static const char kLate[] = "late line";
    logger(context, 1, kLate);
    // Held until the end of the test, since the library's statics are read under it.
    std::lock_guard<std::mutex> lock(ClosingPeerLibrary::mutex);
    EXPECT_EQ(ClosingPeerLibrary::returned_texts, std::vector<std::string>{kLate});
}

TEST_F(Tunnel, CredentialsInUseStayMaskedWhileThousandsMoreComeAfterThem)
{
    // Tracking runs with its key; one of its files, whose presigned URL
    // carries a security token, and a rating picture, signed with the
    // rating storage's keys, are on their way to storage, which holds both
    // requests until the end.
    zvf_test::TrackingCloud tracking(https);
    tracking.secret = "trk-secret-IN-USE-0123456789abcdef";
    tracking.iv = "trk-iv-IN-USE-4567";
    zvf_test::SharingCloud sharing(https);
    const std::string upload_token = "upl-token-IN-USE-5e81";
    const std::string track_object = "/oss/in-use/track.zip.enc";
    tracking.upload_url_reply(Reply::json(
        json{{"message", "success"},
             {"urls",
              {{{"url", https.base_url() + track_object + "?X-Amz-Security-Token=" + upload_token +
                            "&X-Amz-Signature=0f1e2d3c4b5a"}}}}}
            .dump()));
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::atomic<int> uploads_waiting{0};
    // Each held PUT counts itself and then blocks its server thread until release is set, so both
    // uploads stay in use.
    const auto held_until_released = [&uploads_waiting, released](const zvf_test::RecordedRequest&) {
        ++uploads_waiting;
        released.wait();
        return Reply(200, "", "text/plain");
    };
    https.on("PUT", track_object, held_until_released);
    https.on_prefix("PUT", zvf_test::SharingCloud::kObjectPrefix, held_until_released);
    std::thread rating;
    // However the test ends, the server's threads are let go and the
    // upload ends before the server stops.
    const auto end_uploads = [&] {
        try {
            release.set_value();
        } catch (const std::future_error&) {
        }
        if (rating.joinable())
            rating.join();
    };
    // Its destructor runs end_uploads even when an ASSERT returns early, which lets the blocked
    // server threads go and joins the rating thread before the fixture tears the server down.
    struct AtEnd {
        std::function<void()> run;
        ~AtEnd() { run(); }
    } at_end{end_uploads};

    // A ten-minute idle limit keeps the tunnel open through this long test.
    tunnel().set_idle_limit(std::chrono::minutes(10));
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(eventually([&] { return manager().m_tracking->current_key().complete(); }, 30s));
    start_and_wait_ready();
    // The hundred tracking events lead to the file upload whose presigned URL carries the security
    // token.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(zelvo_network_track_event(agent, "evt", json{{"i", i}}.dump()), 0);
    ASSERT_TRUE(eventually([&] { return uploads_waiting == 1; }, 30s)) << "the tracking file's upload";
    zvf_test::TempDir pictures;
    const std::string picture = (pictures.path() / "rating.jpg").string();
    std::ofstream(picture) << "picture bytes";
    // The upload blocks in the held PUT, so it runs on its own thread and is joined by
    // end_uploads.
    rating = std::thread([this, config = sharing.storage_config(), path = picture]() mutable {
        unsigned status = 0;
        std::string body;
        EXPECT_EQ(manager().put_rating_picture_oss(config, path, "M1", 1, status, body), 0);
    });
    ASSERT_TRUE(eventually([&] { return uploads_waiting == 2; }, 30s)) << "the rating picture's upload";

    // Six thousand new credentials, two at a time as camera views bring
    // them: past the bound, the oldest not in use go.
    for (int i = 0; i < 3000; ++i) {
        logmask::Batch view;
        view.remember_credential("view-key-" + std::to_string(100000 + i));
        view.remember_credential("view-pw-" + std::to_string(500000 + i));
    }

    // Then the cloud quotes each credential in use, refusing camera views.
    struct Quote {
        const char* what;
        std::vector<std::string> secrets;
    };
    // Each quote is returned as a 403 error text that names its secrets, one after another on the
    // same endpoint.
    const std::vector<Quote> quotes = {
        {"the tunnel's camera key and password", {kAuthKey, kPassword}},
        {"the tracking key", {tracking.secret, tracking.iv}},
        {"the tracking upload's security token", {upload_token}},
        {"the rating storage's keys",
         {zvf_test::SharingCloud::kKeyId, zvf_test::SharingCloud::kKeySecret, zvf_test::SharingCloud::kToken}},
        {"the session's access token", {kToken}},
    };
    std::vector<std::string> handed;
    for (const Quote& quote : quotes) {
        std::string text = "refused:";
        for (const std::string& secret : quote.secrets)
            text += " " + secret;
        https.reply("POST", "/v1/iot-service/api/user/ttcode", Reply(403, json{{"error", text}}.dump()));
        auto result = std::make_shared<std::promise<std::string>>();
        std::future<std::string> got = result->get_future();
        ASSERT_EQ(zelvo_network_get_camera_url(agent, "DEV-VIEW", [result](std::string url) { result->set_value(url); }),
                  0);
        ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << quote.what;
        handed.push_back(got.get());
    }
    // The held uploads are released and finished before the log is read.
    end_uploads();
    const std::string log = finish_and_read_log();

    EXPECT_NE(log.find("Log masking: more than 4096 credentials remembered"), std::string::npos)
        << "the memory turned over";
    for (size_t i = 0; i < quotes.size(); ++i) {
        SCOPED_TRACE(quotes[i].what);
        std::string masked = "refused:";
        for (size_t n = 0; n < quotes[i].secrets.size(); ++n)
            masked += " <redacted>";
        // Each secret, in use throughout, must come back as <redacted> both in the text handed to
        // the host and in the logged body, and must appear nowhere in the log.
        EXPECT_EQ(handed[i], masked) << "the text handed to the host";
        EXPECT_NE(log.find("get_camera_ttcode info failed! body={\"error\":\"" + masked + "\"}"), std::string::npos);
        for (const std::string& secret : quotes[i].secrets)
            EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Tunnel, DestroyDuringASlowOpenReturnsWithinTheBound)
{
    auto options = printer_options();
    // The hello is delayed six seconds, longer than the five-second bound on destroy. The printer
    // is rebuilt with these options, replacing the one from SetUp.
    options.hello_delay = 6s;
    printer = std::make_unique<TunnelPrinter>(https, tunnel_world::device_map, options);
    // Only a weak reference, so the test does not keep the tunnel alive itself.
    std::weak_ptr<ZVF::TunnelMqtt> worker_tunnel = manager().m_tunnel;
    start_tunnel();
    ASSERT_TRUE(eventually([&] { return printer->device().hellos() == 1; }));

    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
    // Destroy must return within 5s even though the open is still waiting for its hello.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_FALSE(worker_tunnel.expired()) << "the worker, still opening, keeps its tunnel";
    // The open ends; the worker closes what it opened and ends by itself.
    EXPECT_TRUE(eventually([&] { return worker_tunnel.expired(); }, 15s));
    // Once the open ends, the worker's copy of the tunnel goes away by itself and the emulator
    // reports no open connection.
    EXPECT_TRUE(eventually([&] { return printer->device().open_connections() == 0; }));
}

} // namespace tunnel_test
