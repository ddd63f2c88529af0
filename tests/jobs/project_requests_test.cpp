// The cloud's project, notification and task requests, against the local
// HTTPS print cloud.

#include <thread>

#include <gtest/gtest.h>

#include "JobFixture.h"
#include "jobs/NetworkProjectTask.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::PrintCloud;
using zvf_test::Reply;

// Fixture for the project, task and notification requests. code and body are the out-values that
// the manager's calls fill.
class ProjectRequests : public zvf_test::JobFixture {
protected:
    ZVFProject project{"Benchy"};
    ZVFProfile profile{&project};
    unsigned code = 0;
    std::string body;

    // A project and profile as the project request leaves them.
    void give_ids()
    {
        project.project_id = cloud.project_id;
        project.model_id = cloud.model_id;
        profile.profile_id = cloud.profile_id;
        profile.upload_ticket = cloud.ticket;
        profile.upload_url = cloud.config_upload_url();
    }

    // Fills every field that post_task requires. ori_profile_id and ori_model_id reappear as
    // oriProfileId and oriModelId in the task body.
    ZVFSubTask full_subtask()
    {
        ZVFSubTask sub(nullptr);
        sub.dev_id = "DEV-01";
        sub.plate_index = "2";
        sub.title = "Benchy";
        sub.mode = "cloud_file";
        sub.bed_type = "auto";
        sub.bed_leveling = true;
        sub.ori_profile_id = 9;
        sub.ori_model_id = "OM1";
        return sub;
    }
};

// One POST reply fills both records. The body holds only the fields that are set, with keys in
// sorted order, so a bare project sends just its name.
TEST_F(ProjectRequests, ProjectAndProfileIdsComeFromTheReply)
{
    ASSERT_EQ(manager().request_project_profile_id(&project, &profile, code, body), 0);
    EXPECT_EQ(code, 200u);
    EXPECT_EQ(project.project_id, "2001");
    EXPECT_EQ(project.model_id, "M77");
    EXPECT_EQ(project.name, "Benchy");
    EXPECT_EQ(profile.project_id, "2001");
    EXPECT_EQ(profile.profile_id, "3001");
    EXPECT_EQ(profile.upload_url, cloud.config_upload_url());
    EXPECT_EQ(profile.upload_ticket, "T-abc");

    const auto request = cloud.server().requests().at(0);
    EXPECT_EQ(request.body, R"({"name":"Benchy"})");
    std::vector<std::string> names;
    for (const auto& [name, value] : request.headers)
        if (name == "accept" || name == "Authorization" || name == "Content-Type")
            names.push_back(name + ": " + value);
    EXPECT_EQ(names, (std::vector<std::string>{"accept: application/json", "Authorization: Bearer tok-A1",
                                               "Content-Type: application/json"}));

    project.model_id = "M1";
    project.content = "c";
    manager().request_project_profile_id(&project, &profile, code, body);
    EXPECT_EQ(cloud.server().requests().at(1).body, R"({"content":"c","model_id":"M1","name":"Benchy"})");
    EXPECT_EQ(manager().json_request_body_post_project(nullptr), "");
    // A null project gives an empty body, and a profile without a name is sent as N/A.
    EXPECT_EQ(manager().json_request_body_post_profile(&profile), R"({"content":"","name":"N/A"})");
    // A null project fails before any request, so the count stays at two.
    EXPECT_EQ(manager().request_project_profile_id(nullptr, &profile, code, body), -1);
    EXPECT_EQ(cloud.server().requests().size(), 2u);
}

TEST_F(ProjectRequests, ProjectRepliesThatFail)
{
    struct Case {
        Reply reply;
        unsigned code;
        std::string body; // the out-value afterwards
        std::string project_id;
    };
    const std::string no_ticket = R"({"message":"success","project_id":"5","profile_id":"6","upload_url":"u"})";
    // Each profile is checked for an untouched profile id and ticket. A numeric project_id counts
    // as unreadable and fills nothing in the project.
    const Case cases[] = {
        // The project is filled although the profile's slot is incomplete.
        {Reply::json(no_ticket), 200, no_ticket, "5"},
        {Reply::json(R"({"message":"failed","project_id":"5"})"), 200, R"({"message":"failed","project_id":"5"})", ""},
        {Reply::json(R"({"message":"success","project_id":5})"), 200, R"({"message":"success","project_id":5})", ""},
        {Reply::json("<html>"), 200, "<html>", ""},
        // A rejected request leaves the reason empty.
        {Reply::json(R"({"error":"denied"})", 403), 403, "", ""},
    };
    for (const Case& c : cases) {
        cloud.server().reply("POST", PrintCloud::kProjectPath, c.reply);
        ZVFProject p("Benchy");
        ZVFProfile f(&p);
        EXPECT_EQ(manager().request_project_profile_id(&p, &f, code, body), -1) << c.reply.body;
        EXPECT_EQ(code, c.code) << c.reply.body;
        EXPECT_EQ(body, c.body);
        EXPECT_EQ(p.project_id, c.project_id) << c.reply.body;
        EXPECT_EQ(f.profile_id, "") << c.reply.body;
        EXPECT_EQ(f.upload_ticket, "") << c.reply.body;
    }
}

// The body carries exactly 18 keys. profileId and plateIndex are numbers parsed from the profile
// and subtask strings, and the flags that are not set take the values shown.
TEST_F(ProjectRequests, TaskBodyHasExactlyTheTaskKeys)
{
    give_ids();
    ZVFSubTask sub = full_subtask();
    ASSERT_EQ(manager().post_task(&project, &profile, &sub, code, body), 0);
    EXPECT_EQ(body, R"({"id":123456})");
    const auto request = cloud.server().requests().at(0);
    EXPECT_EQ(request.path, PrintCloud::kTaskPath);
    EXPECT_EQ(json::parse(request.body),
              json::parse(R"({"modelId":"M77","title":"Benchy","cover":"","deviceId":"DEV-01","filamentSettingIds":[],
                  "profileId":3001,"plateIndex":2,"timelapse":false,"bedType":"auto","bedLeveling":true,
                  "flowCali":false,"vibrationCali":false,"layerInspect":true,"ftuDetailMapping":[],
                  "mode":"cloud_file","useFtu":false,"oriProfileId":9,"oriModelId":"OM1"})"));
    EXPECT_EQ(request.body, json::parse(request.body).dump()); // compact

    // Setting ftu_mapping adds ftuMapping as a 19th key. Both mapping strings are embedded as
    // parsed JSON, not as text.
    sub.ftu_mapping = R"([{"slot":1,"filament":0}])";
    sub.ftu_detail_mapping = R"({"a":[1]})";
    const json with_mapping = json::parse(manager().json_request_body_post_subtask(&project, &profile, &sub));
    EXPECT_EQ(with_mapping["ftuMapping"], json::parse(sub.ftu_mapping));
    EXPECT_EQ(with_mapping["ftuDetailMapping"], json::parse(sub.ftu_detail_mapping));
    EXPECT_EQ(with_mapping.size(), 19u);
    // An unreadable detail mapping becomes an empty array, whereas an unreadable ftu_mapping stops
    // the task, as the next test shows.
    sub.ftu_detail_mapping = "not json";
    EXPECT_EQ(json::parse(manager().json_request_body_post_subtask(&project, &profile, &sub))["ftuDetailMapping"],
              json::array());
}

TEST_F(ProjectRequests, IncompleteOrUnreadableTaskIsNotSent)
{
    give_ids();
    struct Case {
        const char* what;
        std::function<void(ZVFProject&, ZVFProfile&, ZVFSubTask&)> spoil;
    };
    // The ids must parse as decimal: "12a" fails. The plate "4294967296" is 2^32, one past what 32
    // unsigned bits hold.
    const Case cases[] = {
        {"no model id", [](ZVFProject& p, ZVFProfile&, ZVFSubTask&) { p.model_id.clear(); }},
        {"no device", [](ZVFProject&, ZVFProfile&, ZVFSubTask& s) { s.dev_id.clear(); }},
        {"no profile id", [](ZVFProject&, ZVFProfile& f, ZVFSubTask&) { f.profile_id.clear(); }},
        {"no plate", [](ZVFProject&, ZVFProfile&, ZVFSubTask& s) { s.plate_index.clear(); }},
        {"profile id not decimal", [](ZVFProject&, ZVFProfile& f, ZVFSubTask&) { f.profile_id = "12a"; }},
        {"plate out of range", [](ZVFProject&, ZVFProfile&, ZVFSubTask& s) { s.plate_index = "4294967296"; }},
        {"mapping not JSON", [](ZVFProject&, ZVFProfile&, ZVFSubTask& s) { s.ftu_mapping = "[1,"; }},
    };
    for (const Case& c : cases) {
        // Each case works on copies, and the profile is rebuilt to point at the copied project.
        ZVFProject p = project;
        ZVFProfile f(&p);
        f.profile_id = profile.profile_id;
        ZVFSubTask s = full_subtask();
        c.spoil(p, f, s);
        code = 7;
        EXPECT_EQ(manager().post_task(&p, &f, &s, code, body), -1) << c.what;
        // Every refusal comes before sending, so code stays at the preset 7.
        EXPECT_EQ(code, 7u) << c.what;
    }
    EXPECT_EQ(manager().post_task(nullptr, &profile, nullptr, code, body), -1);
    EXPECT_TRUE(cloud.server().requests().empty());
}

TEST_F(ProjectRequests, TaskSucceedsOnStatus200Only)
{
    give_ids();
    ZVFSubTask sub = full_subtask();
    struct Case {
        Reply reply;
        int result;
        unsigned code;
        std::string body;
    };
    const Case cases[] = {
        {Reply::json(R"({"id":5})", 200), 0, 200, R"({"id":5})"},
        // A task the cloud reports created with 201 counts as failed.
        {Reply::json(R"({"id":5})", 201), -1, 201, R"({"id":5})"},
        {Reply::json(R"({"error":"bad"})", 400), -1, 400, ""},
    };
    // On a 201 body still gets the reply text but the result is -1. On a 400 body is emptied.
    for (const Case& c : cases) {
        cloud.server().reply("POST", PrintCloud::kTaskPath, c.reply);
        EXPECT_EQ(manager().post_task(&project, &profile, &sub, code, body), c.result) << c.reply.status;
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(body, c.body);
    }
}

TEST_F(ProjectRequests, PatchAndNotificationRequests)
{
    give_ids();
    // The id is percent-encoded as a single path segment, '/' as %2F and '?' as %3F, so it can
    // neither leave the project path nor add a query.
    project.project_id = "1/../x?y";
    cloud.server().reply("PATCH", std::string(PrintCloud::kProjectPath) + "/1%2F..%2Fx%3Fy",
                         Reply::json(R"({"message":"success"})"));
    code = 5;
    body = "kept";
    ASSERT_EQ(manager().patch_project(&project, R"({"profile_id":"3001"})", code, body), 0);
    // A completed patch leaves the caller's values alone.
    EXPECT_EQ(code, 5u);
    EXPECT_EQ(body, "kept");
    auto request = cloud.server().requests().back();
    EXPECT_EQ(request.body, R"({"profile_id":"3001"})");
    // This PATCH sends no JSON accept header, unlike the POSTs.
    EXPECT_NE(request.header("accept"), "application/json");
    EXPECT_EQ(request.header("Authorization"), "Bearer tok-A1");

    cloud.server().reply("PATCH", std::string(PrintCloud::kProjectPath) + "/1%2F..%2Fx%3Fy",
                         Reply::json(R"({"message":"failed"})"));
    // A completed reply without success fails but still leaves code alone. Only the rejected
    // request writes its status and empties body.
    EXPECT_EQ(manager().patch_project(&project, "{}", code, body), -1);
    EXPECT_EQ(code, 5u);
    cloud.server().reply("PATCH", std::string(PrintCloud::kProjectPath) + "/1%2F..%2Fx%3Fy",
                         Reply::json("{}", 500));
    EXPECT_EQ(manager().patch_project(&project, "{}", code, body), -1);
    EXPECT_EQ(code, 500u);
    EXPECT_EQ(body, "");

    ASSERT_EQ(manager().put_notification(&profile, "config.3mf", code, body), 0);
    request = cloud.server().requests().back();
    EXPECT_EQ(request.method, "PUT");
    // The file name and the profile's upload ticket go in one JSON PUT.
    EXPECT_EQ(request.body, R"({"upload":{"origin_file_name":"config.3mf","ticket":"T-abc"}})");
    const size_t sent = cloud.server().requests().size();
    // An empty file name or a missing ticket fails without sending, and the notification poll
    // needs the ticket too.
    EXPECT_EQ(manager().put_notification(&profile, "", code, body), -1);
    profile.upload_ticket.clear();
    EXPECT_EQ(manager().put_notification(&profile, "config.3mf", code, body), -1);
    EXPECT_EQ(manager().get_notification(&profile, code, body, nullptr, 1), -1);
    EXPECT_EQ(cloud.server().requests().size(), sent);

    profile.upload_ticket = "a&b c";
    manager().get_notification(&profile, code, body, nullptr, 1);
    // The ticket is percent-encoded in the query: '&' becomes %26 and ' ' becomes %20.
    EXPECT_EQ(cloud.server().requests().back().query, "action=upload&ticket=a%26b%20c");

    EXPECT_EQ(manager().get_taskname_from_projectname("Benchy", 2), "Benchy");
    // Without a project name the task is named after its plate.
    EXPECT_EQ(manager().get_taskname_from_projectname("", 2), "Plate 2");
}

// The first poll's message decides at once. success gives 0, while failed or an unknown message
// gives -1, and code keeps the 200 either way.
TEST_F(ProjectRequests, NotificationOutcomesWithoutWaiting)
{
    give_ids();
    struct Case {
        std::vector<std::string> messages;
        int result;
    };
    const Case cases[] = {
        {{"success"}, 0},
        {{"failed"}, -1},
        {{"unknown"}, -1},
    };
    for (const Case& c : cases) {
        cloud.notification_messages(c.messages);
        EXPECT_EQ(manager().get_notification(&profile, code, body, nullptr, 120), c.result) << c.messages[0];
        EXPECT_EQ(code, 200u);
    }
    // A first reply without a message, and a rejected poll, fail at once.
    cloud.server().reply("GET", PrintCloud::kNotificationPath, Reply::json("{}"));
    EXPECT_EQ(manager().get_notification(&profile, code, body, nullptr, 120), -1);
    cloud.server().reply("GET", PrintCloud::kNotificationPath, Reply::json("{}", 502));
    EXPECT_EQ(manager().get_notification(&profile, code, body, nullptr, 120), -1);
    // A rejected poll hands back its status and empties body.
    EXPECT_EQ(code, 502u);
    EXPECT_EQ(body, "");
}

TEST_F(ProjectRequests, NotificationPollsEveryTwoSecondsUntilDone)
{
    give_ids();
    cloud.notification_messages({"running", "running", "success"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager().get_notification(&profile, code, body, nullptr, 120), 0);
    // Two running replies mean two pauses of about two seconds before the third poll. 3900 ms
    // leaves 100 ms of slack below 4 s.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3900));
    EXPECT_EQ(cloud.server().count("GET", PrintCloud::kNotificationPath), 3u);
}

TEST_F(ProjectRequests, NotificationLimitAndCancel)
{
    give_ids();
    cloud.notification_messages({"running"});
    // A limit of one second ends the poll after its first pause (or at once,
    // should the first poll itself take longer than the limit).
    EXPECT_EQ(manager().get_notification(&profile, code, body, nullptr, 1), -17);
    // polls is the baseline that the cancel check below counts from.
    const size_t polls = cloud.server().count("GET", PrintCloud::kNotificationPath);
    EXPECT_GE(polls, 1u);
    EXPECT_LE(polls, 2u);

    // Cancel is asked right after the first poll of this wait, before any
    // pause would let a second poll go out.
    int asked = 0;
    size_t polls_when_asked = 0;
    // The cancel function returns true on its first call, which ends the wait with -18 after
    // exactly one new poll.
    EXPECT_EQ(manager().get_notification(&profile, code, body,
                                         [&] {
                                             polls_when_asked = cloud.server().count("GET", PrintCloud::kNotificationPath);
                                             return ++asked == 1;
                                         },
                                         120),
              -18);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(polls_when_asked, polls + 1);
    EXPECT_EQ(cloud.server().count("GET", PrintCloud::kNotificationPath), polls + 1);
}

TEST_F(ProjectRequests, NotificationLimitGrowsWithTheFile)
{
    const std::pair<uint64_t, int> sizes[] = {
        {1, 120}, {10ull << 20, 120}, {(100ull << 20) - 1, 198}, {100ull << 20, 200}, {400ull << 20, 600}};
    for (const auto& [size, seconds] : sizes)
        EXPECT_EQ(manager().calc_get_notification_timeout(make_file("f" + std::to_string(size), size)), seconds)
            << size;
}
