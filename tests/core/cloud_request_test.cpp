// The frame every cloud method is built on, against the local cloud server.

#include <future>

#include <gtest/gtest.h>

#include "CloudServer.h"
#include "core/CloudRequest.h"

using ZVF::CloudRequest;
using zvf_test::CloudServer;
using zvf_test::Reply;

// make_url puts the host in %1% and argument n-1 of the list in each later %n%, percent-encoding
// every argument so it stays inside its own path segment or query value.
TEST(CloudRequest, ArgumentsCannotLeaveTheirPathSegment)
{
    EXPECT_EQ(CloudRequest::make_url("%1%/iot-service/api/user/device/%2%/name", "https://api/v1", {"DEV1"}),
              "https://api/v1/iot-service/api/user/device/DEV1/name");
    // Here '/' becomes %2F, '?' %3F, '#' %23, '&' %26 and '=' %3D, while '.' stays. So "../../"
    // cannot climb out of the device segment, and "1&admin=1" stays one value of x instead of
    // adding a parameter.
    EXPECT_EQ(CloudRequest::make_url("%1%/iot-service/api/user/device/%2%?x=%3%", "H",
                                     {"../../user-service/my/profile?a#", "1&admin=1"}),
              "H/iot-service/api/user/device/..%2F..%2Fuser-service%2Fmy%2Fprofile%3Fa%23?x=1%26admin%3D1");
}

TEST(CloudRequest, StandardHeadersAndCompactBody)
{
    CloudServer server;
    server.reply("POST", "/v1/thing", Reply::json(R"({"message":"success"})"));
    unsigned status = 0;
    std::string body;
    // Each builder call returns the request, so the calls chain. perform_sync blocks and fills
    // status and body. It returns 0 when the success test accepts the reply and -1 otherwise, as
    // the cases below show.
    const int rc = CloudRequest(CloudRequest::Verb::Post, "post_thing", server.base_url() + "/v1/thing")
                       .authorization("Bearer A1")
                       .body({{"b", 2}, {"a", "x"}})
                       .header("user-id", "42")
                       .success(CloudRequest::message_success)
                       .perform_sync(status, body);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body, R"({"message":"success"})");
    // at(0) throws when the server saw no request, which fails the test instead of reading past
    // the end.
    const auto r = server.requests().at(0);
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("Authorization"), "Bearer A1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("user-id"), "42");
    // The body object goes out compact, with its keys in sorted order: {"b":2,"a":"x"} is sent as
    // {"a":"x","b":2}.
    EXPECT_EQ(r.body, R"({"a":"x","b":2})");
}

TEST(CloudRequest, BodylessQueryWithoutAuthorization)
{
    CloudServer server;
    server.reply("GET", "/v1/q", Reply::json("{}"));
    unsigned status = 0;
    std::string body;
    // no_authorization leaves the Authorization header out entirely. With no body there is no
    // Content-Type either, but accept is still JSON.
    CloudRequest(CloudRequest::Verb::Get, "q", server.base_url() + "/v1/q").no_authorization().perform_sync(status,
                                                                                                           body);
    const auto r = server.requests().at(0);
    EXPECT_FALSE(r.has_header("Authorization"));
    EXPECT_FALSE(r.has_header("Content-Type"));
    EXPECT_EQ(r.header("accept"), "application/json");
}

TEST(CloudRequest, SuccessTestsAndFailures)
{
    CloudServer server;
    struct Case {
        Reply reply;
        CloudRequest::SuccessTest test;
        int rc;
    };
    // message_success needs a body that parses and whose message is the string "success". A 201
    // fails status_200 but passes any_completion, which still rejects a 403.
    const std::vector<Case> cases = {
        {Reply::json(R"({"message":"success"})"), CloudRequest::message_success, 0},
        {Reply::json(R"({"message":"failed"})"), CloudRequest::message_success, -1},
        {Reply::json(R"({"message":null})"), CloudRequest::message_success, -1},
        {Reply::json("not json"), CloudRequest::message_success, -1},
        {Reply::json("{}", 201), CloudRequest::status_200, -1},
        {Reply::json("{}", 201), CloudRequest::any_completion, 0},
        {Reply::json(R"({"code":7})", 403), CloudRequest::any_completion, -1},
    };
    for (const Case& c : cases) {
        server.reply("GET", "/v1/r", c.reply);
        unsigned status = 0;
        std::string body;
        const int rc = CloudRequest(CloudRequest::Verb::Get, "r", server.base_url() + "/v1/r")
                           .success(c.test)
                           .perform_sync(status, body);
        EXPECT_EQ(rc, c.rc) << c.reply.body;
        // Status and body come back as the server sent them, whether or not the test accepted the
        // reply.
        EXPECT_EQ(status, static_cast<unsigned>(c.reply.status));
        EXPECT_EQ(body, c.reply.body);
    }
}

TEST(CloudRequest, AsynchronousCallRunsOnTheRequestThread)
{
    CloudServer server;
    server.reply("GET", "/v1/a", Reply::json(R"({"message":"success"})"));
    // The callback passes its ok flag and the id of the thread it ran on back through this
    // promise.
    std::promise<std::pair<bool, std::thread::id>> done;
    CloudRequest(CloudRequest::Verb::Get, "a", server.base_url() + "/v1/a")
        .success(CloudRequest::message_success)
        .perform_async([&](std::string, unsigned, bool ok) { done.set_value({ok, std::this_thread::get_id()}); });
    auto future = done.get_future();
    // The 10 s wait makes a callback that never arrives fail the test instead of hanging it.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto [ok, id] = future.get();
    EXPECT_TRUE(ok);
    EXPECT_NE(id, std::this_thread::get_id());
}

TEST(CloudRequest, JobStepOptions)
{
    CloudServer server;
    server.reply("PATCH", "/v1/p", Reply::json(R"({"message":"rejected"})", 409));
    unsigned status = 0;
    // body starts non-empty, so the check below shows it is overwritten with the empty error text.
    std::string body = "before";
    // A rejected request gives its status and the client's (empty) error
    // text; a raw body goes out as given; accept can be left out.
    const int rc = CloudRequest(CloudRequest::Verb::Patch, "p", server.base_url() + "/v1/p")
                       .accept(false)
                       .raw_body(R"({"b":1, "a":2})")
                       .error_text_out()
                       .perform_sync(status, body);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(status, 409u);
    EXPECT_EQ(body, "");
    const auto r = server.requests().at(0);
    EXPECT_NE(r.header("accept"), "application/json"); // the client's own default remains
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // raw_body keeps the spacing and key order as given, unlike body(), while the Content-Type is
    // still JSON.
    EXPECT_EQ(r.body, R"({"b":1, "a":2})");

    // A transfer failure gives the client's text with the error code.
    server.stop();
    CloudRequest(CloudRequest::Verb::Get, "gone", server.base_url() + "/v1/p").error_text_out().perform_sync(status,
                                                                                                              body);
    EXPECT_EQ(status, 7u);
    EXPECT_NE(body.find("[Error 7]"), std::string::npos) << body;
}

TEST(CloudRequest, StallLimitEndsAStalledExchange)
{
    CloudServer server;
    Reply stalled = Reply::json("{}");
    // The Stall fault makes the server hold the exchange open instead of answering.
    stalled.fault = Reply::Fault::Stall;
    server.reply("GET", "/v1/s", stalled);
    unsigned status = 0;
    std::string body;
    const auto start = std::chrono::steady_clock::now();
    const int rc = CloudRequest(CloudRequest::Verb::Get, "s", server.base_url() + "/v1/s")
                       .stall_limit(1)
                       .error_text_out()
                       .perform_sync(status, body);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(status, 28u); // operation timed out
    // Without the limit the server would hold the request until it stops.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}
