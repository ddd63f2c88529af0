// Messages, print information and test reports against the local cloud
// server, and the last-report query against a report server with basic
// authentication.

#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "ContentPeers.h"

using zvf_test::AgentFixture;
using zvf_test::Reply;
using zvf_test::sign_in_result;

namespace {

// The query values sit in the path itself, so the recorded request for this route has an empty
// query, as the first loop checks.
const std::string kMessages = "/v1/user-service/my/messages/type=1&after=0&limit=20";
const std::string kPrintInfo = "/v1/iot-service/api/user/print";
const std::string kUserReport = "/v1/autotest-report-service/api/user_last_task";

// Signs in before each test, so the checks below expect the bearer token A1 and the user id 42
// that this sign-in gives the agent.
class CloudReads : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "7200")), 0);
    }
};

} // namespace

TEST_F(CloudReads, MessagesAndPrintInformation)
{
    // result is the expected return code. The reply's own status and body are what the out-values
    // must receive, on failure as well as on success.
    struct Case {
        const char* what;
        std::string path;
        Reply reply;
        int result;
    };
    // For messages only 200 counts as success, so 201 gives -1. Print information also accepts 204
    // with an empty body, and its failure code is -11 rather than -1.
    const std::vector<Case> cases = {
        {"messages 200", kMessages, Reply::json(R"({"hits":[1]})"), 0},
        {"messages 201", kMessages, Reply(201, R"({"hits":[]})"), -1},
        {"messages 500", kMessages, Reply(500, R"({"error":"down"})"), -1},
        {"print info 200", kPrintInfo, Reply::json(R"({"printed":3})"), 0},
        {"print info 204", kPrintInfo, Reply(204, ""), 0},
        {"print info 500", kPrintInfo, Reply(500, R"({"error":"down"})"), -11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the size check below sees only this case's request.
        cloud.clear_requests();
        cloud.reply("GET", c.path, c.reply);
        // These start values match no reply, so an out-value left unwritten shows up as a
        // mismatch.
        unsigned int status = 1;
        std::string body = "unchanged";
        const int result = c.path == kMessages ? zelvo_network_get_my_message(agent, 1, 0, 20, &status, &body)
                                               : zelvo_network_get_user_print_info(agent, &status, &body);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(status, static_cast<unsigned>(c.reply.status));
        EXPECT_EQ(body, c.reply.body);
        const auto requests = cloud.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, c.path);
        // Print information always asks with force=true. The message parameters travel in the
        // path, which leaves that query empty.
        EXPECT_EQ(requests[0].query, c.path == kMessages ? "" : "force=true");
        // Both GETs send a JSON Content-Type even without a body, unlike the report query in the
        // next test.
        EXPECT_EQ(requests[0].header("accept"), "application/json");
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer A1");
    }

    // A transfer failure gives its number; out-values left null are not written.
    manager().set_host("http://127.0.0.1:1/v1");
    // Port 1 on the loopback address is expected to refuse the connection. The return stays -1,
    // while the status out-value takes the transfer's failure number, 7, in place of an HTTP
    // status.
    unsigned int status = 0;
    std::string body;
    EXPECT_EQ(zelvo_network_get_my_message(agent, 1, 0, 20, &status, &body), -1);
    EXPECT_EQ(status, 7u);
    // With null out-values the calls still return their failure codes: -1 for messages and -11 for
    // print information.
    EXPECT_EQ(zelvo_network_get_my_message(agent, 1, 0, 20, nullptr, nullptr), -1);
    EXPECT_EQ(zelvo_network_get_user_print_info(agent, nullptr, nullptr), -11);
}

TEST_F(CloudReads, UserReport)
{
    // The reply fields are read in the order task_id, print_flag, report_url. A missing field is
    // skipped, but one of the wrong kind stops the reading and leaves it and every later field as
    // the caller had them. So "flag as number" writes 7 (7.9 cut down) but neither the flag nor
    // "u", and "task id as text" writes nothing although the flag is true. A boolean task id is
    // taken as the number 1, and 1e20 stops the reading.
    struct Case {
        const char* what;
        Reply reply;
        int task_id;
        bool print_flag;
        std::string url;
    };
    // The caller's values before each call: 5, false, "keep".
    const std::vector<Case> cases = {
        {"all three", Reply::json(R"({"task_id":7,"print_flag":true,"report_url":"https://r/7","x":1})"), 7, true,
         "https://r/7"},
        {"only the flag", Reply::json(R"({"print_flag":true})"), 5, true, "keep"},
        {"task id as text", Reply::json(R"({"task_id":"7","print_flag":true})"), 5, false, "keep"},
        {"flag as number", Reply::json(R"({"task_id":7.9,"print_flag":1,"report_url":"u"})"), 7, false, "keep"},
        {"task id as boolean", Reply::json(R"({"task_id":true,"report_url":"u"})"), 1, false, "u"},
        {"task id too large", Reply::json(R"({"task_id":1e20,"print_flag":true})"), 5, false, "keep"},
        {"url as number", Reply::json(R"({"task_id":-3,"print_flag":true,"report_url":9})"), -3, true, "keep"},
        {"array", Reply::json(R"([{"task_id":7}])"), 5, false, "keep"},
        {"not JSON", Reply(200, "<html>", "text/html"), 5, false, "keep"},
        {"500", Reply(500, R"({"task_id":7,"print_flag":true})"), 5, false, "keep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cloud.clear_requests();
        cloud.reply("GET", kUserReport, c.reply);
        int task_id = 5;
        bool print_flag = false;
        std::string url = "keep";
        // The call returns 0 whatever the reply, even for a 500, a non-JSON body or an array; only
        // the out-values show what was read.
        EXPECT_EQ(zelvo_network_check_user_report(agent, &task_id, &print_flag, &url), 0);
        EXPECT_EQ(task_id, c.task_id);
        EXPECT_EQ(print_flag, c.print_flag);
        EXPECT_EQ(url, c.url);
        const auto requests = cloud.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].query, "user_id=42");
        EXPECT_EQ(requests[0].header("accept"), "application/json");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer A1");
        // Unlike the message and print-information GETs, this one sends no Content-Type header.
        EXPECT_FALSE(requests[0].has_header("Content-Type"));
    }

    // Null out-values are not written.
    cloud.reply("GET", kUserReport, Reply::json(R"({"task_id":7,"print_flag":true,"report_url":"u"})"));
    // Null out-values are skipped, and the call still returns 0.
    EXPECT_EQ(zelvo_network_check_user_report(agent, nullptr, nullptr, nullptr), 0);

    // The user id cannot change the query it lands in.
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "7200", "7&admin=1")), 0);
    // Cleared after the new sign-in, so only the report query is counted.
    cloud.clear_requests();
    int task_id = 0;
    bool print_flag = false;
    std::string url;
    EXPECT_EQ(zelvo_network_check_user_report(agent, &task_id, &print_flag, &url), 0);
    ASSERT_EQ(cloud.requests().size(), 1u);
    // The user id is percent-encoded as a single value, so "7&admin=1" becomes 7%26admin%3D1 and
    // adds no parameter of its own.
    EXPECT_EQ(cloud.requests()[0].query, "user_id=7%26admin%3D1");

    // The printable shortcut asks nothing; signed out, the report is not
    // printable and nothing is asked either.
    cloud.clear_requests();
    // The shortcut sets the flag to true without touching the task id, and, as the empty request
    // list further down shows, sends nothing.
    task_id = 5;
    print_flag = false;
    EXPECT_EQ(zelvo_network_check_user_task_report(agent, &task_id, &print_flag), 0);
    EXPECT_TRUE(print_flag);
    EXPECT_EQ(task_id, 5);
    ASSERT_EQ(zelvo_network_user_logout(agent), 0);
    url = "keep";
    // Signed out, the full query writes false into the flag, leaves the task id and the address
    // untouched, and returns 0.
    EXPECT_EQ(zelvo_network_check_user_report(agent, &task_id, &print_flag, &url), 0);
    EXPECT_FALSE(print_flag);
    EXPECT_EQ(task_id, 5);
    EXPECT_EQ(url, "keep");
    EXPECT_TRUE(cloud.requests().empty());
    int other = 0;
    // An address that is not the agent handle is refused with -1.
    EXPECT_EQ(zelvo_network_check_user_report(&other, &task_id, &print_flag, &url), -1);
    EXPECT_EQ(zelvo_network_get_my_message(&other, 1, 0, 20, nullptr, nullptr), -1);
}

TEST_F(CloudReads, LastReportOfAPrinter)
{
    zvf_test::ReportServer reports("tester", "r3port-Passw0rd");
    reports.set_report("DEV 1", "https://reports.test/DEV1/latest.html");
    // Every lookup starts from "stale", so a cleared result shows as "". The lookup is a static
    // call and needs no agent.
    auto last_report = [](const std::string& dev_id) {
        std::string url = "stale";
        ZVF::AccountManager::get_machine_last_report_url(dev_id, url);
        return url;
    };

    // Without settings nothing is asked.
    zvf_test::ReportServer::clear_settings();
    // With its variables cleared, the lookup yields "" and no request reaches the server.
    EXPECT_EQ(last_report("DEV 1"), "");
    EXPECT_TRUE(reports.server.requests().empty());

    // Puts the server address and credentials back into the variables the lookup reads.
    reports.export_settings();
    EXPECT_EQ(last_report("DEV 1"), "https://reports.test/DEV1/latest.html");
    const auto requests = reports.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/device_last_task_report");
    // The device id is percent-encoded, the space becoming %20.
    EXPECT_EQ(requests[0].query, "dev_id=DEV%201");
    EXPECT_EQ(requests[0].header("Authorization"), "Basic " + zvf_test::base64("tester:r3port-Passw0rd"));
    EXPECT_EQ(last_report("unknown"), "");

    // Wrong credentials, an unreadable reply and an address of another
    // scheme all give "".
    setenv(ZVF::ReportServerSettings::kPasswordVariable, "wrong", 1);
    // A wrong password in the environment makes the server refuse, which gives "".
    EXPECT_EQ(last_report("DEV 1"), "");
    reports.export_settings();
    // Text that is not JSON, a non-string report_url and an array in place of an object each leave
    // the result "".
    for (const Reply& reply : {Reply(200, "<html>", "text/html"), Reply::json(R"({"report_url":5})"),
                               Reply::json(R"(["https://x"])")}) {
        reports.server.reply("GET", "/api/device_last_task_report", reply);
        EXPECT_EQ(last_report("DEV 1"), "");
    }
    // Counted before the address is switched to a file URL; the unchanged count afterwards shows
    // that no request was sent for that scheme.
    const size_t asked = reports.server.requests().size();
    setenv(ZVF::ReportServerSettings::kServerVariable, "file:///etc/passwd", 1);
    EXPECT_EQ(last_report("DEV 1"), "");
    EXPECT_EQ(reports.server.requests().size(), asked);
    // The variables belong to the process, so they are cleared for the tests that follow.
    zvf_test::ReportServer::clear_settings();
}
