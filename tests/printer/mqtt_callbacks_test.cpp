// The cloud handler's reading of report topics.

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
    ZVF::cloud_conn_callback callback("test", &am, std::make_shared<ZVF::LinkConnection>(true));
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
        ZVF::cloud_conn_callback callback("test", &am, std::make_shared<ZVF::LinkConnection>(true));
        callback.message_arrived(mqtt::make_message("device/X/report", "at-info"));
        set_logging_level(spdlog::level::trace);
        callback.message_arrived(mqtt::make_message("device/X/report", "at-trace"));
    }
    const std::string log = zvf_test::read_file(zvf_test::only_log_file(dir.path()));
    EXPECT_EQ(log.find("at-info"), std::string::npos);
    EXPECT_NE(log.find("message topic:device/X/report, payload=at-trace"), std::string::npos) << log;
}


// A message without a topic or a payload (or none at all) reaches both
// handlers as empty texts: the cloud's drops it, the LAN's hands it on.
// This guards the handlers' null checks only. That the empty text they read
// outlives the statics the process's end destroys is not seen here: the
// library's own empty text would read the same while the process lives.
TEST(CloudReports, AMessageWithoutTopicOrPayloadIsReadAsEmpty)
{
    ZVF::AccountManager am;
    std::vector<std::pair<std::string, std::string>> cloud;
    std::vector<std::pair<std::string, std::string>> lan;
    am.set_on_message_fn([&](std::string device, std::string payload) { cloud.emplace_back(device, payload); });
    am.set_on_local_message_fn([&](std::string device, std::string payload) { lan.emplace_back(device, payload); });
    ZVF::cloud_conn_callback from_cloud("test", &am, std::make_shared<ZVF::LinkConnection>(true));
    ZVF::local_conn_callback from_lan(&am, {}, std::make_shared<ZVF::LinkConnection>(true));
    for (const mqtt::const_message_ptr& message :
         {mqtt::const_message_ptr(std::make_shared<mqtt::message>()), mqtt::const_message_ptr()}) {
        from_cloud.message_arrived(message);
        from_lan.message_arrived(message);
    }
    EXPECT_TRUE(cloud.empty());
    EXPECT_EQ(lan, (std::vector<std::pair<std::string, std::string>>{{"", ""}}));
}
