// The LAN print with a cloud record through the exported function: the
// printer's vsftpd stores the file and the local print cloud records the
// job; the cloud task record on its own for its edge cases.

#include <atomic>

#include <gtest/gtest.h>

#include "LanJobFixture.h"
#include "core/AccountManager.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::PrintCloud;
using zvf_test::RecordedRequest;
using zvf_test::Reply;
using zvf_test::Report;
using zvf_test::Update;

namespace {

// Paths of the fake print cloud, kept as strings for comparing with recorded requests.
const std::string kProject = PrintCloud::kProjectPath;
const std::string kSetting = PrintCloud::kSettingPath;
const std::string kTask = PrintCloud::kTaskPath;
const std::string kNotification = PrintCloud::kNotificationPath;

// Fixture for the print with a cloud record; each test starts with the cloud replying isModelSave
// 0 to the settings query.
class LanRecord : public zvf_test::LanJobFixture {
protected:
    void SetUp() override
    {
        LanJobFixture::SetUp();
        // With isModelSave 0 the G-code is not stored again in the cloud; the history test
        // replaces this with "{}".
        settings(R"({"isModelSave":0})");
    }

    // Replaces the reply to the settings GET for the rest of the test.
    void settings(const std::string& body) { cloud.server().reply("GET", kSetting, Reply::json(body)); }

    // The reports without the FTP upload's progress (stage 1) and the
    // configuration upload's progress (stage 4 with a percentage or a text).
    std::vector<Report> milestones() const
    {
        std::vector<Report> out;
        for (const Update& u : updates) {
            // Skips stage 1 progress and stage 4 reports with a percentage or text; negative codes
            // are always kept, as is stage 4 with code 0 and no text.
            if (u.code >= 0 && (u.stage == 1 || (u.stage == 4 && (u.code > 0 || !u.text.empty()))))
                continue;
            out.emplace_back(u.stage, u.code, u.text);
        }
        return out;
    }

    // Filters the cloud's recorded requests by method and exact path, in the order they arrived.
    std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const
    {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest& r : const_cast<PrintCloud&>(cloud).server().requests()) {
            if (r.method == method && r.path == path)
                out.push_back(r);
        }
        return out;
    }

    // A print cloud of its own for one case, the agent pointed at it, and
    // the record's parameters as the LAN road fills them.
    std::unique_ptr<PrintCloud> fresh_cloud(PrintParams& params)
    {
        // A separate fake cloud per case, so request counts and replies from earlier cases do not
        // leak in.
        auto fresh = std::make_unique<PrintCloud>(zvf_test::trusted_certs());
        fresh->server().reply("GET", kSetting, Reply::json(R"({"isModelSave":0})"));
        // The manager now talks to this fresh cloud, not the fixture's.
        manager().set_host(fresh->api_base());
        params = lan_params();
        params.record_file_url = "ftp://Benchy.gcode.3mf";
        params.record_file_md5 = "ABC";
        return fresh;
    }

    // Returns the single start_print_lan_mode event, or an empty json after the count check has
    // already failed.
    json only_event()
    {
        const auto found = events_named("start_print_lan_mode");
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? json() : found.front();
    }
};

TEST_F(LanRecord, UploadsToThePrinterThenRecordsTheJobInTheCloud)
{
    start_ftp();
    // Set before the start so the event can carry it as dev_ota_ver.
    zelvo_network_track_update_property(agent, "dev_ota_ver", "01.02.03", "string");
    const PrintParams params = lan_params();
    ASSERT_EQ(zelvo_network_start_local_print_with_record(agent, params, recorder(), nullptr), 0);

    const std::string stored = zvf_test::read_file(ftp->root() / "Benchy.gcode.3mf");
    EXPECT_TRUE(stored == zvf_test::read_file(params.gcode_3mf_path)) << "stored " << stored.size() << " bytes";
    const std::string md5 = zvf_test::upper(zvf_test::md5_hex(stored));

    // The cloud sees project creation, configuration upload, notification put and poll, the patch,
    // the settings query and the task post, in that order.
    EXPECT_EQ(cloud.sequence(),
              (std::vector<std::string>{"POST " + kProject, "PUT " + std::string(PrintCloud::kConfigObjectPath),
                                        "PUT " + kNotification, "GET " + kNotification, "PATCH " + cloud.patch_path(),
                                        "GET " + kSetting, "POST " + kTask}));
    const auto patches = requests_to("PATCH", cloud.patch_path());
    ASSERT_EQ(patches.size(), 1u);
    // The patch names the printer's copy: MD5 of the stored bytes, plate 2 and the record URL.
    EXPECT_EQ(patches[0].body, R"({"profile_id":"3001","profile_print_3mf":[{"md5":")" + md5 +
                                   R"(","plate_idx":2,"url":"ftp://Benchy.gcode.3mf"}]})");
    const json task = json::parse(requests_to("POST", kTask).at(0).body);
    EXPECT_EQ(task.at("mode"), "lan_file");
    EXPECT_EQ(task.at("title"), "Benchy");
    EXPECT_EQ(task.at("deviceId"), "LANDEV-7");
    EXPECT_EQ(task.at("plateIndex"), 2);

    // Progress before a transfer has counted its size reads (4, 0, "") too,
    // so the step marks show as one run of them.
    std::vector<Report> marks = milestones();
    // At least three identical (4, 0, "") marks before they are merged.
    EXPECT_GE(std::count(marks.begin(), marks.end(), Report{4, 0, ""}), 3);
    // std::unique removes only adjacent repeats, so the run of stage 4 marks becomes one.
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
    EXPECT_EQ(marks, (std::vector<Report>{{4, 0, ""}, {3, 0, ""}, {5, 0, "3"}, {5, 0, "2"}, {5, 0, "1"}}));
    // The FTP upload first, then the configuration upload, each to 100 %.
    std::vector<int> hundreds;
    for (const Update& u : updates) {
        // Records the stage of each 100 % report, skipping repeats of the same stage in a row.
        if (u.code == 100 && (hundreds.empty() || hundreds.back() != u.stage))
            hundreds.push_back(u.stage);
    }
    // The FTP upload reaches 100 before the configuration upload does.
    EXPECT_EQ(hundreds, (std::vector<int>{1, 4}));

    const json event = only_event();
    EXPECT_EQ(event.at("result"), "success");
    EXPECT_EQ(event.at("stage"), "finish");
    EXPECT_EQ(event.at("error_msg"), "");
    EXPECT_EQ(event.at("job_id"), 123456);
    EXPECT_EQ(event.at("dev_id"), "LANDEV-7");
    EXPECT_EQ(event.at("dev_ip"), params.dev_ip);
    EXPECT_EQ(event.at("dev_ota_ver"), "01.02.03");
    EXPECT_EQ(event.at("bed_leveling"), true);
    EXPECT_EQ(event.at("timelapse"), true);
}

TEST_F(LanRecord, AUserWhoKeepsAPrintHistoryGetsTheGcodeStoredAndPatchedAgain)
{
    start_ftp(/*plain=*/true);
    // Without isModelSave 0 the G-code is also put into the cloud and the project patched a second
    // time.
    settings("{}");
    const PrintParams params = lan_params();
    ASSERT_EQ(zelvo_network_start_local_print_with_record(agent, params, nullptr, nullptr), 0);

    const std::string gcode_md5 = zvf_test::md5_hex(zvf_test::read_file(params.gcode_3mf_path));
    // The object name joins the project reply's ids, M77 and 3001, with plate 2.
    const std::string object = std::string(PrintCloud::kObjectDir) + "M77_3001_2.3mf";
    const auto puts = requests_to("PUT", object);
    ASSERT_EQ(puts.size(), 1u);
    // The uploaded body matches the G-code file's MD5, lower case here.
    EXPECT_EQ(puts[0].body_md5, gcode_md5);
    const auto patches = requests_to("PATCH", cloud.patch_path());
    ASSERT_EQ(patches.size(), 2u);
    // The second patch points the plate at the cloud's signed object URL, with the upper-case MD5.
    EXPECT_EQ(json::parse(patches[1].body),
              json({{"profile_id", "3001"},
                    {"profile_print_3mf",
                     {{{"plate_idx", 2},
                       {"url", cloud.base_url() + object + "?" + PrintCloud::kSignature},
                       {"md5", zvf_test::upper(gcode_md5)}}}}}));
    EXPECT_EQ(only_event().at("stage"), "finish");
}

// One failing step of the road per case, each in a fresh world.
struct RecordFailure {
    // Also selects the case's arrangement in the test body, so it must match the names given there
    // exactly.
    const char* name;
    int result;
    std::vector<std::pair<int, int>> failures; // (stage, code) of the failure reports
    std::string event_error_msg;               // empty: no event
    std::string event_stage;
};

// Lets gtest print a case by its name.
void PrintTo(const RecordFailure& failure, std::ostream* os)
{
    *os << failure.name;
}

class LanRecordFailure : public LanRecord, public ::testing::WithParamInterface<RecordFailure> {};

TEST_P(LanRecordFailure, EndsWithItsCodeReportsAndEvent)
{
    const RecordFailure& c = GetParam();
    start_ftp();
    PrintParams params = lan_params();
    // Empty unless the cancel case sets it.
    WasCancelledFn cancel;
    const std::string name = c.name;
    // A name with no branch arranges nothing and runs the normal road.
    if (name == "wrong FTP password") {
        params.ftp_password = "wrong";
    } else if (name == "refused FTP port") {
        params.dev_ip = "127.0.0.1:" + std::to_string(zvf_test::free_tcp_port());
    } else if (name == "project 500") {
        cloud.server().reply("POST", kProject, Reply::json(R"({"message":"boom"})", 500));
    } else if (name == "cancel during the notification wait") {
        // Keeps the notification wait going with "running" so the cancel can come during it.
        cloud.notification_messages({"running"});
        // Answers cancel once the cloud has been polled for the notification at least once.
        cancel = [this] { return cloud.server().count("GET", kNotification) > 0; };
    }
    const int result = zelvo_network_start_local_print_with_record(agent, params, recorder(), cancel);
    EXPECT_EQ(result, c.result);

    std::vector<std::pair<int, int>> failures;
    for (const Update& u : updates) {
        if (u.code < 0)
            failures.emplace_back(u.stage, u.code);
    }
    EXPECT_EQ(failures, c.failures);

    const auto recorded = events_named("start_print_lan_mode");
    // An empty expected message means the case expects no event at all.
    if (c.event_error_msg.empty()) {
        EXPECT_TRUE(recorded.empty());
        return;
    }
    ASSERT_EQ(recorded.size(), 1u);
    const json& event = recorded.front();
    EXPECT_EQ(event.at("result"), "failed");
    EXPECT_EQ(event.at("stage"), c.event_stage);
    const std::string error_msg = event.at("error_msg");
    // Only the start of the message is fixed; the rest may vary.
    EXPECT_EQ(error_msg.substr(0, c.event_error_msg.size()), c.event_error_msg);
    if (name == "refused FTP port") {
        EXPECT_NE(error_msg.find("@7"), std::string::npos) << error_msg;
    }
    // An event from the record step also carries the project and profile ids.
    if (c.event_stage == "create_task_record") {
        EXPECT_TRUE(event.contains("project_id"));
        EXPECT_TRUE(event.contains("profile_id"));
    }
}

// The cancel case reports -18 at stage 4, yet the call returns the wait's -2070.
INSTANTIATE_TEST_SUITE_P(
    Steps, LanRecordFailure,
    ::testing::Values(
        RecordFailure{"wrong FTP password", -2130, {{6, -2130}, {1, -2130}}, "ftp upload failed, login denied",
                      "ftp_upload"},
        RecordFailure{"refused FTP port", -2130, {{6, -2130}, {1, -2130}}, "ftp_upload failed(-2130),code=0,body=",
                      "ftp_upload"},
        RecordFailure{"project 500", -2010, {{4, -2010}}, "create_task_record failed(-2010),code=0,body=",
                      "create_task_record"},
        // A cancel while the cloud takes the file in comes back as the wait's failure.
        RecordFailure{"cancel during the notification wait", -2070, {{4, -18}},
                      "create_task_record failed(-2070),code=0,body=", "create_task_record"}),
    [](const ::testing::TestParamInfo<RecordFailure>& info) {
        // gtest parameter names may hold only letters, digits and underscores, so everything else
        // becomes '_'.
        std::string name = info.param.name;
        for (char& ch : name)
            ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST_F(LanRecord, TheTaskRecordOnItsOwn)
{
    using zvf_test::PrintCloud;
    struct Case {
        const char* name;
        std::function<void(PrintCloud&, PrintParams&)> arrange;
        int result;
        int job_id;
        std::vector<std::pair<int, int>> failures;
    };
    const std::vector<Case> cases = {
        {"task reply that is not JSON",
         [](PrintCloud& c, PrintParams&) { c.server().reply("POST", kTask, Reply::json("created")); }, 0, 77, {}},
        // The history upload fails without a report of its own.
        {"history upload of a missing G-code file",
         [&](PrintCloud& c, PrintParams& p) {
             // "{}" turns on the history upload, which then fails on the missing file with -2100
             // and no report.
             c.server().reply("GET", kSetting, Reply::json("{}"));
             p.gcode_3mf_path = (files.path() / "gone.3mf").string();
         },
         -2100, 77, {}},
        {"project reply without an upload ticket",
         [](PrintCloud& c, PrintParams&) {
             // Without the upload ticket field the project step fails with -2010.
             c.server().reply("POST", kProject,
                              Reply::json(R"({"message":"success","project_id":"2001","model_id":"M77",)"
                                          R"("profile_id":"3001","upload_url":"https://x/y"})"));
         },
         -2010, 77, {{4, -2010}}},
        {"task post 500", [](PrintCloud& c, PrintParams&) { c.server().reply("POST", kTask, Reply::json("{}", 500)); },
         -2120, 77, {{3, -2120}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrintParams params;
        const auto fresh_owner = fresh_cloud(params);
        PrintCloud& fresh = *fresh_owner;
        c.arrange(fresh, params);
        updates.clear();
        std::string project_id = "0";
        std::string profile_id = "0";
        // Starts at 77, the value every case expects back unchanged.
        int job_id = 77;
        EXPECT_EQ(manager().create_cloud_task_record(params, recorder(), nullptr, project_id, profile_id, job_id),
                  c.result);
        EXPECT_EQ(job_id, c.job_id);
        std::vector<std::pair<int, int>> failures;
        for (const Update& u : updates) {
            if (u.code < 0)
                failures.emplace_back(u.stage, u.code);
        }
        EXPECT_EQ(failures, c.failures);
        // The ids come out once the project holds the printer's file.
        const bool patched = fresh.server().count("PATCH", fresh.patch_path()) > 0;
        EXPECT_EQ(project_id, patched ? "2001" : "0");
        EXPECT_EQ(profile_id, patched ? "3001" : "0");
    }
    // The record alone never sends the lan mode event.
    EXPECT_TRUE(events_named("start_print_lan_mode").empty());
}

TEST_F(LanRecord, AnExceptionEndsTheRecordAtTheStepThatRan)
{
    struct Case {
        const char* name;
        // Whether the host's callback throws at this report, given what the cloud has seen.
        std::function<bool(int stage, int code, const std::string& text, PrintCloud& cloud)> throws_at;
        int result;
    };
    const std::vector<Case> cases = {
        {"the first report", [](int, int, const std::string&, PrintCloud& c) { return c.server().requests().empty(); },
         -2010},
        {"the report after the ids",
         [](int stage, int code, const std::string& text, PrintCloud& c) {
             // After the project POST and before the configuration PUT.
             return stage == 4 && code == 0 && text.empty() && c.server().count("POST", kProject) == 1 &&
                    c.server().count("PUT", PrintCloud::kConfigObjectPath) == 0;
         },
         -2030},
        {"the report after the printer's file is in the project",
         [](int stage, int code, const std::string&, PrintCloud& c) {
             // After the patch has put the printer's file into the project.
             return stage == 4 && code == 0 && c.server().count("PATCH", c.patch_path()) == 1;
         },
         -2090},
        {"the report before the task", [](int stage, int, const std::string&, PrintCloud&) { return stage == 3; },
         -2120},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrintParams params;
        const auto fresh_owner = fresh_cloud(params);
        PrintCloud& fresh = *fresh_owner;
        std::vector<std::tuple<int, int, std::string>> failures;
        bool thrown = false;
        auto update = [&](int stage, int code, std::string text) {
            if (code < 0)
                failures.emplace_back(stage, code, text);
            // Throws once and only on non-negative reports, so the failure report that follows is
            // recorded.
            if (!thrown && code >= 0 && c.throws_at(stage, code, text, fresh)) {
                thrown = true;
                throw std::runtime_error("host failure");
            }
        };
        std::string project_id = "0";
        std::string profile_id = "0";
        int job_id = 0;
        EXPECT_EQ(manager().create_cloud_task_record(params, update, nullptr, project_id, profile_id, job_id),
                  c.result);
        EXPECT_TRUE(thrown);
        // The task failure reports at stage 3, every other step at stage 4.
        const int stage = c.result == -2120 ? 3 : 4;
        // One failure report, carrying the exception's message as its text.
        EXPECT_EQ(failures, (std::vector<std::tuple<int, int, std::string>>{{stage, c.result, "host failure"}}));
    }
}

TEST_F(LanRecord, ACancelDuringTheConfigurationUploadIsLoggedOnce)
{
    PrintParams params;
    const auto cloud_owner = fresh_cloud(params);
    // Not yet at the check after the ids; from then on, during the upload.
    int asked = 0;
    // The first query answers false, every later one true.
    auto cancel = [&asked] { return ++asked > 1; };
    std::string project_id = "0";
    std::string profile_id = "0";
    int job_id = 0;
    EXPECT_EQ(manager().create_cloud_task_record(params, recorder(), cancel, project_id, profile_id, job_id), -18);
    // The cancel was asked more than three times before the record ended.
    EXPECT_GT(asked, 3) << "each attempt asked";
    const std::string log = finish_and_read_log();
    size_t lines = 0;
    // Counts every occurrence of the cancel line in the log.
    for (size_t at = log.find("print_job: canceled by user"); at != std::string::npos;
         at = log.find("print_job: canceled by user", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

} // namespace
