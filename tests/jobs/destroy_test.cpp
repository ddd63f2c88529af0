// Destroying the agent while a cloud job or a synchronous query runs (a
// host that breaks the rule of never overlapping destroy with a call): the
// call is stopped at its next step and ends with a failure code, destroy
// waits for it, and the process goes on. Also a destroy from the job's own
// update callback, which cannot wait for the job it runs in.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DestroyRace.h"
#include "JobFixture.h"

using namespace std::chrono_literals;
using zvf_test::PrintCloud;
using zvf_test::Reply;

namespace {

// How long destroy may wait for the calls inside the agent; the calls
// below end within a few seconds of being stopped, sanitizers included.
constexpr double kDestroyBound = 15;

class DestroyDuringCalls : public zvf_test::JobFixture {
protected:
    Reply stalled()
    {
        Reply reply = Reply::json("{}");
        reply.fault = Reply::Fault::Stall;
        reply.delay = 120s;
        return reply;
    }

    // The call ends with one of the results given: a stop that lands while
    // a request is on the wire aborts it, and the step fails with its own
    // code rather than the cancel code.
    void expect_destroyed_after_the_call(const zvf_test::DestroyRace& race, std::initializer_list<int> results)
    {
        EXPECT_TRUE(race.under_way);
        EXPECT_EQ(race.destroy_result, 0);
        EXPECT_LT(race.destroy_seconds, kDestroyBound);
        EXPECT_TRUE(race.call_ended_first) << "destroy returned while the call still ran in the agent";
        EXPECT_NE(std::find(results.begin(), results.end(), race.call_result), results.end())
            << "the call returned " << race.call_result;
        // The old handle is foreign; the process goes on with a new agent.
        EXPECT_FALSE(zelvo_network_is_user_login(agent));
        void* next = zelvo_network_create_agent();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(zelvo_network_set_config_dir(next, config.str()), 0);
        EXPECT_EQ(zelvo_network_destroy_agent(next), 0);
    }
};

// Where the cloud print is when the agent goes.
class CloudPrintDestroyed : public DestroyDuringCalls, public ::testing::WithParamInterface<std::string> {};

TEST_P(CloudPrintDestroyed, StopsAtItsNextStep)
{
    std::function<bool()> under_way;
    if (GetParam() == "notification") {
        // The cloud never reports the configuration taken in.
        cloud.notification_messages({"running"});
        under_way = [&] { return cloud.server().count("GET", PrintCloud::kNotificationPath) > 0; };
    } else {
        // Storage takes the configuration and never answers.
        cloud.server().reply("PUT", PrintCloud::kConfigObjectPath, stalled());
        under_way = [&] { return cloud.server().count("PUT", PrintCloud::kConfigObjectPath) > 0; };
    }
    const ZVF::PrintParams params = print_params();
    const auto race = zvf_test::destroy_during(
        agent, [&] { return zelvo_network_start_print(agent, params, nullptr, nullptr); }, under_way);
    // Between two polls the stop is seen as a cancel; during a poll the
    // aborted request fails the step with its own code. The upload's
    // progress sees the stop as a cancel.
    if (GetParam() == "notification")
        expect_destroyed_after_the_call(race, {-18, -3060});
    else
        expect_destroyed_after_the_call(race, {-18});
    EXPECT_EQ(cloud.server().count("POST", PrintCloud::kTaskPath), 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, CloudPrintDestroyed, ::testing::Values("notification", "upload"));

TEST_F(DestroyDuringCalls, ProfileQueryEndsItsRequest)
{
    cloud.server().reply("GET", "/v1/user-service/my/profile", stalled());
    const auto race = zvf_test::destroy_during(
        agent,
        [&] {
            unsigned status = 0;
            std::string body;
            return zelvo_network_get_my_profile(agent, "tok-A1", &status, &body);
        },
        [&] { return cloud.server().count("GET", "/v1/user-service/my/profile") > 0; });
    expect_destroyed_after_the_call(race, {-1});
}

TEST_F(DestroyDuringCalls, FromTheJobsOwnCallbackTheJobEndsBeforeTheAgentGoes)
{
    std::atomic<int> destroyed{1};
    std::atomic<int> nested{0};
    auto update = [&](int stage, int, std::string) {
        if (stage == 1 && destroyed == 1) {
            destroyed = zelvo_network_destroy_agent(agent);
            // Foreign from here on, also inside the job.
            nested = zelvo_network_set_country_code(agent, "US");
        }
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zelvo_network_start_print(agent, print_params(), update, nullptr), -18);
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), kDestroyBound);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(nested, -1);
    EXPECT_EQ(g_zelvo_network_agent, nullptr);
    EXPECT_EQ(cloud.server().count("POST", PrintCloud::kTaskPath), 0u);
}

TEST_F(DestroyDuringCalls, ACallThatOutlastsTheWaitFreesTheAgentAsItLeaves)
{
    // A host callback of the job that takes its time, longer than destroy waits.
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    auto update = [&](int stage, int, std::string) {
        if (stage == 1 && !inside.exchange(true))
            zvf_test::eventually([&] { return release.load(); }, 120s);
    };
    // The agent holds the only copy of this callback until the very end of
    // its tear-down.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> agent_alive = token;
    zelvo_network_set_queue_on_main_fn(agent, [token](std::function<void()>) {});
    token.reset();

    const ZVF::PrintParams params = print_params();
    std::atomic<int> result{1};
    std::thread job([&] { result = zelvo_network_start_print(agent, params, update, nullptr); });
    ASSERT_TRUE(zvf_test::eventually([&] { return inside.load(); }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(zelvo_network_destroy_agent(agent), 0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(took, kDestroyBound - 1) << "destroy gave up before its wait was over";
    EXPECT_LT(took, kDestroyBound + 5);
    EXPECT_FALSE(agent_alive.expired()) << "freed under a call still inside";
    EXPECT_FALSE(zelvo_network_is_user_login(agent));

    release = true;
    job.join();
    EXPECT_EQ(result, -18);
    EXPECT_TRUE(agent_alive.expired()) << "the job freed the agent on its way out";
    const std::string log = zvf_test::read_file(zvf_test::only_log_file(config.path()));
    EXPECT_NE(log.find("zelvo_network_destroy_agent, calls still running after 15 s: 1, the last to end frees the "
                       "agent"),
              std::string::npos);
}

} // namespace
