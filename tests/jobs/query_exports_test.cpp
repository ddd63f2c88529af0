// The job-query exports as a host calls them: 0 whatever happens, the
// outcome in the out-values alone; a host calling them again from its
// HTTP-error callback; replies no cloud should send; and queries that the
// agent's destruction cancels and waits for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "JobFixture.h"
#include "QueryCloud.h"
#include "jobs/NetworkProjectTask.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::QueryCloud;
using zvf_test::Reply;

// What the queries left in the caller's records.
struct QueryOutcome {
    int job_id;
    std::string title;
    int plate;
    std::string slice; // "kept", or "plate 2" for that plate's JSON
    unsigned list_code;
    size_t list_size;
    std::string task_name;
    std::string project_name;
    std::string project_url;
    size_t profile_plates;

    static QueryOutcome untouched() { return {-1, "", -9, "kept", 200, 0, "kept", "kept", "", 0}; }
    static QueryOutcome filled()
    {
        return {QueryCloud::kJobId,
                "Benchy",
                2,
                "plate 2",
                200,
                QueryCloud::task_list_reply().size(),
                "Benchy",
                "Benchy",
                "https://cdn/project.3mf",
                2};
    }
    bool operator==(const QueryOutcome& o) const
    {
        return std::tie(job_id, title, plate, slice, list_code, list_size, task_name, project_name, project_url,
                        profile_plates) == std::tie(o.job_id, o.title, o.plate, o.slice, o.list_code, o.list_size,
                                                    o.task_name, o.project_name, o.project_url, o.profile_plates);
    }
};

std::ostream& operator<<(std::ostream& os, const QueryOutcome& o)
{
    return os << "{job " << o.job_id << ", title " << o.title << ", plate " << o.plate << ", slice " << o.slice
              << ", list " << o.list_code << "/" << o.list_size << ", task " << o.task_name << ", project "
              << o.project_name << " " << o.project_url << ", plates " << o.profile_plates << "}";
}

// A project and its profile as the host hands them to the queries (the
// profile takes the project's id when it is made).
struct ProjectRecords {
    ZVFProject project = made_project();
    ZVFProfile profile{&project};
    ZVFProject* project_handle = &project;
    ZVFProfile* profile_handle = &profile;

    ProjectRecords() { profile.profile_id = QueryCloud::kProfileId; }

    static ZVFProject made_project()
    {
        ZVFProject project("kept");
        project.project_id = QueryCloud::kProjectId;
        return project;
    }
};

class QueryExports : public zvf_test::JobFixture {
protected:
    QueryCloud queries{cloud.server()};

    zvf_test::CloudServer& server() { return cloud.server(); }

    // Runs every query, the three on threads of their own included, on
    // fresh records.
    QueryOutcome run_every_query()
    {
        QueryOutcome out = QueryOutcome::untouched();
        out.list_code = 0;
        ZVFModelTask model;
        model.task_id = QueryCloud::kTaskId;
        EXPECT_EQ(zelvo_network_get_subtask(agent, &model), 0);
        EXPECT_EQ(zelvo_network_get_task_plate_index(agent, QueryCloud::kTaskId, &out.plate), 0);
        EXPECT_EQ(zelvo_network_get_slice_info(agent, QueryCloud::kProjectId, QueryCloud::kProfileId, 2, &out.slice),
                  0);
        std::string list;
        manager().get_tasks(QueryCloud::kDeviceId, 10, out.list_code, list);
        out.list_size = list.size();
        if (out.slice != "kept" && json::parse(out.slice, nullptr, false).value("index", 0) == 2)
            out.slice = "plate 2";
        out.job_id = model.job_id;
        out.title = model.title;

        ZVFTask task(nullptr);
        task.task_id = QueryCloud::kTaskId;
        task.name = "kept";
        ZVFTask* task_handle = &task;
        ProjectRecords records;
        zvf_test::QueryEnd task_end, profile_end, project_end;
        manager().get_task(task_handle, task_end.done());
        manager().get_profile(records.project_handle, records.profile_handle, profile_end.done());
        manager().get_project_info(&records.project, project_end.done());
        EXPECT_TRUE(task_end.wait() && profile_end.wait() && project_end.wait());
        out.task_name = task.name;
        out.project_name = records.project.name;
        out.project_url = records.project.url;
        out.profile_plates = records.profile.slice_infos.size();
        return out;
    }

    // Every route of the queries gives this reply.
    void answer_everything(const Reply& reply)
    {
        for (const std::string& path : {QueryCloud::task_path(), QueryCloud::job_path(),
                                        std::string(QueryCloud::kTaskListPath), QueryCloud::project_path()})
            server().reply("GET", path, reply);
    }
};

TEST_F(QueryExports, ReturnZeroWhateverHappens)
{
    struct Case {
        const char* label;
        Reply reply;
        bool filled;
    } cases[] = {
        {"the cloud answers", Reply(), true},
        {"not found", Reply::json(R"({"message":"not found"})", 404), false},
        {"not JSON", Reply::json("<html>oops</html>"), false},
        {"an array", Reply::json(R"([{"message":"success"}])"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.filled) {
            QueryCloud again(server());
        } else {
            answer_everything(c.reply);
        }
        ZVFModelTask model;
        model.task_id = QueryCloud::kTaskId;
        int plate = -9;
        std::string slice = "host's text";
        EXPECT_EQ(zelvo_network_get_subtask(agent, &model), 0);
        EXPECT_EQ(zelvo_network_get_task_plate_index(agent, QueryCloud::kTaskId, &plate), 0);
        EXPECT_EQ(zelvo_network_get_slice_info(agent, QueryCloud::kProjectId, QueryCloud::kProfileId, 2, &slice), 0);
        EXPECT_EQ(model.job_id, c.filled ? QueryCloud::kJobId : -1);
        EXPECT_EQ(model.title, c.filled ? "Benchy" : "");
        EXPECT_EQ(plate, c.filled ? 2 : -9);
        EXPECT_EQ(slice.find("\"index\": 2") != std::string::npos, c.filled) << slice;
        if (!c.filled) {
            EXPECT_EQ(slice, "host's text");
        }
    }

    // Null out-values and records: no request, still 0. A foreign handle: -1.
    server().clear_requests();
    EXPECT_EQ(zelvo_network_get_subtask(agent, nullptr), 0);
    EXPECT_EQ(zelvo_network_get_task_plate_index(agent, QueryCloud::kTaskId, nullptr), 0);
    EXPECT_EQ(zelvo_network_get_slice_info(agent, QueryCloud::kProjectId, QueryCloud::kProfileId, 2, nullptr), 0);
    EXPECT_TRUE(server().requests().empty());
    int foreign_handle = 0;
    int plate = -9;
    std::string slice;
    ZVFModelTask model;
    EXPECT_EQ(zelvo_network_get_subtask(&foreign_handle, &model), -1);
    EXPECT_EQ(zelvo_network_get_task_plate_index(&foreign_handle, QueryCloud::kTaskId, &plate), -1);
    EXPECT_EQ(zelvo_network_get_slice_info(&foreign_handle, "P", "F", 2, &slice), -1);
    EXPECT_TRUE(server().requests().empty());

    // Nobody reachable at all.
    server().stop();
    model.task_id = QueryCloud::kTaskId;
    EXPECT_EQ(zelvo_network_get_subtask(agent, &model), 0);
    EXPECT_EQ(zelvo_network_get_task_plate_index(agent, QueryCloud::kTaskId, &plate), 0);
    EXPECT_EQ(model.job_id, -1);
    EXPECT_EQ(plate, -9);
}

TEST_F(QueryExports, HostCallsTheQueriesAgainFromItsHttpErrorCallback)
{
    // The task is missing: its 404 reaches the host, which asks for the
    // slice information, whose reply is fine, from inside its callback.
    server().reply("GET", QueryCloud::task_path(), Reply::json(R"({"message":"missing"})", 404));
    std::atomic<int> calls{0};
    std::string nested_slice;
    int nested_result = -5;
    zelvo_network_set_on_http_error_fn(agent, [&](unsigned status, std::string) {
        if (status != 404 || calls++ > 0)
            return;
        nested_result =
            zelvo_network_get_slice_info(agent, QueryCloud::kProjectId, QueryCloud::kProfileId, 2, &nested_slice);
        // And the failing query itself once more: its 404 comes back here too.
        int plate = -1;
        zelvo_network_get_task_plate_index(agent, QueryCloud::kTaskId, &plate);
    });
    int plate = -1;
    EXPECT_EQ(zelvo_network_get_task_plate_index(agent, QueryCloud::kTaskId, &plate), 0);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_EQ(nested_result, 0);
    EXPECT_NE(nested_slice.find("\"index\": 2"), std::string::npos);

    // The same from a request thread: the task read on its own thread fails,
    // and the host's callback there asks for the model information.
    calls = 0;
    ZVFModelTask model;
    model.task_id = "T-other";
    server().reply("GET", QueryCloud::task_path("T-other"), Reply::json(QueryCloud::task_reply()));
    zelvo_network_set_on_http_error_fn(agent, [&](unsigned, std::string) {
        if (calls++ == 0)
            zelvo_network_get_subtask(agent, &model);
    });
    ZVFTask task(nullptr);
    task.task_id = QueryCloud::kTaskId;
    ZVFTask* handle = &task;
    zvf_test::QueryEnd ended;
    manager().get_task(handle, ended.done());
    ASSERT_TRUE(ended.wait());
    EXPECT_EQ(model.job_id, QueryCloud::kJobId);
    EXPECT_EQ(model.model_id, "M-77");
    EXPECT_EQ(task.name, "");
}

TEST_F(QueryExports, RepliesAboveTheLimitAreRefusedWhole)
{
    // The replies that fill every record, padded with white space: valid
    // JSON that the queries read while it is small, and refuse whole once it
    // passes 10 MB. (The task list is handed on unread and has no such limit.)
    auto padded = [](const std::string& reply, size_t padding) {
        Reply r = Reply::json(reply);
        r.padding = padding;
        return r;
    };
    for (const size_t padding : {size_t(1000), size_t(10u << 20)}) {
        SCOPED_TRACE(padding);
        server().reply("GET", QueryCloud::task_path(), padded(QueryCloud::task_reply(), padding));
        server().reply("GET", QueryCloud::job_path(), padded(QueryCloud::job_reply(), padding));
        server().reply("GET", QueryCloud::project_path(), padded(QueryCloud::project_reply(), padding));
        QueryOutcome refused = QueryOutcome::untouched();
        refused.list_size = QueryCloud::task_list_reply().size();
        EXPECT_EQ(run_every_query(), padding < (4u << 20) ? QueryOutcome::filled() : refused);
    }
}

TEST_F(QueryExports, QueriesGivenOneRecordWriteItInTurn)
{
    // The profile and the project information both write the project. The
    // cloud holds each reply until both queries have asked, so that the two
    // replies land together. Given one record, they must still write it in
    // turn: what a normal build cannot see, the ThreadSanitizer run of this
    // program (labelled threaded) reports as a race when they do not.
    std::mutex mutex;
    std::condition_variable arrived;
    int waiting = 0;
    server().on("GET", QueryCloud::project_path(), [&](const zvf_test::RecordedRequest&) {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        arrived.notify_all();
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= 2; });
        return Reply::json(QueryCloud::project_reply());
    });
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        {
            std::lock_guard<std::mutex> lock(mutex);
            waiting = 0;
        }
        ProjectRecords records;
        zvf_test::QueryEnd profile_end, project_end;
        manager().get_profile(records.project_handle, records.profile_handle, profile_end.done());
        manager().get_project_info(&records.project, project_end.done());
        ASSERT_TRUE(profile_end.wait() && project_end.wait());
        EXPECT_EQ(records.project.name, QueryOutcome::filled().project_name);
        EXPECT_EQ(records.project.url, QueryOutcome::filled().project_url);
        EXPECT_EQ(records.profile.slice_infos.size(), QueryOutcome::filled().profile_plates);
    }
}

TEST_F(QueryExports, MalformedRepliesReachEveryQuery)
{
    const Reply replies[] = {
        Reply::json("<html>502</html>"),
        Reply::json(R"([1,{"message":"success"}])"),
        Reply::json(R"({"message":"success","job_id":[],"content":{"info":{}},"profiles":{"a":1},"context":[],)"
                    R"("subtask":7,"designTitle":5})"),
    };
    for (const Reply& reply : replies) {
        SCOPED_TRACE(reply.body.substr(0, 60));
        answer_everything(reply);
        QueryOutcome expected = QueryOutcome::untouched();
        expected.list_size = reply.body.size();
        EXPECT_EQ(run_every_query(), expected);
    }
}

TEST_F(QueryExports, DestroyingTheAgentCancelsAndWaitsForRunningQueries)
{
    Reply stalled = Reply::json(QueryCloud::task_reply());
    stalled.fault = Reply::Fault::Stall;
    stalled.delay = std::chrono::seconds(60);
    answer_everything(stalled);

    ZVFTask task(nullptr);
    task.task_id = QueryCloud::kTaskId;
    ZVFTask* task_handle = &task;
    ZVFProject project("kept");
    project.project_id = QueryCloud::kProjectId;
    ZVFProfile profile(&project);
    ZVFProject* project_handle = &project;
    ZVFProfile* profile_handle = &profile;
    std::atomic<int> ended{0};
    manager().get_task(task_handle, [&ended] { ++ended; });
    manager().get_profile(project_handle, profile_handle, [&ended] { ++ended; });
    manager().get_project_info(&project, [&ended] { ++ended; });
    ASSERT_TRUE(zvf_test::eventually([&] { return server().requests().size() == 3; }));

    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    // Nothing was written, nothing ended, and nothing will: the records may go.
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(task.name, "");
    EXPECT_EQ(project.name, "kept");
    server().stop();
    EXPECT_EQ(ended.load(), 0);
    EXPECT_EQ(task.name, "");
}
