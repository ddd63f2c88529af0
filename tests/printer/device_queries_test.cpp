// The cloud's device calls and the user's bind ticket, through the exports,
// against the local cloud server.

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "AgentFixture.h"

using zvf_test::Reply;

namespace {

// Tests the agent's device exports (rename, unbind, firmware, bind status, bind ticket, bind list)
// against a local cloud server that answers each method and path with a canned reply and records
// every request it gets. Before each test the fixture signs a user in, so requests carry that
// user's bearer token. Each test sets replies with cloud.reply, calls an export or the manager
// method behind it, then checks the recorded request, the return code, and sometimes the log read
// after finish_and_read_log.
const char* kInfoPath = "/v1/iot-service/api/user/device/info";
const char* kBindPath = "/v1/iot-service/api/user/bind";
const char* kVersionPath = "/v1/iot-service/api/user/device/version";
const char* kBindListPath = "/v1/iot-service/api/user/bind_list";

} // namespace

class DeviceQueries : public zvf_test::AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        // The first value given here is the token each later request must carry, as "Bearer A1".
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result("A1", "3600", "R1", "7200")), 0);
    }

    // Returns the most recent recorded request; call it only after a request was made, since
    // back() on an empty list is undefined.
    zvf_test::RecordedRequest last() { return cloud.requests().back(); }
};

TEST_F(DeviceQueries, RenameSucceedsOnlyOnSuccessAndKeepsTheReply)
{
    struct Case {
        Reply reply;
        int manager_result;
        int export_result;
    };
    // Only an exact "success" message counts: a refusal, a null message, a non-JSON body or a 404
    // each give -1 from the manager and -13 from the export.
    const Case cases[] = {
        {Reply::json(R"({"message":"success"})"), 0, 0},
        {Reply::json(R"({"message":"denied"})"), -1, -13},
        {Reply::json(R"({"message":null})"), -1, -13},
        {Reply::json("not json"), -1, -13},
        {Reply::json(R"({"message":"no such device"})", 404), -1, -13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        cloud.reply("PATCH", kInfoPath, c.reply);
        // The name holds quotes, so the expected JSON body shows them escaped as \".
        EXPECT_EQ(zelvo_network_modify_printer_name(agent, "D1", "Shop \"2\""), c.export_result);
        const auto r = last();
        EXPECT_EQ(r.method, "PATCH");
        EXPECT_EQ(r.body, R"({"dev_id":"D1","dev_name":"Shop \"2\""})");
        EXPECT_EQ(r.header("Authorization"), "Bearer A1");
        EXPECT_EQ(r.header("Content-Type"), "application/json");

        unsigned status = 0;
        std::string body;
        // The manager call sends a second request; status and body receive the reply as given,
        // whether or not it was accepted.
        EXPECT_EQ(manager().modify_device_name("D1", "N", status, body), c.manager_result);
        EXPECT_EQ(status, static_cast<unsigned>(c.reply.status));
        EXPECT_EQ(body, c.reply.body);
    }
    // Read once after all cases: a refused rename writes no manager line, yet the export logs the
    // -1 it got back.
    const std::string log = finish_and_read_log();
    EXPECT_EQ(log.find("modify_device_name failed"), std::string::npos) << "a refused rename logs nothing";
    EXPECT_NE(log.find("zelvo_network_modify_printer_name, modify_printer_name returned error:-1"),
              std::string::npos);
}

TEST_F(DeviceQueries, UnbindSendsForceFalseAndTakesSuccessOrFree)
{
    // "free" is taken as success just like "success"; any other message gives -6.
    for (const auto& [message, expected] : std::vector<std::pair<std::string, int>>{
             {"success", 0}, {"free", 0}, {"bound elsewhere", -6}}) {
        cloud.reply("DELETE", kBindPath, Reply::json(R"({"message":")" + message + R"("})"));
        EXPECT_EQ(zelvo_network_unbind(agent, "D1"), expected) << message;
        const auto r = last();
        EXPECT_EQ(r.method, "DELETE");
        EXPECT_EQ(r.body, R"({"dev_id":"D1","force":false})");
        EXPECT_EQ(r.header("Authorization"), "Bearer A1");
    }
    // A non-2xx status also gives -6, and the log line carries both status and body.
    cloud.reply("DELETE", kBindPath, Reply::json(R"({"message":"gone"})", 410));
    EXPECT_EQ(zelvo_network_unbind(agent, "D1"), -6);
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find(R"(request_user_unbind failed!, status=410, body={"message":"gone"})"), std::string::npos);
}

TEST_F(DeviceQueries, FirmwareNeedsAnIdAndEscapesIt)
{
    unsigned status = 7;
    std::string body = "kept";
    // An empty id returns -11 and leaves status and body as they were.
    EXPECT_EQ(zelvo_network_get_printer_firmware(agent, "", &status, &body), -11);
    EXPECT_TRUE(cloud.requests().empty()) << "an empty id is refused before any request";
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(body, "kept");

    const std::string reply = R"({"message":"success","devices":[{"dev_id":"a&b","firmware":[]}]})";
    cloud.reply("GET", kVersionPath, Reply::json(reply));
    EXPECT_EQ(zelvo_network_get_printer_firmware(agent, "a&b", &status, &body), 0);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body, reply);
    // The '&' in the id is percent-escaped, so it cannot start a second query parameter.
    EXPECT_EQ(last().query, "dev_id=a%26b");
    EXPECT_EQ(last().header("Content-Type"), "application/json");

    cloud.reply("GET", kVersionPath, Reply::json(R"({"message":null})"));
    // Null out-pointers are allowed; a null message still fails with -11 after the request has
    // gone out.
    EXPECT_EQ(zelvo_network_get_printer_firmware(agent, "SN1", nullptr, nullptr), -11);
    EXPECT_EQ(last().query, "dev_id=SN1");
}

TEST_F(DeviceQueries, BindStatusJoinsEscapedIdsWithALiteralComma)
{
    // One reply serves every case: a 200 counts as success whatever the body, even one that is not
    // JSON.
    cloud.reply("GET", kBindListPath, Reply(200, "any body, even not JSON", "text/plain"));
    struct Case {
        std::vector<std::string> ids;
        const char* query;
    };
    // Each id is escaped alone and the results are joined with a raw comma, so "c,d" stays one id
    // as c%2Cd; an empty list sends an empty value.
    const Case cases[] = {
        {{"a", "b"}, "dev_ids=a,b"},
        {{"a&b", "c,d", "e f"}, "dev_ids=a%26b,c%2Cd,e%20f"},
        {{}, "dev_ids="},
    };
    for (const auto& c : cases) {
        unsigned status = 0;
        std::string body;
        EXPECT_EQ(zelvo_network_query_bind_status(agent, c.ids, &status, &body), 0);
        EXPECT_EQ(last().query, c.query);
        EXPECT_EQ(last().header("Content-Type"), "application/json");
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(body, "any body, even not JSON");
    }

    cloud.reply("GET", kBindListPath, Reply::json(R"({"message":"down"})", 503));
    unsigned status = 0;
    std::string body;
    EXPECT_EQ(zelvo_network_query_bind_status(agent, {"a"}, &status, &body), -12);
    EXPECT_EQ(status, 503u);
    EXPECT_EQ(body, R"({"message":"down"})");

    // Without a user record (a new agent before start) there is no URL and no request.
    const size_t before = cloud.requests().size();
    // A fresh agent before start has no user record, so the query fails with -12 and sends
    // nothing.
    restart();
    EXPECT_EQ(zelvo_network_query_bind_status(agent, {"a"}, nullptr, nullptr), -12);
    EXPECT_EQ(cloud.requests().size(), before);
}

TEST_F(DeviceQueries, RequestBindTicketDrawsAndPostsAFreshTicket)
{
    // The ticket drawn by the GET is posted back both in the path and in the body.
    cloud.reply("GET", "/v1/user-service/user/ticket", Reply::json(R"({"ticket":"NT9"})"));
    cloud.reply("POST", "/v1/user-service/my/ticket/NT9", Reply::json(R"({"message":"success"})"));
    std::string ticket;
    EXPECT_EQ(zelvo_network_request_bind_ticket(agent, &ticket), 0);
    EXPECT_EQ(ticket, "NT9");
    ASSERT_EQ(cloud.requests().size(), 2u);
    EXPECT_EQ(cloud.requests()[1].body, R"({"ticket":"NT9"})");
    EXPECT_EQ(cloud.requests()[1].header("Authorization"), "Bearer A1");
    EXPECT_EQ(zelvo_network_request_bind_ticket(agent, nullptr), 0) << "the host may not want the ticket";

    // A reply without a usable ticket posts nothing.
    for (const char* reply : {R"({"ticket":7})", R"({"ticket":".."})", R"({"other":"x"})"}) {
        // None of these replies holds a usable ticket string, so only the GET is recorded and the
        // result is -1.
        cloud.reply("GET", "/v1/user-service/user/ticket", Reply::json(reply));
        // Cleared before each call so the count covers that call alone.
        cloud.clear_requests();
        ticket = "old";
        EXPECT_EQ(zelvo_network_request_bind_ticket(agent, &ticket), -1) << reply;
        EXPECT_EQ(cloud.requests().size(), 1u) << reply;
    }
}

TEST_F(DeviceQueries, BindListCallbackRunsOnTheRequestThreadAndMayCallBack)
{
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<int, std::string>> results;
    int nested = 1;
    std::thread::id caller = std::this_thread::get_id();
    std::thread::id called_on;
    // Calls an export back into the agent from inside the callback; nested starts at 1, so a 0
    // shows the nested query ran and succeeded.
    auto callback = [&](int code, std::string text) {
        // Any export may be called from here.
        unsigned status = 0;
        const int rc = zelvo_network_query_bind_status(agent, {"DEV1"}, &status, nullptr);
        std::lock_guard<std::mutex> lock(mutex);
        nested = rc;
        called_on = std::this_thread::get_id();
        results.emplace_back(code, text);
        done.notify_all();
    };
    // Waits up to 10 s for at least n results; gives false on timeout.
    auto wait_results = [&](size_t n) {
        std::unique_lock<std::mutex> lock(mutex);
        return done.wait_for(lock, std::chrono::seconds(10), [&] { return results.size() >= n; });
    };

    // The bind list itself is fetched with GET on kBindPath; the bind_list reply serves the
    // callback's nested query.
    cloud.reply("GET", kBindPath, Reply::json(R"({"message":"nodev"})"));
    cloud.reply("GET", kBindListPath, Reply::json("{}"));
    ASSERT_EQ(manager().request_bind_list(callback), 0);
    ASSERT_TRUE(wait_results(1));
    EXPECT_EQ(results[0], std::make_pair(0, std::string("get bind list ok")));
    EXPECT_NE(called_on, caller);
    EXPECT_EQ(nested, 0);
    EXPECT_EQ(cloud.requests()[0].header("Authorization"), "Bearer A1");
    EXPECT_FALSE(cloud.requests()[0].has_header("Content-Type"));

    // A 500 reply gives -1, with the reply body appended to the text.
    cloud.reply("GET", kBindPath, Reply::json("oops", 500));
    ASSERT_EQ(manager().request_bind_list(callback), 0);
    ASSERT_TRUE(wait_results(2));
    EXPECT_EQ(results[1], std::make_pair(-1, std::string("Get bind list failed! body=oops")));

    // After logout, request_bind_list returns -1 at once but still calls the callback with "User
    // is not login".
    ASSERT_EQ(zelvo_network_user_logout(agent), 0);
    EXPECT_EQ(manager().request_bind_list(callback), -1);
    ASSERT_TRUE(wait_results(3));
    EXPECT_EQ(results[2], std::make_pair(-1, std::string("User is not login")));
}
