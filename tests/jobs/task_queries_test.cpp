// The task queries against the local HTTPS cloud: a task's model
// information and plate index, a printer's task list and one task read on
// a request thread of its own.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "JobFixture.h"
#include "QueryCloud.h"
#include "jobs/NetworkProjectTask.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::QueryCloud;
using zvf_test::QueryEnd;
using zvf_test::Reply;

// The fixture's own members are built after the JobFixture base, so `cloud` already exists when
// `queries` is made from its server.
class TaskQueries : public zvf_test::JobFixture {
protected:
    QueryCloud queries{cloud.server()};

    zvf_test::CloudServer& server() { return cloud.server(); }
    // Counts the GET requests recorded for exactly this path; the tests clear the record first, so
    // each count belongs to one case.
    size_t gets(const std::string& path) { return server().count("GET", path); }
    // Requests of any job's information.
    size_t job_requests()
    {
        // rfind(prefix, 0) == 0 is a prefix test, so a request for any job id under
        // QueryCloud::kJobDir counts, not only QueryCloud::kJobId.
        size_t n = 0;
        for (const auto& request : server().requests())
            n += request.path.rfind(QueryCloud::kJobDir, 0) == 0;
        return n;
    }
};

TEST_F(TaskQueries, ModelTaskFromTheTaskAndItsJob)
{
    const json task = json::parse(QueryCloud::task_reply());
    // Copies the stock task reply and replaces one key, so each failing case differs from the good
    // reply in one field; with("job_id", "555") keeps the digits but makes them text.
    auto with = [&task](const char* key, const json& value) {
        json changed = task;
        changed[key] = value;
        return Reply::json(changed.dump());
    };
    struct Case {
        const char* label;
        Reply task_reply;
        Reply job_reply;
        int result;
        size_t job_requests;
        int job_id;
        // "old" is what the model is given before each call; the empty job reply shows the title
        // is overwritten with "" while profile_id keeps -1.
        std::string title; // "old" for untouched
        int profile_id;
    } cases[] = {
        {"task and job read", Reply::json(QueryCloud::task_reply()), Reply::json(QueryCloud::job_reply()), 0, 1, 555,
         "Benchy", 300},
        {"no job yet", with("job_id", -1), Reply::json(QueryCloud::job_reply()), -1, 0, -1, "old", -1},
        {"another message", with("message", "failed"), Reply::json(QueryCloud::job_reply()), -1, 0, -1, "old", -1},
        {"job id of another type", with("job_id", "555"), Reply::json(QueryCloud::job_reply()), -1, 0, -1, "old", -1},
        {"task request failed", Reply::json(R"({"error":"no"})", 500), Reply::json(QueryCloud::job_reply()), -1, 0, -1,
         "old", -1},
        {"numeric text for a profile id", Reply::json(QueryCloud::task_reply()),
         Reply::json(R"({"title":"T","profileId":"12"})"), -1, 1, 555, "old", -1},
        {"empty job reply", Reply::json(QueryCloud::task_reply()), Reply::json("{}"), 0, 1, 555, "", -1},
        {"job request failed", Reply::json(QueryCloud::task_reply()), Reply::json("{}", 404), -1, 1, 555, "old", -1},
        {"job reply not JSON", Reply::json(QueryCloud::task_reply()), Reply::json("<html>"), -1, 1, 555, "old", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The job reply is set in every case, also where no job request may follow, so a job
        // request count of 0 shows that get_subtask stopped after the task reply.
        server().reply("GET", QueryCloud::task_path(), c.task_reply);
        server().reply("GET", QueryCloud::job_path(), c.job_reply);
        // Without this the counts below would include the earlier cases' requests.
        server().clear_requests();
        ZVFModelTask model;
        model.task_id = QueryCloud::kTaskId;
        model.title = "old";
        EXPECT_EQ(manager().get_subtask(&model), c.result);
        EXPECT_EQ(gets(QueryCloud::task_path()), 1u);
        EXPECT_EQ(job_requests(), c.job_requests);
        EXPECT_EQ(model.job_id, c.job_id);
        EXPECT_EQ(model.title, c.title);
        EXPECT_EQ(model.profile_id, c.profile_id);
        EXPECT_EQ(model.task_id, QueryCloud::kTaskId);
        // Only the full stock replies fill the design fields, so they are checked only in the case
        // whose title becomes "Benchy".
        if (c.result == 0 && c.title == "Benchy") {
            EXPECT_EQ(model.design_title, "Benchy, the tug");
            EXPECT_EQ(model.model_id, "M-77");
            EXPECT_EQ(model.design_id, 77);
        }
    }
    EXPECT_EQ(manager().get_subtask(nullptr), -1);
    EXPECT_EQ(manager().get_task_info(QueryCloud::kJobId, nullptr), -1);

    // Both requests carry the session's headers, once each.
    for (const auto& request : server().requests()) {
        // The requests still recorded are those since the last case's clear_requests, the task and
        // job GETs of "job reply not JSON", plus any that the two null calls made.
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.header("accept"), "application/json");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-A1");
        // Counting every header named Authorization catches a second copy that a lookup by name
        // would not show.
        size_t authorizations = 0;
        for (const auto& [name, value] : request.headers)
            authorizations += name == "Authorization";
        EXPECT_EQ(authorizations, 1u);
        EXPECT_FALSE(request.has_header("Content-Type"));
    }

    // The first line comes from the case whose task request got 500, the second from the job
    // request's 404; the two differ in wording and spacing, and both are matched as written.
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("get_task info failed! body={\"error\":\"no\"}"), std::string::npos) << log;
    EXPECT_NE(log.find("get_task_info failed!, status=404, body={}, error="), std::string::npos) << log;
}

TEST_F(TaskQueries, PlateIndexOfATask)
{
    // "content" holds JSON as a string, not an object, so the plate index is read only after that
    // text is parsed again and only from info.plate_idx.
    auto content_reply = [](const std::string& content) {
        return Reply::json(json{{"message", "success"}, {"content", content}}.dump());
    };
    struct Case {
        const char* label;
        Reply reply;
        int plate;
    } cases[] = {
        {"from the content", Reply::json(QueryCloud::task_reply()), 2},
        {"plate 3", content_reply(R"({"info":{"plate_idx":3}})"), 3},
        {"content without info", content_reply(R"({"plate_idx":3})"), -5},
        {"request failed", Reply::json(R"({"missing":1})", 404), -5},
        {"another message", Reply::json(R"({"message":"fail","content":"{\"info\":{\"plate_idx\":3}}"})"), -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server().reply("GET", QueryCloud::task_path(), c.reply);
        // -5 is no reply's plate, so an expected -5 means get_plate_index left the value alone.
        int plate = -5;
        manager().get_plate_index(QueryCloud::kTaskId, plate);
        EXPECT_EQ(plate, c.plate);
    }
    const std::string log = finish_and_read_log();
    // Only the 404 case writes this line; the other failing replies leave no such entry.
    EXPECT_NE(log.find("get_task info failed! body={\"missing\":1}, error=, status=404"), std::string::npos) << log;
}

TEST_F(TaskQueries, TaskListOfAPrinter)
{
    const std::string list = QueryCloud::task_list_reply();
    struct Case {
        const char* label;
        Reply reply;
        int result;
        unsigned code;
        std::string body;
    } cases[] = {
        {"status 200", Reply::json(list), 0, 200, list},
        {"status 204", Reply(204, ""), -1, 204, ""},
        {"status 203 with a body", Reply::json(list, 203), -1, 203, list},
        {"status 404", Reply::json(R"({"error":"none"})", 404), -1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        server().reply("GET", QueryCloud::kTaskListPath, c.reply);
        server().clear_requests();
        // Sentinels: 200 and 203 overwrite them with the reply, and 404 overwrites them with 0 and
        // "", which shows even a failed request writes them.
        unsigned code = 7;
        std::string body = "old";
        EXPECT_EQ(manager().get_tasks(QueryCloud::kDeviceId, 20, code, body), c.result);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(body, c.body);
        ASSERT_EQ(server().requests().size(), 1u);
        // The device id and the limit of 20 reach the query in this order, one request per call.
        EXPECT_EQ(server().requests()[0].query, "deviceId=DEV-01&limit=20");
    }
    // No printer, no request, and the out-values stay.
    server().clear_requests();
    unsigned code = 7;
    std::string body = "old";
    // An empty device id is refused before any request, and the out-values keep their sentinels.
    EXPECT_EQ(manager().get_tasks("", 20, code, body), -1);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(body, "old");
    EXPECT_TRUE(server().requests().empty());

    // A failed list is not logged.
    const std::string log = finish_and_read_log();
    // Neither the 404 nor the 2xx failures may write anything naming get_tasks.
    EXPECT_EQ(log.find("get_tasks"), std::string::npos) << log;
}

TEST_F(TaskQueries, TaskIsReadOnARequestThreadOfItsOwn)
{
    ZVFTask task(nullptr);
    task.task_id = QueryCloud::kTaskId;
    ZVFTask* handle = &task;
    QueryEnd end;
    manager().get_task(handle, end.done());
    // The task is read only after end.wait() returns true, so the checks see what the request
    // thread wrote.
    ASSERT_TRUE(end.wait());
    EXPECT_EQ(task.name, "Benchy");
    EXPECT_EQ(task.active, 1);
    ASSERT_EQ(task.subtasks.size(), 1u);
    EXPECT_EQ(task.subtasks[0]->task_id, "S-1");
    ASSERT_EQ(task.slice_infos.count("2"), 1u);
    EXPECT_EQ(task.slice_infos.at("2")->prediction, 4500);

    // Replies that fail leave the task as it was, and the end still comes.
    for (const Reply& reply : {Reply::json("<html>"), Reply::json(R"({"message":"failed","name":"x"})"),
                               Reply::json(R"({"name":"x"})", 500)}) {
        // Not JSON, a message other than success, and status 500 each must leave name as "kept"
        // and the single subtask in place, with no half-filled task.
        server().reply("GET", QueryCloud::task_path(), reply);
        task.name = "kept";
        QueryEnd failed;
        manager().get_task(handle, failed.done());
        ASSERT_TRUE(failed.wait()) << reply.body;
        EXPECT_EQ(task.name, "kept") << reply.body;
        EXPECT_EQ(task.subtasks.size(), 1u);
    }

    // Without a task nothing is asked, and the end comes at once.
    server().clear_requests();
    ZVFTask* none = nullptr;
    bool ended = false;
    // No wait follows: with a null task the callback runs before get_task returns, and no request
    // is sent.
    manager().get_task(none, [&ended] { ended = true; });
    EXPECT_TRUE(ended);
    EXPECT_TRUE(server().requests().empty());

    const std::string log = finish_and_read_log();
    // Only the 500 reply writes this entry; note the spaces around each "=".
    EXPECT_NE(log.find("get_task info failed! body={\"name\":\"x\"}, error = , status = 500"), std::string::npos)
        << log;
}

TEST_F(TaskQueries, IdsReachEveryUrlEncoded)
{
    const std::string task_id = "a/b?c&d #e";
    // Each reserved character is percent-encoded: "/" to %2F, "?" to %3F, "&" to %26, " " to %20,
    // "#" to %23, so the id stays one path segment.
    const std::string encoded_task = "a%2Fb%3Fc%26d%20%23e";
    const std::string project_path = std::string(QueryCloud::kProjectDir) + "P%2F1";
    // Only the encoded project path gets a reply, so the project calls below succeed only if "P/1"
    // reaches the URL as P%2F1.
    server().reply("GET", project_path, Reply::json(QueryCloud::project_reply()));

    ZVFModelTask model;
    model.task_id = task_id;
    manager().get_subtask(&model);
    int plate = 0;
    manager().get_plate_index(task_id, plate);
    ZVFTask task(nullptr);
    task.task_id = task_id;
    ZVFTask* task_handle = &task;
    QueryEnd task_end;
    manager().get_task(task_handle, task_end.done());
    ASSERT_TRUE(task_end.wait());
    unsigned code = 0;
    std::string body;
    // "&limit=0" in the device id must arrive encoded, so it cannot add a second limit beside the
    // real limit of 5.
    manager().get_tasks("D/1&limit=0", 5, code, body);
    std::string slice;
    manager().get_slice_info("P/1", "F&2", 2, slice);
    ZVFProject project("p");
    project.project_id = "P/1";
    ZVFProfile profile(&project);
    profile.profile_id = "F&2";
    ZVFProject* project_handle = &project;
    ZVFProfile* profile_handle = &profile;
    QueryEnd profile_end;
    manager().get_profile(project_handle, profile_handle, profile_end.done());
    ASSERT_TRUE(profile_end.wait());
    QueryEnd project_end;
    manager().get_project_info(&project, project_end.done());
    ASSERT_TRUE(project_end.wait());
    project.url.clear();
    manager().get_profile_info(project_handle, profile_handle);

    std::vector<std::string> seen;
    for (const auto& request : server().requests())
        seen.push_back(request.path + (request.query.empty() ? "" : "?" + request.query));
    // Listed in call order: get_subtask, get_plate_index and get_task each ask for the task once,
    // and the four project calls each add their own query.
    const std::vector<std::string> expected = {
        QueryCloud::kTaskDir + encoded_task,
        QueryCloud::kTaskDir + encoded_task,
        QueryCloud::kTaskDir + encoded_task,
        std::string(QueryCloud::kTaskListPath) + "?deviceId=D%2F1%26limit%3D0&limit=5",
        project_path + "?profile_id=F%262",
        project_path + "?profile_id=F%262",
        project_path + "?gather=all",
        project_path + "?profile_id=F%262&gather=all",
    };
    EXPECT_EQ(seen, expected);
}
