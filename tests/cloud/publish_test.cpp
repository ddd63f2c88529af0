// Publishing through the exported function, end to end against the local
// HTTPS cloud: design lookup, project, 3MF upload with its ETag check,
// notification, the jump URL, the countdown, every failing step, cancel and
// host callbacks that call back into the plug-in.

#include <atomic>
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "SharingFixture.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::PrintCloud;
using zvf_test::RecordedRequest;
using zvf_test::Reply;
using zvf_test::SharingCloud;
using Report = std::tuple<int, int, std::string>;

namespace publish_test {

// The region "US"'s web portal, where the jump URLs point.
constexpr const char* kPortal = "https://www.zelvoforge.com";

bool same_params(const PublishParams& a, const PublishParams& b)
{
    return std::tie(a.project_name, a.project_3mf_path, a.profile_name, a.model_id, a.design_id, a.spare_text) ==
           std::tie(b.project_name, b.project_3mf_path, b.profile_name, b.model_id, b.design_id, b.spare_text);
}

} // namespace publish_test

class Publish : public zvf_test::SharingFixture {
protected:
    PublishParams params(const std::string& model_id, const std::string& design_id = "")
    {
        PublishParams p;
        p.project_name = "proj";
        p.project_3mf_path = make_file("job.3mf", 300000);
        p.profile_name = "0.2mm fine";
        p.model_id = model_id;
        p.design_id = design_id;
        p.spare_text = "spare";
        return p;
    }
};

TEST_F(Publish, NewModelEndToEndWithCountdown)
{
    // The host passed a design id, but the model has none yet (404).
    const PublishParams host_params = params("M1", "9");
    const PublishParams before = host_params;
    std::vector<std::string> seen_users;
    auto record = recorder();
    auto update = [&](int stage, int code, std::string text) {
        seen_users.push_back(zelvo_network_get_user_id(agent));
        record(stage, code, std::move(text));
    };
    auto cancel = [&] { return !zelvo_network_is_user_login(agent); };
    std::string jump = "untouched";

    ASSERT_EQ(zelvo_network_start_publish(agent, host_params, update, cancel, &jump), 0);
    EXPECT_TRUE(publish_test::same_params(host_params, before));
    EXPECT_EQ(jump, std::string(publish_test::kPortal) + "/my/models/M77/publish?project_id=2001&profile_id=3001");
    EXPECT_EQ(reports(), (std::vector<Report>{{0, 0, ""}, {1, 0, ""}, {3, 0, "3"}, {3, 0, "2"}, {3, 0, "1"}}));
    EXPECT_EQ(seen_users, std::vector<std::string>(5, "42"));
    for (size_t i = 3; i < updates.size(); ++i)
        EXPECT_GE(updates[i].at - updates[i - 1].at, std::chrono::milliseconds(950)) << "countdown " << i;

    EXPECT_EQ(cloud.sequence(),
              (std::vector<std::string>{"GET " + SharingCloud::design_path("M1"),
                                        "POST " + std::string(PrintCloud::kProjectPath),
                                        "PUT " + std::string(PrintCloud::kConfigObjectPath),
                                        "PUT " + std::string(PrintCloud::kNotificationPath),
                                        "GET " + std::string(PrintCloud::kNotificationPath)}));
    const std::vector<RecordedRequest> requests = cloud.server().requests();
    EXPECT_EQ(requests[1].body, R"({"model_id":"M1","name":"proj"})");
    EXPECT_EQ(requests[2].body_md5, zvf_test::md5_hex(zvf_test::read_file(host_params.project_3mf_path)));
    EXPECT_FALSE(requests[2].has_header("Authorization"));
    EXPECT_EQ(requests[3].body, R"({"upload":{"origin_file_name":"job.3mf","ticket":"T-abc"}})");
    EXPECT_EQ(requests[4].query, "action=upload&ticket=T-abc");
    for (int i : {0, 1, 3, 4})
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok-A1") << i;
    // Publishing records no tracking event.
    EXPECT_TRUE(events().empty());

    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("publish_job: publish project = true"), std::string::npos);
    EXPECT_NE(log.find("publish_job: jump url"), std::string::npos);
    EXPECT_EQ(log.find(PrintCloud::kSignature), std::string::npos);
}

TEST_F(Publish, KnownDesignGivesTheProfilePageWithoutCountdown)
{
    struct Case {
        const char* label;
        std::string model_id;
        std::string design_id;
        std::string expected;
    };
    const Case cases[] = {
        {"the model's design", "M1", "9", "/my/profiles/30%2001/publish?project_id=2001&design_id=123"},
        {"no model: the host's design", "", "9&x=1",
         "/my/profiles/30%2001/publish?project_id=2001&design_id=9%26x%3D1"},
    };
    sharing.design("M1", 123);
    cloud.profile_id = "30 01"; // ids from the cloud stay one part of the URL
    using Clock = std::chrono::steady_clock;
    std::atomic<Clock::rep> confirmed{0}; // written on the server's thread
    cloud.server().on("GET", PrintCloud::kNotificationPath, [&](const RecordedRequest&) {
        confirmed = Clock::now().time_since_epoch().count();
        return Reply::json(R"({"message":"success"})");
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        cloud.server().clear_requests();
        std::string jump;
        ASSERT_EQ(zelvo_network_start_publish(agent, params(c.model_id, c.design_id), nullptr, nullptr, &jump), 0);
        // Without an update callback there is no countdown to wait for.
        EXPECT_LT(Clock::now() - Clock::time_point(Clock::duration(confirmed.load())), std::chrono::seconds(2));
        EXPECT_EQ(jump, publish_test::kPortal + c.expected);
        EXPECT_EQ(requests_to(SharingCloud::design_path("M1")).size(), c.model_id.empty() ? 0u : 1u);
    }
}

TEST_F(Publish, EmptyPortalGivesThePathAlone)
{
    // As before the host selects a region.
    {
        std::lock_guard<std::mutex> lock(manager().m_session_mutex);
        manager().m_design_url.clear();
    }
    std::string jump;
    ASSERT_EQ(zelvo_network_start_publish(agent, params(""), nullptr, nullptr, &jump), 0);
    EXPECT_EQ(jump, "/my/models/M77/publish?project_id=2001&profile_id=3001");
}

struct PublishFault {
    const char* label;
    std::function<void(PrintCloud&)> arrange;
    // Whether the host cancels at its n-th answer (from 1); never when empty.
    std::function<bool(int)> cancel_at;
    bool file_missing;
    int result;
    std::vector<Report> reports;
    std::vector<std::string> sequence; // the requests' paths, in order
};

// Test names and failure messages show the case's label.
inline void PrintTo(const PublishFault& fault, std::ostream* os)
{
    *os << fault.label;
}

class PublishFaults : public Publish, public ::testing::WithParamInterface<PublishFault> {};

namespace publish_test {

const std::string kDesign = SharingCloud::design_path("M1");
const std::string kProject = PrintCloud::kProjectPath;
const std::string kConfigObject = PrintCloud::kConfigObjectPath;
const std::string kNotification = PrintCloud::kNotificationPath;

void replace(PrintCloud& cloud, const char* method, const std::string& path, Reply reply)
{
    cloud.server().reply(method, path, std::move(reply));
}

} // namespace publish_test

TEST_P(PublishFaults, EndsAtTheFailingStep)
{
    const PublishFault& fault = GetParam();
    fault.arrange(cloud);
    PublishParams p = params("M1");
    if (fault.file_missing)
        p.project_3mf_path += ".gone";
    int asked = 0;
    WasCancelledFn cancel;
    if (fault.cancel_at)
        cancel = [&] { return fault.cancel_at(++asked); };
    std::string jump = "untouched";
    EXPECT_EQ(zelvo_network_start_publish(agent, p, recorder(), cancel, &jump), fault.result);
    EXPECT_EQ(reports(), fault.reports);
    std::vector<std::string> paths;
    for (const RecordedRequest& r : cloud.server().requests())
        paths.push_back(r.path);
    EXPECT_EQ(paths, fault.sequence);
    EXPECT_EQ(jump, "untouched");
}

namespace publish_test {

const std::vector<std::string> kUpToUpload = {kDesign, kProject, kConfigObject};

std::vector<PublishFault> faults()
{
    auto fail = [](const char* method, const std::string& path, Reply reply) {
        return [=](PrintCloud& cloud) { replace(cloud, method, path, reply); };
    };
    auto nothing = [](PrintCloud&) {};
    std::vector<std::string> announced = kUpToUpload;
    announced.push_back(kNotification);
    std::vector<std::string> polled = announced;
    polled.push_back(kNotification);
    return {
        {"design lookup fails", fail("GET", kDesign, Reply::json(R"({"e":"d"})", 500)), {}, false, -19,
         {{0, 0, ""}, {0, 500, R"({"e":"d"})"}}, {kDesign}},
        {"project refused", fail("POST", kProject, Reply::json(R"({"e":"p"})", 403)), {}, false, -19,
         {{0, 0, ""}, {0, 403, ""}}, {kDesign, kProject}},
        {"cancel from the start", nothing, [](int) { return true; }, false, -18, {{0, 0, ""}}, {kDesign}},
        {"cancel after the project", nothing, [](int n) { return n >= 2; }, false, -18, {{0, 0, ""}},
         {kDesign, kProject}},
        {"missing 3MF", nothing, {}, true, -14, {{0, 0, ""}, {1, 0, ""}}, {kDesign, kProject}},
        {"ETag differs from the MD5",
         fail("PUT", kConfigObject, Reply(200, "", "text/plain", {{"ETag", "\"0123456789abcdef0123456789abcdef\""}})),
         {}, false, -19, {{0, 0, ""}, {1, 0, ""}, {1, -16, "check md5 failed"}}, kUpToUpload},
        {"storage refuses the 3MF", fail("PUT", kConfigObject, Reply(507, "full", "text/plain")), {}, false, -19,
         {{0, 0, ""}, {1, 0, ""}, {1, 507, ""}}, kUpToUpload},
        {"announcement refused", fail("PUT", kNotification, Reply::json("{}", 500)), {}, false, -19,
         {{0, 0, ""}, {1, 0, ""}, {1, 500, ""}}, announced},
        {"notification says failed", [](PrintCloud& cloud) { cloud.notification_messages({"failed"}); }, {}, false,
         -19, {{0, 0, ""}, {1, 0, ""}, {2, 200, R"({"message":"failed"})"}}, polled},
    };
}

} // namespace publish_test

INSTANTIATE_TEST_SUITE_P(Steps, PublishFaults, ::testing::ValuesIn(publish_test::faults()),
                         [](const ::testing::TestParamInfo<PublishFault>& info) {
                             std::string name;
                             for (const char* c = info.param.label; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

TEST_F(Publish, CancelDuringTheNotificationWait)
{
    cloud.notification_messages({"running"});
    std::atomic<bool> polled{false};
    cloud.server().on("GET", PrintCloud::kNotificationPath, [&](const RecordedRequest&) {
        polled = true;
        return Reply::json(R"({"message":"running"})");
    });
    std::string jump = "untouched";
    EXPECT_EQ(zelvo_network_start_publish(agent, params(""), recorder(), [&] { return polled.load(); }, &jump), -18);
    EXPECT_EQ(reports(), (std::vector<Report>{{0, 0, ""}, {1, 0, ""}, {2, -18, ""}}));
    EXPECT_EQ(jump, "untouched");
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("publish_job: canceled by user"), std::string::npos);
}

TEST_F(Publish, AThrowingUpdateCallbackEndsTheJobCleanly)
{
    std::string jump = "untouched";
    const int result = zelvo_network_start_publish(
        agent, params(""),
        [](int stage, int, std::string) {
            if (stage == 1)
                throw std::runtime_error("host failure");
        },
        nullptr, &jump);
    EXPECT_EQ(result, -19);
    EXPECT_EQ(jump, "untouched");
    EXPECT_NE(finish_and_read_log().find("publish_job: exception=host failure"), std::string::npos);
}
