// The cloud handler's reading of report topics, and the gate that keeps
// MQTT handlers and publishing threads off a client that is being released.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "TempDir.h"
#include "core/Logging.h"
#include "core/AccountManager.h"
#include "printer/MqttCallbacks.h"

using namespace std::chrono_literals;
using ZVF::CallbackGate;

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

TEST(CloudReports, TopicFieldsGiveTheDeviceId)
{
    struct Case {
        const char* topic;
        bool delivered;
        const char* device;
    };
    const Case cases[] = {
        {"device/X/report", true, "X"},
        {"device//X///report", true, "X"},   // a run of slashes is one cut
        {"/device/X/report", true, "device"}, // a leading slash makes an empty first field
        {"device/X/", true, "X"},             // a trailing slash makes an empty third field
        {"//X/", true, "X"},
        {"device/X", false, ""},
        {"device//report", false, ""},
        {"device///", false, ""},
        {"/", false, ""},
        {"device", false, ""},
        {"", false, ""},
    };
    ZVF::AccountManager am;
    std::vector<std::pair<std::string, std::string>> seen;
    am.set_on_message_fn([&](std::string device, std::string payload) { seen.emplace_back(device, payload); });
    ZVF::cloud_conn_callback callback("test", &am);
    const std::string payload("{\"print\":{}}\0", 13);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.topic);
        seen.clear();
        callback.message_arrived(mqtt::make_message(c.topic, payload));
        if (c.delivered) {
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].first, c.device);
            EXPECT_EQ(seen[0].second, payload) << "the payload's bytes, trailing NUL included";
        } else {
            EXPECT_TRUE(seen.empty());
        }
        // The LAN handler reads the same device id, and "" where the cloud drops.
        EXPECT_EQ(ZVF::get_dev_id_from_topic(c.topic), c.device);
    }
}

// The trace line of every report is written only while the log is at trace.
TEST(CloudReports, TraceLineFollowsTheLogLevel)
{
    zvf_test::TempDir dir;
    {
        ZVF::AccountManager am;
        am.set_config_dir(dir.str());
        am.init_log();
        ZVF::cloud_conn_callback callback("test", &am);
        callback.message_arrived(mqtt::make_message("device/X/report", "at-info"));
        set_logging_level(spdlog::level::trace);
        callback.message_arrived(mqtt::make_message("device/X/report", "at-trace"));
    }
    const std::string log = zvf_test::read_file(zvf_test::only_log_file(dir.path()));
    EXPECT_EQ(log.find("at-info"), std::string::npos);
    EXPECT_NE(log.find("message topic:device/X/report, payload=at-trace"), std::string::npos) << log;
}

TEST(CallbackGateTest, CloseWaitsForPassagesOfOtherThreadsOnly)
{
    CallbackGate gate;
    CallbackGate other;
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::thread handler([&] {
        CallbackGate::Pass pass(gate);
        ASSERT_TRUE(pass);
        inside = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
    });
    ASSERT_TRUE(zvf_test::eventually([&] { return inside.load(); }));
    {
        // The closer's own passages, through this gate and another, are not waited for.
        CallbackGate::Pass own(gate);
        CallbackGate::Pass nested(other);
        ASSERT_TRUE(own && nested);
        EXPECT_TRUE(CallbackGate::inside_any());
        EXPECT_FALSE(gate.close(Clock::now() + 50ms)) << "another thread is still inside";
        EXPECT_FALSE(CallbackGate::Pass(gate)) << "a closed gate lets no one in";
        EXPECT_TRUE(CallbackGate::Pass(other)) << "the other gate stays open";
    }
    EXPECT_FALSE(CallbackGate::inside_any());
    release = true;
    EXPECT_TRUE(gate.close(Clock::now() + 10s));
    handler.join();
}

// Threads passing as fast as they can while the gate closes: once close()
// returns true, no passage is inside and none gets in any more.
TEST(CallbackGateTest, NoPassageOutlivesAClose)
{
    for (int round = 0; round < 20; ++round) {
        CallbackGate gate;
        std::atomic<bool> closed{false};
        std::atomic<int> late{0};
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                ++started;
                while (!stop) {
                    CallbackGate::Pass pass(gate);
                    if (!pass) {
                        std::this_thread::yield();
                        continue;
                    }
                    late += closed.load();
                    std::this_thread::yield();
                    late += closed.load();
                }
            });
        }
        ASSERT_TRUE(zvf_test::eventually([&] { return started == 4; }));
        ASSERT_TRUE(gate.close(Clock::now() + 10s));
        closed = true;
        std::this_thread::sleep_for(1ms);
        stop = true;
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(late.load(), 0) << "a passage was inside after close() returned";
        gate.wait_idle();
    }
}
