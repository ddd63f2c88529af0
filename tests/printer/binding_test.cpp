// Binding a printer from the host: a fake printer on the bind port and the
// local cloud server, both inside this test's network namespace.

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "DestroyRace.h"
#include "FakeBindPrinter.h"
#include "HostLogView.h"
#include "cloud/TrackingManager.h"
#include "core/Helpers.h"

using namespace std::chrono_literals;
using zvf_test::FakeBindPrinter;
using zvf_test::Reply;

namespace {

using Update = std::tuple<int, int, std::string>;
using Printer = FakeBindPrinter;

// Distinctive, so that a search of the log cannot miss it.
const std::string kTicket = "Tk7-bind-4f1c9e";
// The ticket is appended to this prefix as the last path segment. The check (GET) and the take
// (POST) use the same path.
const std::string kTicketPath = "/v1/user-service/my/ticket/";

} // namespace

// The agent is signed in, the fake printer hands out kTicket and the cloud accepts it. updates
// holds every status callback of the current bind.
class Binding : public zvf_test::AgentFixture {
protected:
    Printer printer; // 127.0.0.1:3000 of this namespace
    std::mutex mutex;
    std::vector<Update> updates;

    void SetUp() override
    {
        AgentFixture::SetUp();
        // Access token A1 is what the ticket requests must later carry as "Bearer A1".
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result("A1", "3600", "R1", "7200")), 0);
        printer.set_script(Printer::accepting(kTicket));
        cloud_accepts(kTicket);
    }

    // encoded_ticket is the segment exactly as it appears in the URL, so a ticket with special
    // characters must be passed already percent-encoded.
    void cloud_accepts(const std::string& encoded_ticket)
    {
        cloud.reply("GET", kTicketPath + encoded_ticket, Reply::json(R"({"isValid":true})"));
        cloud.reply("POST", kTicketPath + encoded_ticket, Reply::json(R"({"message":"success"})"));
    }

    ZVF::OnUpdateStatusFn recorder()
    {
        // Can be called from a thread other than the test's, hence the lock.
        return [this](int stage, int code, std::string text) {
            std::lock_guard<std::mutex> lock(mutex);
            updates.emplace_back(stage, code, text);
        };
    }

    // Clears the previous run's updates first, so updates_copy shows only this run. In these tests
    // the result is 0 on success and -5 on every failure.
    int bind(const std::string& address = "127.0.0.1", const std::string& timezone = "Europe/Berlin")
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            updates.clear();
        }
        return zelvo_network_bind(agent, address, "DEV7", "secure", timezone, true, recorder());
    }

    std::vector<Update> updates_copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return updates;
    }

    std::vector<nlohmann::json> bind_events()
    {
        std::vector<nlohmann::json> found;
        // Reads the tracking events not yet sent and keeps the content of the start_bind ones;
        // each bind run adds one.
        for (const auto& e : manager().m_tracking->pending_events()) {
            if (e.evt == "start_bind")
                found.push_back(e.content);
        }
        return found;
    }
};

namespace {

// One entry for each stage from 0 to 5, all with code 0; only the first carries a text.
const std::vector<Update> kAllStages = {{0, 0, "connecting"}, {1, 0, ""}, {2, 0, ""},
                                        {3, 0, ""},           {4, 0, ""}, {5, 0, ""}};

} // namespace

TEST_F(Binding, FullBindReportsEveryStageAndTellsThePrinterItsRegion)
{
    // The sequence id is a process-wide counter that starts at 50000, so any earlier bind in the
    // same process would shift every id this case checks.
    ASSERT_EQ(ZVF::AccountManager::m_sequence_id.load(), 50000u)
        << "the process's first login request; run this case in a process of its own, as ctest does";
    // Set before binding; it comes back as dev_ota_ver in the tracking event.
    zelvo_network_track_update_property(agent, "dev_ota_ver", "01.02.03", "string");

    // The host may call back into the plug-in from the update callback.
    cloud.reply("GET", "/v1/iot-service/api/user/bind_list", Reply::json(R"({"message":"success"})"));
    // The start values differ from the expected ones, so each check proves that the callback
    // really ran its branch.
    int nested_query = 1;
    std::string nested_user;
    size_t events_at_the_last_report = 1;
    const auto update = recorder();
    const int result = zelvo_network_bind(agent, "127.0.0.1", "DEV7", "secure", "Europe/Berlin", true,
                                          [&](int stage, int code, std::string text) {
                                              update(stage, code, text);
                                              // Calling back into the agent from inside its own
                                              // callback must work: the bind_list reply above
                                              // serves the nested status query, and the user id
                                              // comes back as "42".
                                              if (stage == 3) {
                                                  unsigned status = 0;
                                                  nested_query = zelvo_network_query_bind_status(
                                                      agent, {"DEV7"}, &status, nullptr);
                                                  nested_user = zelvo_network_get_user_id(agent);
                                              }
                                              if (stage == 5)
                                                  events_at_the_last_report = bind_events().size();
                                          });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(updates_copy(), kAllStages);
    EXPECT_EQ(nested_query, 0);
    EXPECT_EQ(nested_user, "42");
    EXPECT_EQ(events_at_the_last_report, 0u) << "the event is recorded after the last report";

    // The login request, keys sorted, the region's endpoints and the counter.
    ASSERT_EQ(printer.requests().size(), 1u);
    const std::string base = cloud.base_url() + "/v1";
    // The frame's keys come in sorted order, the sequence id is a string, and iot points at the
    // local cloud's /v1 base.
    EXPECT_EQ(printer.requests()[0],
              R"({"login":{"apix":"https://api.zelvoforge.com/","base_domain":"zelvoforge.com","command":"login",)"
              R"("e-improved":true,"emqx":"ssl://mqtt.zelvoforge.com:8883","environment":"","iot":")" +
                  base + R"(","sequence_id":"50000","timezone":"Europe/Berlin","tutk":"US","wifi":"US"}})");

    // The cloud checked the ticket, then took it, both with the user's token.
    std::vector<zvf_test::RecordedRequest> ticket_calls;
    for (const auto& r : cloud.requests()) {
        // rfind with position 0 can only match at the start, so this is a prefix test.
        if (r.path.rfind(kTicketPath, 0) == 0)
            ticket_calls.push_back(r);
    }
    ASSERT_EQ(ticket_calls.size(), 2u);
    EXPECT_EQ(ticket_calls[0].method, "GET");
    EXPECT_EQ(ticket_calls[0].path, kTicketPath + kTicket);
    EXPECT_EQ(ticket_calls[1].method, "POST");
    EXPECT_EQ(ticket_calls[1].path, kTicketPath + kTicket);
    EXPECT_EQ(ticket_calls[1].body, R"({"ticket":")" + kTicket + R"("})");
    // Both requests carry the token set in SetUp.
    for (const auto& r : ticket_calls) {
        EXPECT_EQ(r.header("Authorization"), "Bearer A1");
        EXPECT_EQ(r.header("accept"), "application/json");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
    }

    const auto events = bind_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["result"], "success");
    EXPECT_EQ(events[0]["stage"], "finish");
    EXPECT_EQ(events[0]["error_msg"], "");
    EXPECT_EQ(events[0]["dev_ip"], "127.0.0.1");
    EXPECT_EQ(events[0]["dev_id"], "DEV7");
    EXPECT_EQ(events[0]["sec_link"], "secure");
    EXPECT_EQ(events[0]["dev_ota_ver"], "01.02.03");
    // A successful bind records no recv_err.
    EXPECT_FALSE(events[0].contains("recv_err"));

    // The next run takes the next sequence id.
    EXPECT_EQ(bind(), 0);
    ASSERT_EQ(printer.requests().size(), 2u);
    EXPECT_NE(printer.requests()[1].find(R"("sequence_id":"50001")"), std::string::npos);

    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("login_bind: start bind dev_ip = 127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("login_bind: json_str = "), std::string::npos);
    EXPECT_EQ(log.find(kTicket), std::string::npos) << "the ticket must never reach the log";
}

// Each failing step makes the export return -5, ends the updates with a negative code for that
// step, and records a tracking event that names the step.
TEST_F(Binding, EachFailureEndsWithItsStepCodeAndTheExportGivesMinus5)
{
    const std::string invalid = R"({"isValid":false})";
    const std::vector<std::string> other_commands(
        21, R"({"login":{"command":"push_status","status":"wait_auth","ticket":"T"}})");
    struct Case {
        const char* name;
        Printer::Script script;
        std::string get_reply;  // the ticket check's body (status 200)
        int post_status;
        Update last;            // the final update
        const char* stage;      // tracking "stage"
        std::string error_msg;  // tracking "error_msg"
        size_t cloud_calls;     // ticket requests made
    };
    // A script that reads the login frame, then sends each payload as a frame in turn.
    auto reports = [](const std::vector<std::string>& payloads) {
        Printer::Script script{Printer::read_frame()};
        for (const auto& p : payloads)
            script.push_back(Printer::send_frame(p));
        return script;
    };
    // Hands out ticket T9, the path on which the cloud replies below are registered.
    const std::string wait_auth = Printer::login_report("wait_auth", "T9");
    const std::string json_reason = R"({"error":"","err_code":12})";
    const Case cases[] = {
        {"the ticket is not valid", reports({wait_auth}), invalid, 200,
         {3, -1050, ZVF::format_http_result(200, invalid)}, "get_ticket",
         "get ticket failed, code=200,body=" + invalid, 3},
        {"the ticket post fails", reports({wait_auth}), R"({"isValid":true})", 500,
         {3, -1060, ZVF::format_http_result(500, R"({"message":"busy"})")}, "post_ticket",
         R"(post ticket failed,code=500,body={"message":"busy"})", 4},
        {"the printer gives a reason", reports({wait_auth, Printer::login_report("FAILED", "", "nozzle hot")}),
         R"({"isValid":true})", 200, {4, -1070, "nozzle hot"}, "wait_auth",
         "parse login report failed,reason=nozzle hot", 2},
        {"the printer gives an error code", reports({wait_auth, Printer::login_report("FAILED", "", json_reason)}),
         R"({"isValid":true})", 200, {4, -1080, "12"}, "wait_auth", "parse login report failed,reason=", 2},
        // Reports of other commands only use up the 21 polls.
        {"no qualifying report", reports(other_commands), R"({"isValid":true})", 200, {2, -1040, ""},
         "recv_ticket", "get ticket timeout", 0},
        // A dot segment would take the user's token to another cloud path.
        {"ticket ..", reports(std::vector<std::string>(21, Printer::login_report("wait_auth", ".."))),
         R"({"isValid":true})", 200, {2, -1040, ""}, "recv_ticket", "get ticket timeout", 0},
        {"ticket with a line break",
         reports(std::vector<std::string>(21, Printer::login_report("wait_auth", "T\r\nX: y"))),
         R"({"isValid":true})", 200, {2, -1040, ""}, "recv_ticket", "get ticket timeout", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        printer.set_script(c.script);
        // Registered again for every case so that the GET body and the POST status match the case.
        cloud.reply("GET", kTicketPath + "T9", Reply::json(c.get_reply));
        cloud.reply("POST", kTicketPath + "T9", Reply::json(R"({"message":"busy"})", c.post_status));
        // Cleared so that cloud_calls counts only this run's requests.
        cloud.clear_requests();
        EXPECT_EQ(bind(), -5);
        const auto got = updates_copy();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), c.last);
        // One entry for each stage from 0 up to the failing one, plus the failure report. The
        // invalid ticket fails at stage 3, giving entries for stages 0 to 3 and the report, five
        // in all.
        EXPECT_EQ(got.size(), static_cast<size_t>(std::get<0>(c.last) + 2)) << "one entry update per stage reached";
        EXPECT_EQ(cloud.requests().size(), c.cloud_calls);
        const auto event = bind_events().back();
        EXPECT_EQ(event["result"], "failed");
        EXPECT_EQ(event["stage"], c.stage);
        EXPECT_EQ(event["error_msg"], c.error_msg);
        // recv_err is present exactly when the failure came while receiving from the printer: the
        // wait_auth and recv_ticket stages.
        EXPECT_EQ(event.contains("recv_err"), std::string(c.stage) == "wait_auth" ||
                                                  std::string(c.stage) == "recv_ticket");
    }

    // A login request that cannot be serialised or framed is never sent.
    printer.set_script(Printer::accepting("T9"));
    const size_t frames_before = printer.requests().size();
    // The first timezone holds a byte that is not valid UTF-8; the second is 1100 bytes long.
    for (const std::string& timezone : {std::string("Europe/\xff"), std::string(1100, 'z')}) {
        EXPECT_EQ(bind("127.0.0.1", timezone), -5);
        EXPECT_EQ(updates_copy().back(), Update(1, -1030, "publish login request failed"));
        EXPECT_EQ(bind_events().back()["stage"], "send msg");
    }
    // An unchanged count shows that no frame reached the printer for either timezone.
    EXPECT_EQ(printer.requests().size(), frames_before);
}

TEST_F(Binding, TheTicketStaysMaskedWhereverTheReportOrTheCloudQuotesIt)
{
    // Captures what the host's log sink and standard output receive during this test.
    zvf_test::HostLogView host_view;
    // The printer's report quotes its ticket in a text of its own.
    const std::string report = nlohmann::json{{"login",
                                               {{"command", "login_report"},
                                                {"status", "wait_auth"},
                                                {"ticket", kTicket},
                                                {"msg", "ticket " + kTicket + " issued"}}}}
                                   .dump();
    // The first bind succeeds. Its log must show the report's msg with the ticket replaced by
    // <redacted>.
    printer.set_script({Printer::read_frame(), Printer::send_frame(report),
                        Printer::send_frame(Printer::login_report("SUCCESS"))});
    EXPECT_EQ(bind(), 0);

    // The cloud refuses to take the ticket, quoting it.
    cloud.reply("POST", kTicketPath + kTicket,
                Reply::json(nlohmann::json{{"message", "ticket " + kTicket + " already used"}}.dump(), 500));
    // This bind fails when the ticket is taken, and the cloud's error body quotes the ticket.
    EXPECT_EQ(bind(), -5);
    // The quoted ticket appears as <redacted> in both the update text and the tracking error
    // message.
    const std::string body = R"({"message":"ticket <redacted> already used"})";
    EXPECT_EQ(updates_copy().back(), Update(3, -1060, ZVF::format_http_result(500, body)));
    EXPECT_EQ(bind_events().back()["error_msg"], "post ticket failed,code=500,body=" + body);

    const std::string log = finish_and_read_log();
    const std::string sink = host_view.sink();
    const std::string console = host_view.console();
    EXPECT_NE(log.find(R"("msg":"ticket <redacted> issued")"), std::string::npos) << log;
    // None of the three outputs may contain the raw ticket.
    for (const auto& [where, text] :
         {std::pair{"the log", &log}, {"the host's sink", &sink}, {"standard output", &console}})
        EXPECT_EQ(text->find(kTicket), std::string::npos) << where;
}

TEST_F(Binding, ATicketWithSlashesStaysOneEncodedSegment)
{
    // A ticket made of dot segments and slashes; the cloud replies are registered only on its
    // encoded form.
    printer.set_script(Printer::accepting("../../iot-service/api/user/bind"));
    cloud_accepts("..%2F..%2Fiot-service%2Fapi%2Fuser%2Fbind");
    // Success means both ticket requests reached the encoded path.
    EXPECT_EQ(bind(), 0);
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Each slash becomes %2F, so the ticket stays one segment under kTicketPath.
    for (const auto& r : requests)
        EXPECT_EQ(r.path, kTicketPath + "..%2F..%2Fiot-service%2Fapi%2Fuser%2Fbind");
}

TEST_F(Binding, AnUnreachablePrinterIsTriedThreeTimes)
{
    // Nothing listens on this address of the namespace.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bind("127.0.0.9"), -5);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 9s) << "three attempts, each followed by a 3 s pause";
    // Only the entry update and the connect failure appear; stage 0 is never left.
    EXPECT_EQ(updates_copy(), (std::vector<Update>{{0, 0, "connecting"}, {0, -1020, "connect failed"}}));
    const auto event = bind_events().back();
    EXPECT_EQ(event["stage"], "connect");
    EXPECT_EQ(event["error_msg"], "ip:127.0.0.9");
    // A failed connect never reaches the cloud.
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Binding, ConcurrentBindsNeverShareASequenceId)
{
    // Three threads bind at once, each for its own device and without a status callback.
    std::vector<std::thread> hosts;
    std::vector<int> results(3, -1);
    for (size_t i = 0; i < results.size(); ++i) {
        hosts.emplace_back([&, i] {
            results[i] = zelvo_network_bind(agent, "127.0.0.1", "DEV" + std::to_string(i), "", "UTC", false,
                                            nullptr);
        });
    }
    for (auto& t : hosts)
        t.join();
    EXPECT_EQ(results, std::vector<int>(3, 0));
    // Three distinct ids among the login frames show that each bind took its own counter value.
    std::set<std::string> ids;
    for (const auto& request : printer.requests())
        ids.insert(nlohmann::json::parse(request)["login"]["sequence_id"].get<std::string>());
    EXPECT_EQ(ids.size(), 3u);
}

TEST_F(Binding, AHostUpdateThatThrowsEndsTheBindingAtItsStage)
{
    // The host callback throws at a chosen stage. The bind then returns -5, offers a failure
    // report for that stage and records an event that quotes the exception.
    struct Case {
        int throwing_stage;
        const char* event_stage;
        Update report; // the failure report the host is offered
    } cases[] = {
        {0, "connect", {0, -1020, "host failure"}},
        {2, "recv_ticket", {2, -1040, "host failure"}},
        {4, "wait_auth", {4, -1090, "host failure"}},
        // The printer is bound, but the run has not ended yet.
        {5, "finish", {5, -1, "host failure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event_stage);
        // Counted per case, because events from earlier cases are still pending.
        const size_t events_before = bind_events().size();
        const auto record = recorder();
        auto update = [&](int stage, int code, std::string text) {
            record(stage, code, text);
            // record has already stored the entry, so the throwing stage's entry comes just before
            // the failure report.
            if (stage == c.throwing_stage)
                throw std::runtime_error("host failure");
        };
        {
            std::lock_guard<std::mutex> lock(mutex);
            updates.clear();
        }
        EXPECT_EQ(zelvo_network_bind(agent, "127.0.0.1", "DEV7", "secure", "UTC", true, update), -5);
        const auto seen = updates_copy();
        ASSERT_FALSE(seen.empty());
        // The last entry is the failure report offered after the throw; for stage 5 it carries
        // code -1.
        EXPECT_EQ(seen.back(), c.report);
        const auto events = bind_events();
        ASSERT_EQ(events.size(), events_before + 1);
        EXPECT_EQ(events.back()["result"], "failed");
        EXPECT_EQ(events.back()["stage"], c.event_stage);
        EXPECT_EQ(events.back()["error_msg"], "exception=host failure");
    }
}

TEST_F(Binding, DestroyWhileWaitingForThePrinterEndsTheBinding)
{
    // The printer hands out its ticket, then never says more: the binding
    // would wait a minute for its final word.
    printer.set_script({Printer::read_frame(), Printer::send_frame(Printer::login_report("wait_auth", kTicket))});
    // destroy_during runs the bind, waits until the predicate holds, destroys the agent, and
    // reports the results, timings and which call ended first.
    const auto race = zvf_test::destroy_during(
        agent, [&] { return bind(); },
        [&] {
            const auto seen = updates_copy();
            // Fires once stage 4 is the latest update, that is, while the bind waits for the
            // printer's final word.
            return !seen.empty() && std::get<0>(seen.back()) == 4;
        });
    EXPECT_TRUE(race.under_way);
    EXPECT_EQ(race.destroy_result, 0);
    // Far less than the minute the wait would otherwise take.
    EXPECT_LT(race.destroy_seconds, 15.0);
    EXPECT_TRUE(race.call_ended_first) << "destroy returned while the binding still ran in the agent";
    EXPECT_EQ(race.call_result, -5);
    // The run ends at stage 4 with code -1090 and an empty text.
    EXPECT_EQ(updates_copy().back(), (Update{4, -1090, ""}));
}

TEST_F(Binding, DestroyWhileThePrinterTricklesItsAnswerEndsTheBinding)
{
    // Each byte comes within the read's time-out, so that one read would
    // go on for as long as the frame lasts.
    printer.set_script({Printer::read_frame(),
                        Printer::send(Printer::frame(Printer::login_report("wait_auth", kTicket)), true, 1500ms)});
    // Destroy comes once the first read has taken a few bytes.
    std::chrono::steady_clock::time_point waiting_since;
    const auto race = zvf_test::destroy_during(
        agent, [&] { return bind(); },
        [&] {
            const auto seen = updates_copy();
            // A default time point means stage 2 has not been seen yet. The first time stage 2 is
            // the latest update, the time is taken, and the predicate fires 3.5 s after that.
            if (waiting_since == std::chrono::steady_clock::time_point() && !seen.empty() &&
                std::get<0>(seen.back()) == 2)
                waiting_since = std::chrono::steady_clock::now();
            return waiting_since != std::chrono::steady_clock::time_point() &&
                   std::chrono::steady_clock::now() - waiting_since > 3500ms;
        });
    EXPECT_TRUE(race.under_way);
    EXPECT_EQ(race.destroy_result, 0);
    // Far less than delivering the whole trickled frame would take.
    EXPECT_LT(race.destroy_seconds, 5.0);
    EXPECT_TRUE(race.call_ended_first) << "destroy returned while the binding still read the printer's answer";
    EXPECT_EQ(race.call_result, -5);
    // The run ends at stage 2 with -1040, the same report as a ticket timeout.
    EXPECT_EQ(updates_copy().back(), (Update{2, -1040, ""}));
}

TEST_F(Binding, DestroyWhileConnectingEndsTheConnect)
{
    // A printer whose accept queue is full drops every further SYN, so a
    // connect to it waits on the system's connect time-out (minutes).
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(3000);
    inet_pton(AF_INET, "127.0.0.2", &addr.sin_addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // With backlog 0, the filler's connection is never accepted and takes the queued slot, so the
    // bind's own connect stays pending.
    ASSERT_EQ(::listen(listener, 0), 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

    // Fires while only the "connecting" entry exists, that is, while the connect is still pending.
    // The sockets are closed only after the race, so the queue stays full the whole time.
    const auto race = zvf_test::destroy_during(
        agent, [&] { return bind("127.0.0.2"); }, [&] { return updates_copy().size() == 1; });
    ::close(filler);
    ::close(listener);
    EXPECT_TRUE(race.under_way);
    EXPECT_EQ(race.destroy_result, 0);
    EXPECT_LT(race.destroy_seconds, 15.0);
    EXPECT_TRUE(race.call_ended_first) << "destroy returned while the binding still waited on its connect";
    // The bind ends with -5.
    EXPECT_EQ(race.call_result, -5);
}
