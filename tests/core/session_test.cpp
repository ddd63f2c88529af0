// Sign-in, restart, token refresh, user queries and sign-out, against the
// local cloud server.

#include <thread>

#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "Watchdog.h"

using zvf_test::AgentFixture;
using zvf_test::Reply;
using zvf_test::sign_in_result;
using zvf_test::stored_config;

namespace {

// These are the refresh and profile paths. The fake cloud server is set up with replies for them,
// and requests are counted against them.
const char* kRefreshPath = "/v1/user-service/user/refreshtoken";
const char* kProfilePath = "/v1/user-service/my/profile";

} // namespace

class Session : public AgentFixture {};

TEST_F(Session, SignInIsRestoredAfterRestart)
{
    // The test signs in with a 3600 s access token and a 7200 s refresh token.
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "7200")), 0);
    EXPECT_TRUE(zelvo_network_is_user_login(agent));
    EXPECT_EQ(zelvo_network_get_user_id(agent), "42");
    EXPECT_EQ(zelvo_network_get_user_name(agent), "ann@example.org");
    EXPECT_EQ(zelvo_network_get_user_nickanme(agent), "Zo\xc3\xab");
    EXPECT_EQ(zelvo_network_get_user_avatar(agent), "https://a/p.png");

    // The configuration file is stored as whole 16-byte blocks, and decrypt_config gives back its
    // JSON text.
    const auto size = std::filesystem::file_size(config_file());
    EXPECT_EQ(size % 16, 0u);
    const std::string plain = zvf_test::decrypt_config(config_file());
    const nlohmann::json doc = nlohmann::json::parse(plain.c_str());
    // The comparison goes through c_str(), so anything after a first NUL byte is ignored. The text
    // before it must be exactly dump(4), the four-space-indented form.
    EXPECT_EQ(std::string(plain.c_str()), doc.dump(4));
    // The stored login_status is 0 while a user is signed in. After sign-out it becomes 1.
    EXPECT_EQ(doc["user"]["login_status"], 0);
    EXPECT_EQ(doc["last_monitor_machine"], "");

    restart();
    std::thread::id called_on;
    int calls = 0;
    // The callback is set after restart() and before start(). The checks below then show that
    // start() reports the restored sign-in exactly once, on the thread that called start().
    ASSERT_EQ(zelvo_network_set_on_user_login_fn(agent,
                                                 [&](int code, bool in) {
                                                     EXPECT_EQ(code, 0);
                                                     EXPECT_TRUE(in);
                                                     called_on = std::this_thread::get_id();
                                                     ++calls;
                                                 }),
              0);
    ASSERT_EQ(zelvo_network_start(agent), 0);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(called_on, std::this_thread::get_id());
    EXPECT_EQ(zelvo_network_get_user_nickanme(agent), "Zo\xc3\xab");
}

TEST_F(Session, MalformedSignInKeepsTheCurrentUser)
{
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "7200")), 0);
    // This sign-in carries expires_in as a JSON number instead of text, and the code rejects it
    // just like unparsable JSON or the word "soon".
    nlohmann::json numeric = nlohmann::json::parse(sign_in_result("B1", "3600", "R9", "7200", "77"));
    numeric["data"]["expires_in"] = 3600;
    for (const std::string& bad : {std::string("not json"), numeric.dump(),
                                   sign_in_result("B1", "soon", "R9", "7200", "77")}) {
        // A malformed sign-in still returns 0, but user 42 stays signed in.
        EXPECT_EQ(zelvo_network_change_user(agent, bad), 0);
        EXPECT_EQ(zelvo_network_get_user_id(agent), "42");
    }
    // Without autotest_token the sign-in is still good.
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("B1", " +3600x", "R9", "7200", "77")), 0);
    EXPECT_EQ(zelvo_network_get_user_id(agent), "77");
    EXPECT_EQ(manager().current_user()->autotest_token, "");
}

TEST_F(Session, ExpiringTokenIsRefreshedOnceAndStored)
{
    cloud.reply("POST", kRefreshPath,
                Reply::json(R"({"accessToken":"A2","expiresIn":3600,"refreshToken":"R2","refreshExpiresIn":7200})"));
    cloud.reply("GET", kProfilePath, Reply::json(R"({"identifier":7})"));
    // An expiry of 100 s is inside the 240 s refresh window, so the next authenticated call
    // refreshes first.
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "100", "R1", "7200")), 0);

    int identifier = -1;
    ASSERT_EQ(zelvo_network_get_user_info(agent, &identifier), 0);
    EXPECT_EQ(identifier, 7);
    const auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, kRefreshPath);
    // The refresh request sends only the refresh token in its body and carries no Authorization
    // header. The profile request that follows uses the new access token.
    EXPECT_EQ(requests[0].body, R"({"refreshToken":"R1"})");
    EXPECT_FALSE(requests[0].has_header("Authorization"));
    EXPECT_EQ(requests[1].path, kProfilePath);
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer A2");

    // The rotated refresh token survives a restart.
    restart();
    ASSERT_EQ(zelvo_network_start(agent), 0);
    const auto user = manager().current_user();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->token, "A2");
    EXPECT_EQ(user->refresh_token, "R2");
    EXPECT_EQ(manager().get_token_str(true), "A2");
    // The count is still 1 after the restart. The stored A2 has 3600 s left, so nothing is
    // refreshed again.
    EXPECT_EQ(cloud.count("POST", kRefreshPath), 1u);
}

TEST_F(Session, MalformedRefreshChangesNothing)
{
    // This reply lacks refreshExpiresIn, so it is rejected as a whole and both stored tokens stay
    // as they were.
    cloud.reply("POST", kRefreshPath, Reply::json(R"({"accessToken":"A2","expiresIn":3600,"refreshToken":"R2"})"));
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "100", "R1", "7200")), 0);
    // With false, the token comes back with its "Bearer " prefix.
    EXPECT_EQ(manager().get_token_str(false), "Bearer A1");
    const auto user = manager().current_user();
    EXPECT_EQ(user->refresh_token, "R1");
}

TEST_F(Session, TokenWindows)
{
    struct Case {
        std::string expires_in;
        std::string refresh_expires_in;
        std::string token; // what get_token_str(true) gives
        size_t refreshes;
    };
    cloud.reply("POST", kRefreshPath,
                Reply::json(R"({"accessToken":"NEW","expiresIn":3600,"refreshToken":"RN","refreshExpiresIn":7200})"));
    // For example, 300 s left is outside the 240 s window, so A1 is returned and nothing is sent,
    // while 200 s left is inside it and yields NEW after one refresh. In the last row the refresh
    // token also has only 200 s left, so no refresh is tried and the token is empty.
    const std::vector<Case> cases = {
        {"3600", "7200", "A1", 0}, // plenty left
        {"300", "7200", "A1", 0},  // outside the 240 s window
        {"200", "7200", "NEW", 1}, // inside it: refreshed first
        {"100", "200", "", 0},     // the refresh token itself runs out: no token
    };
    for (const Case& c : cases) {
        // Requests are cleared for each row, so count() sees only this row's refreshes.
        cloud.clear_requests();
        ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", c.expires_in, "R1", c.refresh_expires_in)), 0);
        EXPECT_EQ(manager().get_token_str(true), c.token) << c.expires_in;
        EXPECT_EQ(cloud.count("POST", kRefreshPath), c.refreshes) << c.expires_in;
    }
}

TEST_F(Session, UserInfoLearnsTheIdentifierOnce)
{
    cloud.reply("GET", kProfilePath, Reply::json(R"({"identifier":42,"name":"x"})"));
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "7200")), 0);
    int identifier = -1;
    ASSERT_EQ(zelvo_network_get_user_info(agent, &identifier), 0);
    EXPECT_EQ(identifier, 42);
    // The identifier learned from the profile is stored under user.identifier. The second call
    // answers from it without a second GET.
    EXPECT_EQ(stored_config(config_file())["user"]["identifier"], 42);
    identifier = -1;
    ASSERT_EQ(zelvo_network_get_user_info(agent, &identifier), 0);
    EXPECT_EQ(identifier, 42);
    EXPECT_EQ(cloud.count("GET", kProfilePath), 1u);

    // Another user signing in starts without the first user's identifier.
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("B1", "3600", "R9", "7200", "77")), 0);
    // After B1 signs in and the agent restarts, the stored identifier belongs to nobody, so the
    // profile is fetched again and 99 is read from the new reply.
    restart();
    ASSERT_EQ(zelvo_network_start(agent), 0);
    cloud.reply("GET", kProfilePath, Reply::json(R"({"identifier":99})"));
    ASSERT_EQ(zelvo_network_get_user_info(agent, &identifier), 0);
    EXPECT_EQ(identifier, 99);
    EXPECT_EQ(cloud.count("GET", kProfilePath), 2u);

    // A null output pointer returns -1.
    EXPECT_EQ(zelvo_network_get_user_info(agent, nullptr), -1);
}

TEST_F(Session, ProfileQueryAndItsFailures)
{
    std::vector<std::pair<unsigned, std::string>> http_errors;
    ASSERT_EQ(zelvo_network_set_on_http_error_fn(
                  agent, [&](unsigned status, std::string body) { http_errors.emplace_back(status, body); }),
              0);
    unsigned status = 0;
    std::string body;
    // With an empty host token, the call fails before any request is sent.
    EXPECT_EQ(zelvo_network_get_my_profile(agent, "", &status, &body), -1);
    EXPECT_TRUE(cloud.requests().empty());

    cloud.reply("GET", kProfilePath, Reply::json(R"({"uid":"42"})"));
    EXPECT_EQ(zelvo_network_get_my_profile(agent, "HOSTTOKEN", &status, &body), 0);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body, R"({"uid":"42"})");
    EXPECT_EQ(cloud.requests().back().header("Authorization"), "Bearer HOSTTOKEN");

    cloud.reply("GET", kProfilePath, Reply::json(R"({"error":"expired"})", 401));
    // On a 401 the call returns -1 but still fills in the status. The host's HTTP-error callback
    // gets both the status and the body, once.
    EXPECT_EQ(zelvo_network_get_my_profile(agent, "HOSTTOKEN", &status, &body), -1);
    EXPECT_EQ(status, 401u);
    ASSERT_EQ(http_errors.size(), 1u);
    EXPECT_EQ(http_errors[0], std::make_pair(401u, std::string(R"({"error":"expired"})")));
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("zelvo_network_get_my_profile, get_my_profile returned error:-1"), std::string::npos);
    EXPECT_NE(log.find("get_my_profile failed!, status=401"), std::string::npos);
}

TEST_F(Session, PrinterLoginCommands)
{
    // Before any sign-in, both login forms are empty, while the logout command is fixed text with
    // sequence_id 10001.
    EXPECT_EQ(zelvo_network_build_login_cmd(agent), "");
    EXPECT_EQ(zelvo_network_build_login_info(agent), "");
    EXPECT_EQ(zelvo_network_build_logout_cmd(agent), R"({"command":"plintra_useroffline","sequence_id":"10001"})");
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "7200")), 0);
    EXPECT_EQ(zelvo_network_build_login_cmd(agent),
              R"({"command":"plintra_userlogin","data":{"avatar":"https://a/p.png","name":"Zo\u00eb"},"sequence_id":"10001"})");
    EXPECT_EQ(zelvo_network_build_login_info(agent),
              "{\"command\":\"plintra_userlogin\",\"data\":{\"avatar\":\"https://a/p.png\",\"name\":\"Zo\xc3\xab\"},"
              "\"sequence_id\":\"10001\"}");
}

TEST_F(Session, SignOutLeavesOnlyTheUserWithoutCredentials)
{
    nlohmann::json with_autotest = nlohmann::json::parse(sign_in_result("A1", "3600", "R1", "7200"));
    with_autotest["data"]["autotest_token"] = "AT1";
    // The sign-in JSON is edited to add autotest_token, so the sign-out below has to clear that
    // token as well.
    ASSERT_EQ(zelvo_network_change_user(agent, with_autotest.dump()), 0);
    ASSERT_EQ(manager().current_user()->autotest_token, "AT1");
    // The country code and selected machine set here must not survive sign-out. The stored
    // document keeps only its "user" key.
    ASSERT_EQ(zelvo_network_set_country_code(agent, "CN"), 0);
    manager().set_selected_machine("DEV1");
    ASSERT_EQ(zelvo_network_user_logout(agent), 0);
    EXPECT_FALSE(zelvo_network_is_user_login(agent));
    // The account name is still readable after sign-out, although login_status is 1 and every
    // token and duration is emptied.
    EXPECT_EQ(zelvo_network_get_user_name(agent), "ann@example.org");

    const nlohmann::json doc = stored_config(config_file());
    ASSERT_EQ(doc.size(), 1u) << doc.dump();
    const nlohmann::json& user = doc["user"];
    EXPECT_EQ(user["login_status"], 1);
    EXPECT_EQ(user["token"], "");
    EXPECT_EQ(user["refresh_token"], "");
    EXPECT_EQ(user["expires_in"], 0);
    EXPECT_EQ(user["refresh_expires_in"], 0);
    EXPECT_EQ(user["autotest_token"], "");
    EXPECT_EQ(manager().current_user()->autotest_token, "");
    EXPECT_EQ(manager().get_token_str(false), "");
}

TEST_F(Session, CredentialsNeverReachTheLog)
{
    cloud.reply("POST", kRefreshPath,
                Reply::json(R"({"accessToken":"SECRET-A2","expiresIn":3600,"refreshToken":"SECRET-R2",)"
                            R"("refreshExpiresIn":7200})"));
    cloud.reply("GET", kProfilePath, Reply::json("{}", 500));
    // Each credential and the host token contain SECRET. The steps below run a refresh, a failed
    // user-info call, a failed profile query, a malformed sign-in and a sign-out, and none of them
    // may write that word to the log.
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("SECRET-A1", "100", "SECRET-R1", "7200")), 0);
    int identifier = -1;
    zelvo_network_get_user_info(agent, &identifier);
    unsigned status = 0;
    std::string body;
    zelvo_network_get_my_profile(agent, "SECRET-HOST", &status, &body);
    zelvo_network_change_user(agent, "{\"data\":{\"token\":\"SECRET-BAD\"}}");
    zelvo_network_user_logout(agent);
    const std::string log = finish_and_read_log();
    // This line proves the refresh path actually ran and logged.
    EXPECT_NE(log.find("refresh_token: need new access token"), std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

// A damaged configuration file is read before any of its tokens is
// remembered: a line about it tells where the reading stopped, never what it
// had read.
TEST_F(Session, DamagedConfigurationFileLogsNoStoredToken)
{
    // Each token is one piece over and over: any three of its bytes show it.
    const std::vector<std::string> pieces = {"Qj7", "Wx5", "Zk3"};
    // Each token is its three-character piece repeated 12 times, giving 36 characters. A logged
    // fragment of three or more bytes would therefore contain a piece.
    std::vector<std::string> tokens;
    for (const std::string& piece : pieces) {
        std::string token;
        for (int i = 0; i < 12; ++i)
            token += piece;
        tokens.push_back(token);
    }
    {
        // This AccountManager writes the configuration file through save_config, with the same
        // storage format the agent later reads.
        ZVF::AccountManager earlier_run;
        earlier_run.set_config_dir(config.str());
        earlier_run.m_config = {{"user",
                                 {{"account", "ann@example.org"},
                                  {"token", tokens[0]},
                                  {"expires_in", 4102444800},
                                  {"refresh_token", tokens[1]},
                                  {"refresh_expires_in", 4102444800},
                                  {"user_id", "42"},
                                  {"login_status", 0},
                                  {"autotest_token", tokens[2]},
                                  {"name", "Ann"},
                                  {"avatar", ""}}}};
        ASSERT_EQ(earlier_run.save_config(), 0);
    }
    const std::string stored = zvf_test::read_file(config_file());
    std::vector<std::string> damaged;
    // Cuts on block edges and inside blocks, and one flipped byte in every block.
    for (size_t cut = 8; cut < stored.size(); cut += 8)
        damaged.push_back(stored.substr(0, cut));
    // The bytes at offsets 5, 21, 37, … are XORed, one byte in each 16-byte block.
    for (size_t at = 5; at < stored.size(); at += 16) {
        std::string flipped = stored;
        flipped[at] = static_cast<char>(flipped[at] ^ 0x5a);
        damaged.push_back(flipped);
    }
    for (const std::string& content : damaged) {
        zvf_test::write_file(config_file(), content);
        // start() rereads the damaged file on every pass and still returns 0.
        ASSERT_EQ(zelvo_network_start(agent), 0);
    }

    const std::string log = finish_and_read_log();
    // The failure line gives the parse error and its byte offset, but nothing of the content read
    // so far.
    EXPECT_NE(log.find("]: Agent: load_config failed, exception=parse_error.101 at byte "), std::string::npos);
    EXPECT_EQ(log.find("last read"), std::string::npos);
    for (const std::string& piece : pieces)
        EXPECT_EQ(log.find(piece), std::string::npos) << piece;
}

TEST_F(Session, HostCallingInFromARefreshErrorDoesNotWaitOnItself)
{
    // The refresh is refused with 401, while the profile still answers with identifier 7.
    cloud.reply("POST", kRefreshPath, Reply::json(R"({"error":"refresh token revoked"})", 401));
    cloud.reply("GET", kProfilePath, Reply::json(R"({"identifier":7})"));
    std::atomic<int> nested{0};
    std::vector<unsigned> statuses;
    ASSERT_EQ(zelvo_network_set_on_http_error_fn(agent,
                                                 [&](unsigned status, std::string) {
                                                     statuses.push_back(status);
                                                     // The host asks again, with an authenticated request.
                                                     if (nested++ == 0) {
                                                         int identifier = -1;
                                                         zelvo_network_get_user_info(agent, &identifier);
                                                     }
                                                 }),
              0);
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "100", "R1", "7200")), 0);
    int identifier = -1;
    {
        zvf_test::Watchdog watchdog(std::chrono::seconds(10));
        // The nested get_user_info runs inside the refresh-error callback. It has to return
        // without waiting on the outer call, and this happens under a ten-second Watchdog.
        EXPECT_EQ(zelvo_network_get_user_info(agent, &identifier), 0);
    }
    // Identifier 7 arrives even though the refresh failed, because the profile request goes out
    // with the old A1 token.
    EXPECT_EQ(identifier, 7);
    EXPECT_EQ(statuses, (std::vector<unsigned>{401, 401})) << "each failed refresh reaches the host";
    EXPECT_EQ(manager().get_token_str(true), "A1") << "a failed refresh keeps the old token";
}

TEST_F(Session, RefreshThatSucceededIsKeptWhileTheSameUserIsSignedIn)
{
    struct Case {
        const char* name;
        std::function<void()> during_refresh;
        int result;
        std::string token; // get_token_str(true) afterwards
    };
    // The action runs while the refresh request is in flight. Its new token is kept, and 1 is
    // returned, only if the same user is still signed in. After sign-out the result is -1 with no
    // token, and after another user's sign-in it is -1 and B1 is kept.
    const std::vector<Case> cases = {
        {"the same user signs in again",
         [&] { zelvo_network_change_user(agent, sign_in_result("A3", "100", "R3", "7200")); }, 1, "A2"},
        {"the user signs out", [&] { zelvo_network_user_logout(agent); }, -1, ""},
        {"another user signs in",
         [&] { zelvo_network_change_user(agent, sign_in_result("B1", "3600", "R9", "7200", "77")); }, -1, "B1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "100", "R1", "7200")), 0);
        // The handler is registered per row, and c is captured by reference to the loop variable
        // for this row only.
        cloud.on("POST", kRefreshPath, [&](const zvf_test::RecordedRequest&) {
            c.during_refresh();
            return Reply::json(R"({"accessToken":"A2","expiresIn":3600,"refreshToken":"R2","refreshExpiresIn":7200})");
        });
        EXPECT_EQ(manager().request_refreshtoken("R1"), c.result);
        // Every later refresh now gets a 500 reply, so get_token_str(true) cannot swap the outcome
        // of the refresh above for a new one.
        cloud.reply("POST", kRefreshPath, Reply::json("{}", 500));
        EXPECT_EQ(manager().get_token_str(true), c.token);
    }
}

TEST_F(Session, DurationsAtTheEdgeOfTheirRangeNeverWrap)
{
    // Sign-in durations as large as a 64-bit text holds: the token is good
    // for as long as can be told, not expired by a wrapped sum.
    for (const std::string& huge : {std::string("9223372036854775807"), std::string("9223372036854775000")}) {
        cloud.clear_requests();
        ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", huge, "R1", huge)), 0);
        EXPECT_EQ(manager().get_token_str(true), "A1") << huge;
        EXPECT_EQ(cloud.count("POST", kRefreshPath), 0u) << huge;
    }
    // A very negative one counts as long expired, without wrapping either.
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "-9223372036854775808")), 0);
    EXPECT_EQ(manager().get_token_str(true), "");

    // Refresh replies whose numbers do not fit 32 bits are read wide.
    cloud.reply("POST", kRefreshPath,
                Reply::json(R"({"accessToken":"A2","expiresIn":4294967295,"refreshToken":"R2",)"
                            R"("refreshExpiresIn":18446744073709551615})"));
    cloud.clear_requests();
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "100", "R1", "7200")), 0);
    EXPECT_EQ(manager().get_token_str(true), "A2");
    // After the refresh, A2 is good for 4294967295 s, so the second call sends nothing and the
    // count stays 1.
    EXPECT_EQ(manager().get_token_str(true), "A2");
    EXPECT_EQ(cloud.count("POST", kRefreshPath), 1u) << "the new token is good for a long time";
    // If the refresh lifetime, whose value does not fit even signed 64 bits, had wrapped or been
    // cut down, it would not exceed the access token's lifetime.
    EXPECT_GT(manager().current_user()->refresh_expires_in, manager().current_user()->expires_in);
}

TEST_F(Session, TokensWithControlBytesAreRefused)
{
    cloud.reply("GET", kProfilePath, Reply::json(R"({"identifier":7})"));
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "7200")), 0);
    // A sign-in whose tokens would carry a header line of their own.
    for (const auto& [token, refresh] : {std::pair<std::string, std::string>{"B1\r\nX-Injected: 1", "R9"},
                                        {"B1", "R9\n"}, {std::string("B1\0", 3), "R9"}}) {
        // Each of these sign-ins returns 0 but is rejected, so user 42 stays signed in.
        EXPECT_EQ(zelvo_network_change_user(agent, sign_in_result(token, "3600", refresh, "7200", "77")), 0);
        EXPECT_EQ(zelvo_network_get_user_id(agent), "42");
    }
    // A refresh reply of that kind fails as a whole.
    cloud.reply("POST", kRefreshPath,
                Reply::json(R"({"accessToken":"A2\r\nX-Injected: 1","expiresIn":3600,"refreshToken":"R2",)"
                            R"("refreshExpiresIn":7200})"));
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "100", "R1", "7200")), 0);
    int identifier = -1;
    ASSERT_EQ(zelvo_network_get_user_info(agent, &identifier), 0);
    // No request, whether refresh or profile, may carry the extra header line, and the refused
    // reply leaves token A1 in place.
    for (const auto& request : cloud.requests())
        EXPECT_FALSE(request.has_header("X-Injected")) << request.path;
    EXPECT_EQ(manager().current_user()->token, "A1");
}

TEST_F(Session, RefreshTokenNeverFollowsARedirectToAnotherHost)
{
    zvf_test::CloudServer elsewhere;
    const std::string good = R"({"accessToken":"A2","expiresIn":3600,"refreshToken":"R2","refreshExpiresIn":7200})";
    elsewhere.reply("POST", kRefreshPath, Reply::json(good));
    cloud.reply("POST", "/v1/moved/refreshtoken", Reply::json(good));

    cloud.reply("POST", kRefreshPath,
                Reply{307, "", "text/plain", {{"Location", elsewhere.base_url() + kRefreshPath}}});
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "100", "R1", "7200")), 0);
    EXPECT_EQ(manager().get_token_str(true), "A1");
    EXPECT_TRUE(elsewhere.requests().empty()) << "the refresh token went to another host";

    // Within the same host the redirect is followed, body and all.
    cloud.reply("POST", kRefreshPath, Reply{307, "", "text/plain", {{"Location", "/v1/moved/refreshtoken"}}});
    EXPECT_EQ(manager().get_token_str(true), "A2");
    ASSERT_EQ(cloud.count("POST", "/v1/moved/refreshtoken"), 1u);
    EXPECT_EQ(cloud.requests().back().body, R"({"refreshToken":"R1"})");
}

TEST_F(Session, LoggedBodiesAreCutAndHoldNoCredentials)
{
    std::vector<size_t> host_bodies;
    ASSERT_EQ(zelvo_network_set_on_http_error_fn(agent, [&](unsigned, std::string body) {
                  host_bodies.push_back(body.size());
              }),
              0);
    // A refused refresh whose reply echoes the request.
    cloud.reply("POST", kRefreshPath,
                Reply::json(R"({"error":"invalid grant","request":{"refreshToken":"SECRET-R1"}})", 400));
    // The page holds 2 << 20 = 2097152 'x' bytes plus 13 bytes of tags.
    const std::string huge = "<html>" + std::string(2 << 20, 'x') + "</html>";
    cloud.reply("GET", kProfilePath, Reply(500, huge, "text/html"));
    ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "100", "SECRET-R1", "7200")), 0);
    int identifier = -1;
    // The profile reply is a 500, so get_user_info returns -1 after its refresh was refused.
    EXPECT_EQ(zelvo_network_get_user_info(agent, &identifier), -1);
    unsigned status = 0;
    std::string body;
    EXPECT_EQ(zelvo_network_get_my_profile(agent, "HOSTTOKEN", &status, &body), -1);
    EXPECT_EQ(body.size(), huge.size()) << "the caller gets the whole body";
    ASSERT_EQ(host_bodies.size(), 3u) << "the refresh, the user information, the profile";
    EXPECT_EQ(host_bodies[2], huge.size()) << "so does the host's HTTP-error callback";

    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("request_refreshtoken failed"), std::string::npos);
    EXPECT_NE(log.find("get_my_profile failed!, status=500"), std::string::npos);
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    // The log stays under 64 KiB even though bodies of over 2 MiB passed through it, while the
    // caller and the callback still receive those bodies whole.
    EXPECT_LT(log.size(), 64u * 1024) << "a body was logged whole";
}
