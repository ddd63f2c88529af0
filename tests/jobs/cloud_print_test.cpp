// The cloud print through the exported function, end to end against the
// local HTTPS print cloud: reports, requests, the tracking event, each
// failing step, cancel and host callbacks that call back into the plug-in.

#include <atomic>
#include <thread>
#include <regex>

#include <gtest/gtest.h>

#include "JobFixture.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::PrintCloud;
using zvf_test::RecordedRequest;
using zvf_test::Reply;
using zvf_test::Update;
using Report = std::tuple<int, int, std::string>;

// Fixture for the cloud print tests through the exported function; it adds two views of the
// recorded reports and events: upload progress split from the stage reports, and the single
// tracking event of a job.
class CloudPrint : public zvf_test::JobFixture {
protected:
    // The reports at stage 1 that carry upload progress, removed from `updates`.
    std::vector<Update> take_progress()
    {
        std::vector<Update> progress;
        std::vector<Update> rest;
        for (const Update& u : updates) {
            // A progress report is any stage 1 report with a non-negative code other than the bare
            // (1, 0, "") marker. For example, (1, 37, "0.9M/2.5M") is progress, while (1, 0, "")
            // and (1, -3030, text) stay in `updates`.
            const bool is_progress = u.stage == 1 && u.code >= 0 && !(u.code == 0 && u.text.empty());
            (is_progress ? progress : rest).push_back(u);
        }
        // The first (1, 0, "") starts the stage; any later one is a report
        // of a transfer that has not counted its size yet.
        bool started = false;
        // `updates` is rebuilt from the remaining reports only. Tests that compare the stage
        // sequence afterwards therefore see a single stage 1 start however many transfers reported
        // zero first.
        updates.clear();
        for (const Update& u : rest) {
            if (u.stage == 1 && u.code == 0 && u.text.empty()) {
                if (started)
                    continue;
                started = true;
            }
            updates.push_back(u);
        }
        return progress;
    }

    // Finds the content recorded under "start_print". An empty optional means no event was
    // recorded, as after a cancel. A second such event fails the test but the later content is
    // still returned.
    std::optional<json> print_event()
    {
        std::optional<json> found;
        for (const auto& [key, content] : events()) {
            if (key == "start_print") {
                EXPECT_FALSE(found) << "recorded twice";
                found = content;
            }
        }
        return found;
    }
};

namespace {

// Exact host text expected for a 403 reply: the reason part is empty, even though the failing row
// below answers with a JSON body.
const std::string kForbidden = "[http code]: 403\n[reason]: ";

} // namespace

// Runs the whole job against the default cloud replies and checks the reports, all eight requests
// and their bodies, the tracking event, and what the log may and may not contain.
TEST_F(CloudPrint, SuccessReportsEachStageAndTheCloudSeesTheRequestsInOrder)
{
    PrintParams params = print_params();
    // The host asks the plug-in things from inside its callbacks.
    std::vector<std::string> seen_users;
    auto record = recorder();
    // The update and cancel callbacks call back into the agent, so the job must allow the plug-in
    // to be re-entered from inside its own reports. Cancel only fires if the user is logged out.
    auto update = [&](int stage, int code, std::string text) {
        seen_users.push_back(zelvo_network_get_user_id(agent));
        record(stage, code, std::move(text));
    };
    auto cancel = [&] { return !zelvo_network_is_user_login(agent); };

    ASSERT_EQ(zelvo_network_start_print(agent, params, update, cancel), 0);
    // One user lookup per update shows each report went through the wrapper once. "42" in the
    // first one shows the user is readable from inside the first report.
    EXPECT_EQ(seen_users.size(), updates.size());
    EXPECT_EQ(seen_users.front(), "42");

    const std::vector<Update> progress = take_progress();
    // With progress removed, the job reports stage 0, 1 and 3 once each, then a countdown at stage
    // 5 from "3" down to "1". No stage 2 or 4 is reported.
    EXPECT_EQ(reports(), (std::vector<Report>{{0, 0, ""},
                                               {1, 0, ""},
                                               {3, 0, ""},
                                               {5, 0, "3"},
                                               {5, 0, "2"},
                                               {5, 0, "1"}}));
    ASSERT_FALSE(progress.empty());
    // Sizes are printed with one decimal and a K or M unit over the total. 2621440 bytes / 1048576
    // = 2.5, hence "/2.5M". A report like "512.0K/2.5M" matches.
    const std::regex sizes(R"(\d+\.\d[KM]/2\.5M)");
    int percent = 0;
    // Percentages must never go down between progress reports; the last one must be exactly 100
    // with the full size.
    for (const Update& u : progress) {
        EXPECT_GE(u.code, percent) << u;
        percent = u.code;
        EXPECT_TRUE(std::regex_match(u.text, sizes)) << u;
    }
    EXPECT_EQ(progress.back(), (Report{1, 100, "2.5M/2.5M"}));
    // After take_progress, indices 3 to 5 are the countdown "3", "2", "1". Each tick must come at
    // least 950 ms after the one before, allowing 50 ms of slack on a one-second step.
    for (size_t i = 4; i < updates.size(); ++i)
        EXPECT_GE(updates[i].at - updates[i - 1].at, std::chrono::milliseconds(950)) << "countdown " << i;

    // Indices 0 to 7 below follow this order: project, configuration object, notification put,
    // notification poll, upload URLs, G-code object, project patch, task.
    const std::vector<RecordedRequest> requests = cloud.server().requests();
    const std::string gcode_object = std::string(PrintCloud::kObjectDir) + "M77_3001_2.3mf";
    EXPECT_EQ(cloud.sequence(),
              (std::vector<std::string>{"POST " + std::string(PrintCloud::kProjectPath),
                                        "PUT " + std::string(PrintCloud::kConfigObjectPath),
                                        "PUT " + std::string(PrintCloud::kNotificationPath),
                                        "GET " + std::string(PrintCloud::kNotificationPath),
                                        "GET " + std::string(PrintCloud::kUploadPath), "PUT " + gcode_object,
                                        "PATCH " + cloud.patch_path(), "POST " + std::string(PrintCloud::kTaskPath)}));
    EXPECT_EQ(requests[0].body, R"({"name":"Benchy"})");
    EXPECT_EQ(requests[1].body_md5, zvf_test::md5_hex(zvf_test::read_file(params.config_3mf_path)));
    // The ticket T-abc is sent back twice: in the notification body with the configuration's file
    // name, then as the poll's query.
    EXPECT_EQ(requests[2].body, R"({"upload":{"origin_file_name":"config.3mf","ticket":"T-abc"}})");
    EXPECT_EQ(requests[3].query, "action=upload&ticket=T-abc");
    // The object name joins the model id, profile id and plate index that the task body below
    // carries: M77, 3001, 2.
    EXPECT_EQ(requests[4].query, "models=M77_3001_2.3mf");
    const std::string gcode_md5 = zvf_test::md5_hex(zvf_test::read_file(params.gcode_3mf_path));
    EXPECT_EQ(requests[5].body_md5, gcode_md5);
    EXPECT_EQ(requests[5].body_size, 2621440u);
    // Requests 1 and 5 are the two storage uploads and carry no Authorization header; every cloud
    // API request carries the bearer token.
    for (int i : {1, 5})
        EXPECT_FALSE(requests[i].has_header("Authorization"));
    for (int i : {0, 2, 3, 4, 6, 7})
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer tok-A1") << i;

    // The patch body states the digest in upper-case hex, so the file's digest is raised before
    // the comparison.
    std::string upper_md5 = gcode_md5;
    std::transform(upper_md5.begin(), upper_md5.end(), upper_md5.begin(), ::toupper);
    EXPECT_EQ(json::parse(requests[6].body),
              json({{"profile_id", "3001"},
                    {"profile_print_3mf",
                     {{{"plate_idx", 2},
                       {"url", cloud.base_url() + gcode_object + "?" + PrintCloud::kSignature},
                       {"md5", upper_md5},
                       {"comments", "first try"}}}}}));
    // The task gives profileId as a number (3001) while the patch gave profile_id as a string.
    // ftuMapping is absent with these parameters.
    const json task = json::parse(requests[7].body);
    EXPECT_EQ(task["mode"], "cloud_file");
    EXPECT_EQ(task["title"], "Benchy");
    EXPECT_EQ(task["deviceId"], "DEV-01");
    EXPECT_EQ(task["modelId"], "M77");
    EXPECT_EQ(task["profileId"], 3001);
    EXPECT_EQ(task["plateIndex"], 2);
    EXPECT_EQ(task["bedType"], "textured");
    EXPECT_EQ(task["bedLeveling"], true);
    EXPECT_EQ(task["timelapse"], true);
    EXPECT_EQ(task["oriProfileId"], 9);
    EXPECT_EQ(task["oriModelId"], "OM1");
    EXPECT_FALSE(task.contains("ftuMapping"));

    // file_size is the G-code's 2621440 bytes, and job_id is read from the task reply.
    const auto event = print_event();
    ASSERT_TRUE(event);
    EXPECT_EQ(*event, json({{"dev_id", "DEV-01"},
                            {"dev_ip", "192.0.2.7"},
                            {"bed_leveling", true},
                            {"flow_cali", false},
                            {"timelapse", true},
                            {"use_ftu", false},
                            {"dev_ota_ver", ""},
                            {"project_id", "2001"},
                            {"profile_id", "3001"},
                            {"file_size", 2621440},
                            {"result", "success"},
                            {"stage", "finish"},
                            {"error_msg", ""},
                            {"job_id", 123456},
                            {"link_state", ""}}));

    // Presigned URLs and tickets are write capabilities: never in the log.
    const std::string log = finish_and_read_log();
    // Neither the signature nor the ticket may appear anywhere in the log. The upload URL is
    // logged cut before its query, so the line ends right after the object path.
    EXPECT_EQ(log.find("s3cr3t-sig"), std::string::npos);
    EXPECT_EQ(log.find("T-abc"), std::string::npos);
    EXPECT_NE(log.find("print_job: user_upload url = " + cloud.base_url() + gcode_object + "\n"), std::string::npos);
    EXPECT_NE(log.find("print_job: sending finished"), std::string::npos);
}

// With null update and cancel callbacks, the job still succeeds, skips the countdown and records a
// job id of 0 when the task reply's id is not a number.
TEST_F(CloudPrint, EmptyCallbacksGiveNoReportsAndNoCountdown)
{
    using Clock = std::chrono::steady_clock;
    // Time of the task POST, stored as a raw tick count so the server thread can hand it over
    // atomically.
    std::atomic<Clock::rep> posted{0}; // written on the server's thread
    cloud.server().on("POST", PrintCloud::kTaskPath, [&](const RecordedRequest&) {
        posted = Clock::now().time_since_epoch().count();
        return Reply::json(R"({"id":"not a number"})");
    });
    ASSERT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), 0);
    // The countdown would hold the job three seconds after the task.
    EXPECT_LT(Clock::now() - Clock::time_point(Clock::duration(posted.load())), std::chrono::seconds(2));
    const auto event = print_event();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["job_id"], 0);
}

TEST_F(CloudPrint, CancelFromTheStartStopsAfterTheProject)
{
    // A cancel that is always true still lets the project request go out. The job then stops with
    // -18 before reporting stage 1 and records no tracking event.
    ASSERT_EQ(zelvo_network_start_print(agent, print_params(), recorder(), [] { return true; }), -18);
    EXPECT_EQ(reports(), (std::vector<Report>{{0, 0, ""}}));
    EXPECT_EQ(cloud.sequence(), (std::vector<std::string>{"POST " + std::string(PrintCloud::kProjectPath)}));
    EXPECT_FALSE(print_event());
}

TEST_F(CloudPrint, CancelDuringTheNotificationWait)
{
    cloud.notification_messages({"running"});
    // Cancel turns true once the first notification poll has been made. The "running" reply alone
    // would keep the job polling.
    auto cancel = [&] { return cloud.server().count("GET", PrintCloud::kNotificationPath) > 0; };
    ASSERT_EQ(zelvo_network_start_print(agent, print_params(), recorder(), cancel), -18);
    EXPECT_EQ(reports(), (std::vector<Report>{{0, 0, ""}, {1, 0, ""}, {1, -18, ""}}));
    // Exactly one poll was made, so the job checks cancel before each further poll.
    EXPECT_EQ(cloud.server().count("GET", PrintCloud::kNotificationPath), 1u);
    EXPECT_FALSE(print_event());
}

// Two print jobs on one agent at the same time, plus a third thread reading the user id
// throughout. Both jobs must succeed, post one task each and record one event each.
TEST_F(CloudPrint, JobsOnSeveralHostThreadsAtOnce)
{
    const PrintParams params = print_params();
    std::atomic<bool> done{false};
    std::thread asking([&] {
        while (!done) {
            EXPECT_EQ(zelvo_network_get_user_id(agent), "42");
            std::this_thread::yield();
        }
    });
    // Each thread writes only its own slot, and the values are read after both joins.
    int results[2] = {-1, -1};
    std::thread first([&] { results[0] = zelvo_network_start_print(agent, params, nullptr, nullptr); });
    std::thread second([&] { results[1] = zelvo_network_start_print(agent, params, nullptr, nullptr); });
    first.join();
    second.join();
    done = true;
    asking.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(cloud.server().count("POST", PrintCloud::kTaskPath), 2u);
    EXPECT_EQ(events().size(), 2u);
}

// Invalid UTF-8 in the name, comments, device id and detail mapping must not stop the job.
TEST_F(CloudPrint, TextsThatAreNotUtf8StillPrint)
{
    PrintParams params = print_params();
    params.project_name = "Bench\xff\xfe";
    params.comments = "\xc3";
    params.dev_id = "DEV\x01\xff";
    params.ftu_detail_mapping = "{\"a\":\"\xff\"}";
    ASSERT_EQ(zelvo_network_start_print(agent, params, nullptr, nullptr), 0);
    const json task = json::parse(cloud.server().requests().back().body);
    // Each of the two invalid bytes becomes U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(task["title"], "Bench\xef\xbf\xbd\xef\xbf\xbd");
    // The detail mapping whose text holds an invalid byte is sent as an empty array.
    EXPECT_EQ(task["ftuDetailMapping"], json::array());
}

TEST_F(CloudPrint, HostCallbackThatThrowsEndsTheJobAtItsStep)
{
    // Throws from the stage 1 start report, which comes before the configuration upload. The job
    // then fails with that step's code, -3030, and the exception text goes into the event and the
    // log.
    auto update = [](int stage, int code, std::string) {
        if (stage == 1 && code == 0)
            throw std::runtime_error("host failure");
    };
    EXPECT_EQ(zelvo_network_start_print(agent, print_params(), update, nullptr), -3030);
    const auto event = print_event();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["stage"], "upload_3mf_config");
    EXPECT_EQ((*event)["error_msg"], "exception=host failure");
    EXPECT_NE(finish_and_read_log().find("print_job: exception=host failure"), std::string::npos);
}

// ---- Each failing step: its code, stage, text and tracking event ----

namespace cloud_print_steps {

// One failing step: how to provoke it, the expected return code, last report, event stage and
// error_msg prefix. counted holds a method and path whose request count must equal count; an empty
// path skips that check.
struct Failure {
    const char* name;
    std::function<void(PrintCloud&, PrintParams&)> setup;
    int code;
    Report last;           // the last report
    std::string stage;     // the event's "stage"
    std::string error_msg; // the event's "error_msg"
    std::vector<std::string> counted; // "METHOD path" and how often it came
    size_t count = 0;
};

void reply_for(PrintCloud& cloud, const char* method, const std::string& path, Reply reply)
{
    cloud.server().reply(method, path, std::move(reply));
}

const std::string kWrongEtag = "\"0123456789abcdef0123456789abcdef\"";

// Counts in the rows show retries. Three means the step tried three times; 0 on the next step's
// request means the job stopped before it; 1 means a single try.
std::vector<Failure> failures()
{
    return {
        {"ProjectForbiddenThreeTimes",
         [](PrintCloud& c, PrintParams&) {
             // Every project POST is refused with 403, so the job tries three times and ends at
             // stage 0 with -3010.
             reply_for(c, "POST", PrintCloud::kProjectPath, Reply::json(R"({"error":"forbidden"})", 403));
         },
         -3010, {0, -3010, kForbidden}, "request_project_profile_id",
         "request_project_profile_id failed,code=403,body=",
         {"POST", PrintCloud::kProjectPath}, 3},
        {"ProjectWithoutUploadSlot",
         [](PrintCloud& c, PrintParams&) {
             // The reply reports success but gives an empty upload_url, which fails the project
             // step after one try. The expected texts show the upload ticket replaced by
             // "<redacted>" for both the host and the event.
             reply_for(c, "POST", PrintCloud::kProjectPath,
                       Reply::json(R"({"message":"success","project_id":"1","profile_id":"2","upload_url":"",)"
                                   R"("upload_ticket":"t"})"));
         },
         // The body reaches the host and the event masked, the ticket by its name.
         -3010, {0, -3010, "[http code]: 200\n[reason]: {\"message\":\"success\",\"project_id\":\"1\",\"profile_id\":"
                           "\"2\",\"upload_url\":\"\",\"upload_ticket\":\"<redacted>\"}"},
         "request_project_profile_id",
         "request_project_profile_id failed,code=200,body={\"message\":\"success\",\"project_id\":\"1\","
         "\"profile_id\":\"2\",\"upload_url\":\"\",\"upload_ticket\":\"<redacted>\"}",
         {"POST", PrintCloud::kProjectPath}, 1},
        {"ConfigurationMissing",
         [](PrintCloud&, PrintParams& p) { p.config_3mf_path += ".gone"; },
         -3070, {1, -3070, "3mf is not exists"}, "upload_3mf_config", "print 3mf is not exists",
         {"PUT", PrintCloud::kConfigObjectPath}, 0},
        {"ConfigurationEtagDiffersThreeTimes",
         [](PrintCloud& c, PrintParams&) {
             // The ETag never matches the configuration file's digest, so the upload is tried
             // three times and fails with -3020. The inner code -16 shows in error_msg.
             reply_for(c, "PUT", PrintCloud::kConfigObjectPath, Reply(200, "", "text/plain", {{"ETag", kWrongEtag}}));
         },
         -3020, {1, -3020, "check md5 failed"}, "upload_3mf_config", "upload_3mf_config failed(-16),code=200,body=",
         {"PUT", PrintCloud::kConfigObjectPath}, 3},
        {"ConfigurationRejected",
         [](PrintCloud& c, PrintParams&) {
             // Storage answers 500 to each of three configuration uploads, giving -3030.
             reply_for(c, "PUT", PrintCloud::kConfigObjectPath, Reply(500, "busy", "text/plain"));
         },
         -3030, {1, -3030, "[http code]: 500\n[reason]: "}, "upload_3mf_config",
         "upload_3mf_config failed(-1),code=500,body=", {"PUT", PrintCloud::kConfigObjectPath}, 3},
        {"NotificationNotAccepted",
         [](PrintCloud& c, PrintParams&) {
             // A notification put answered with message "no" fails with -3040; no poll follows.
             reply_for(c, "PUT", PrintCloud::kNotificationPath, Reply::json(R"({"message":"no"})"));
         },
         -3040, {1, -3040, "[http code]: 200\n[reason]: {\"message\":\"no\"}"}, "upload_3mf_config_put_no",
         "upload_3mf_config_put_no failed(-1),code=200,body={\"message\":\"no\"}",
         {"GET", PrintCloud::kNotificationPath}, 0},
        {"NotificationFailed",
         [](PrintCloud& c, PrintParams&) { c.notification_messages({"failed"}); },
         -3060, {1, -3060, "[http code]: 200\n[reason]: {\"message\":\"failed\"}"}, "upload_3mf_config_get_no",
         "upload_3mf_config_get_no failed(-1),code=200,body={\"message\":\"failed\"}",
         {"GET", PrintCloud::kUploadPath}, 0},
        {"NoUploadUrls",
         [](PrintCloud& c, PrintParams&) {
             // Upload URLs reported with success but an empty list give -3080 before any patch.
             reply_for(c, "GET", PrintCloud::kUploadPath, Reply::json(R"({"message":"success","urls":[]})"));
         },
         -3080, {1, -3080, "failed to get user upload"}, "upload_3mf",
         "upload_3mf failed(-1),code=200,body={\"message\":\"success\"}", {"PATCH", ""}, 0},
        {"GcodeMissing",
         [](PrintCloud&, PrintParams& p) { p.gcode_3mf_path += ".gone"; },
         -3070, {1, -3070, "file not exist"}, "upload_3mf", "file is not exists", {"PATCH", ""}, 0},
        {"GcodeOfOneGibibyte",
         [](PrintCloud&, PrintParams& p) { std::filesystem::resize_file(p.gcode_3mf_path, 1ull << 30); },
         -3090, {1, -3090, "The size of the uploaded file cannot exceed 1 GB."}, "upload_3mf", "file over size",
         {"PATCH", ""}, 0},
        {"GcodeRejectedThreeTimes",
         [](PrintCloud& c, PrintParams&) {
             // The upload-URL handler points the G-code upload at a path on the same server,
             // registering that path's 500 reply first. The three PUTs there then end in -3100.
             c.server().on("GET", PrintCloud::kUploadPath, [&c](const RecordedRequest&) {
                 c.server().reply("PUT", "/oss/files/bad", Reply(500, "", "text/plain"));
                 return Reply::json(R"({"message":"success","urls":[{"url":")" + c.base_url() +
                                    R"(/oss/files/bad"}]})");
             });
         },
         -3100, {1, -3100, "[http code]: 500\n[reason]: "}, "upload_3mf", "upload_3mf_to_oss failed(-1),code=500,body=",
         {"PUT", "/oss/files/bad"}, 3},
        {"PatchFailed",
         [](PrintCloud& c, PrintParams&) { reply_for(c, "PATCH", c.patch_path(), Reply::json("{}", 500)); },
         -3110, {1, -3110, "[http code]: 500\n[reason]: "}, "upload_3mf", "patch project failed(-1),code=500,body=",
         {"POST", PrintCloud::kTaskPath}, 0},
        {"TaskFailed",
         [](PrintCloud& c, PrintParams&) { reply_for(c, "POST", PrintCloud::kTaskPath, Reply::json("{}", 500)); },
         -3120, {3, -3120, "[http code]: 500\n[reason]: "}, "post_task", "post task failed(-1),code=500,body=",
         {"POST", PrintCloud::kTaskPath}, 1},
        {"TaskCreatedWith201",
         [](PrintCloud& c, PrintParams&) {
             // 201 counts as a failed task post, just like 500; only one post is made.
             reply_for(c, "POST", PrintCloud::kTaskPath, Reply::json("{\"id\":1}", 201));
         },
         -3120, {3, -3120, "[http code]: 201\n[reason]: {\"id\":1}"}, "post_task",
         "post task failed(-1),code=201,body={\"id\":1}", {"POST", PrintCloud::kTaskPath}, 1},
        {"TaskWithUnreadableMapping",
         [](PrintCloud&, PrintParams& p) { p.ftu_mapping = "[{"; },
         -3120, {3, -3120, "[http code]: 0\n[reason]: "}, "post_task", "post task failed(-1),code=0,body=",
         {"POST", PrintCloud::kTaskPath}, 0},
    };
}

// Lets gtest print a row by its name.
void PrintTo(const Failure& failure, std::ostream* os)
{
    *os << failure.name;
}

} // namespace cloud_print_steps

// Parameterised form of CloudPrint, with one instance per Failure row.
class CloudPrintFailure : public CloudPrint, public ::testing::WithParamInterface<cloud_print_steps::Failure> {};

using cloud_print_steps::Failure;

TEST_P(CloudPrintFailure, ReportsItsStepOnceAndRecordsIt)
{
    // Each row must leave exactly one negative report, no countdown, and a failed event whose
    // error_msg starts with the row's prefix.
    const Failure& f = GetParam();
    PrintParams params = print_params();
    f.setup(cloud, params);
    ASSERT_EQ(zelvo_network_start_print(agent, params, recorder(), nullptr), f.code);

    take_progress();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(reports().back(), f.last);
    EXPECT_EQ(std::count_if(updates.begin(), updates.end(), [](const Update& u) { return u.code < 0; }), 1);
    for (const Update& u : updates)
        EXPECT_NE(u.stage, 5) << "no countdown after a failure";

    const auto event = print_event();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["result"], "failed");
    EXPECT_EQ((*event)["stage"], f.stage);
    // rfind at position 0 tests a prefix: error_msg may go on past the row's text, for example
    // with more of the body.
    EXPECT_EQ((*event)["error_msg"].get<std::string>().rfind(f.error_msg, 0), 0u) << (*event)["error_msg"];
    // For the oversize row, the event reports the file's size of 1073741824 bytes.
    if (f.code == -3090) {
        EXPECT_EQ((*event)["file_size"], 1ull << 30);
    }
    // Rows whose counted path is empty, such as {"PATCH", ""}, skip the request count.
    if (!f.counted[1].empty()) {
        EXPECT_EQ(cloud.server().count(f.counted[0], f.counted[1]), f.count);
    }
}

// Instances are named after the rows, such as
// Steps/CloudPrintFailure.ReportsItsStepOnceAndRecordsIt/TaskFailed.
INSTANTIATE_TEST_SUITE_P(Steps, CloudPrintFailure, ::testing::ValuesIn(cloud_print_steps::failures()),
                         [](const ::testing::TestParamInfo<Failure>& info) { return std::string(info.param.name); });
