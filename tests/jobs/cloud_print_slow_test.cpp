// The cloud print's waits that take the real clock: the notification
// limit (at least 120 s) and the bound of a stalled request (30 s), and the
// largest G-code a job takes. Labelled "slow": one test per behaviour, run
// in parallel with the rest.

#include <gtest/gtest.h>

#include "JobFixture.h"
#include "zelvo_networking.h"

using namespace ZVF;
using zvf_test::PrintCloud;
using zvf_test::RecordedRequest;
using zvf_test::Reply;
using json = nlohmann::json;

class CloudPrintWaits : public zvf_test::JobFixture {
protected:
    nlohmann::json print_event()
    {
        for (const auto& [key, content] : events())
            if (key == "start_print")
                return content;
        return nullptr;
    }
};

TEST_F(CloudPrintWaits, NotificationThatNeverEndsTimesOutAfterTwoMinutes)
{
    cloud.notification_messages({"running"});
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zelvo_network_start_print(agent, print_params(), recorder(), nullptr), -3050);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
    EXPECT_EQ(updates.back(), (std::tuple<int, int, std::string>{1, -3050, ""}));
    const nlohmann::json event = print_event();
    EXPECT_EQ(event["stage"], "upload_3mf_config_get_no");
    EXPECT_EQ(event["error_msg"], "upload_3mf_config_get_no timeout,code=200,body={\"message\":\"running\"}");
}

TEST_F(CloudPrintWaits, StalledCloudRequestEndsTheJob)
{
    Reply stalled = Reply::json(R"({"message":"success"})");
    stalled.fault = Reply::Fault::Stall;
    cloud.server().reply("GET", PrintCloud::kNotificationPath, stalled);
    ASSERT_EQ(zelvo_network_start_print(agent, print_params(), recorder(), nullptr), -3060);
    const auto& last = updates.back();
    EXPECT_EQ(last.stage, 1);
    EXPECT_EQ(last.code, -3060);
    EXPECT_EQ(last.text.rfind("[http code]: 28\n[reason]: curl:", 0), 0u) << last.text;
}

// Not a wait, but a gigabyte through TLS and two digests: kept out of the
// suites that rerun every test under a sanitizer for threads.
TEST_F(CloudPrintWaits, GcodeOfOneGibibyteLessOneByteIsUploaded)
{
    const PrintParams params = print_params((1ull << 30) - 1);
    ASSERT_EQ(zelvo_network_start_print(agent, params, nullptr, nullptr), 0);
    const RecordedRequest put = cloud.server().requests().at(5);
    EXPECT_EQ(put.body_size, (1ull << 30) - 1);
    // The digest the job computed from the file is the one of what arrived.
    std::string md5 = json::parse(cloud.server().requests().at(6).body)["profile_print_3mf"][0]["md5"];
    std::transform(md5.begin(), md5.end(), md5.begin(), ::tolower);
    EXPECT_EQ(put.body_md5, md5);
}
