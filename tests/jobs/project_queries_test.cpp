// The project queries against the local HTTPS cloud: a plate's slice
// information, a profile and a project read on request threads of their
// own, and the gathered file asked for until the cloud names it.

#include <atomic>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "JobFixture.h"
#include "QueryCloud.h"
#include "jobs/NetworkProjectTask.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::QueryCloud;
using zvf_test::QueryEnd;
using zvf_test::Reply;

namespace {

// Counts non-overlapping matches by resuming after each one. For example, "aaaa" holds "aa" twice:
// the matches are found at 0 and 2, and the search from 4 finds nothing.
size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

} // namespace

// QueryCloud scripts the project replies on the fixture's server. The project and the profile
// carry the ids that its canned reply names.
class ProjectQueries : public zvf_test::JobFixture {
protected:
    QueryCloud queries{cloud.server()};
    ZVFProject project{"local"};
    ZVFProfile profile{&project};

    void SetUp() override
    {
        JobFixture::SetUp();
        project.project_id = QueryCloud::kProjectId;
        profile.project_id = QueryCloud::kProjectId;
        profile.profile_id = QueryCloud::kProfileId;
    }

    zvf_test::CloudServer& server() { return cloud.server(); }
    // Every query in this file asks for this one path, so answer replaces the reply that all of
    // them get.
    void answer(const Reply& reply) { server().reply("GET", QueryCloud::project_path(), reply); }
};

// get_slice_info writes the chosen plate as JSON with 4-space indents. When the plate, the profile
// or the request is missing, out keeps the caller's text. Plates count from 1, so plate 2 is index
// 1.
TEST_F(ProjectQueries, SliceInformationOfAPlate)
{
    const json reply = json::parse(QueryCloud::project_reply());
    const std::string plate_2 = reply["profiles"][0]["context"]["plates"][1].dump(4);
    struct Case {
        const char* label;
        Reply reply;
        std::string profile_id;
        int plate;
        std::string expected;
    } cases[] = {
        {"the plate, indented", Reply::json(reply.dump()), QueryCloud::kProfileId, 2, plate_2},
        {"no such plate", Reply::json(reply.dump()), QueryCloud::kProfileId, 7, "caller's"},
        {"no such profile", Reply::json(reply.dump()), "F-1", 2, "caller's"},
        {"request failed", Reply::json(reply.dump(), 403), QueryCloud::kProfileId, 2, "caller's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        answer(c.reply);
        // Clearing leaves exactly one request per case to check.
        server().clear_requests();
        std::string out = "caller's";
        manager().get_slice_info(QueryCloud::kProjectId, c.profile_id, c.plate, out);
        EXPECT_EQ(out, c.expected);
        ASSERT_EQ(server().requests().size(), 1u);
        EXPECT_EQ(server().requests()[0].query, "profile_id=" + c.profile_id);
    }
    const std::string log = finish_and_read_log();
    // Three cases got a 200 reply, so "ok" is logged even when the plate or profile is missing.
    // Only the 403 logs a failure.
    EXPECT_EQ(count_of(log, "get slice info ok!"), 3u);
    EXPECT_EQ(count_of(log, "get_profile_info failed! body="), 1u);
}

TEST_F(ProjectQueries, ProfileIsReadOnARequestThreadOfItsOwn)
{
    ZVFProject* project_handle = &project;
    ZVFProfile* profile_handle = &profile;
    QueryEnd end;
    // The read runs on its own thread and reports through the done callback, which end.wait waits
    // for.
    manager().get_profile(project_handle, profile_handle, end.done());
    ASSERT_TRUE(end.wait());
    EXPECT_EQ(project.model_id, "M-77");
    EXPECT_EQ(project.name, "Benchy");
    EXPECT_EQ(profile.name, "0.20mm Standard");
    ASSERT_EQ(profile.slice_infos.size(), 2u);
    // slice_infos is keyed by the plate number as text and holds pointers.
    const ZVFSliceInfo& plate = *profile.slice_infos.at("2");
    EXPECT_EQ(plate.name, "0.20mm Standard-(plate 2)");
    EXPECT_EQ(plate.prediction, 4500);
    EXPECT_EQ(plate.gcode_url, "https://cdn/p2.gcode");
    ASSERT_EQ(plate.filaments.size(), 2u);
    EXPECT_EQ(plate.filaments[1].id, 2);
    EXPECT_EQ(plate.filaments[1].type, "PETG");
    EXPECT_FLOAT_EQ(plate.filaments[1].used_g, 1.25f);
    ASSERT_EQ(server().requests().size(), 1u);
    EXPECT_EQ(server().requests()[0].query, "profile_id=F-300");

    // A failure changes nothing; without a record nothing is asked.
    answer(Reply::json(QueryCloud::project_reply(), 500));
    profile.name = "kept";
    QueryEnd failed;
    manager().get_profile(project_handle, profile_handle, failed.done());
    ASSERT_TRUE(failed.wait());
    EXPECT_EQ(profile.name, "kept");
    EXPECT_EQ(profile.slice_infos.size(), 2u);
    ZVFProfile* none = nullptr;
    bool ended = false;
    // With a null profile the callback has already run when get_profile returns, since ended is
    // checked without waiting. No request goes out either.
    manager().get_profile(project_handle, none, [&ended] { ended = true; });
    EXPECT_TRUE(ended);
    // The count stays at two: the first read and the failed one.
    EXPECT_EQ(server().requests().size(), 2u);
}

TEST_F(ProjectQueries, ProjectInformationKeepsANullUrlAsText)
{
    json reply = json::parse(QueryCloud::project_reply());
    reply["url"] = nullptr;
    reply["model_id"] = "M-78";
    answer(Reply::json(reply.dump()));
    project.model_id = "M-77";
    QueryEnd end;
    manager().get_project_info(&project, end.done());
    ASSERT_TRUE(end.wait());
    EXPECT_EQ(project.url, "null");
    EXPECT_EQ(project.md5, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(project.status, "ACTIVE");
    EXPECT_EQ(project.model_id, "M-78");
    EXPECT_EQ(project.content, "{}");
    ASSERT_EQ(server().requests().size(), 1u);
    // The project query sends gather=all and no profile_id.
    EXPECT_EQ(server().requests()[0].query, "gather=all");

    // The same model id again: no change to report.
    QueryEnd again;
    manager().get_project_info(&project, again.done());
    ASSERT_TRUE(again.wait());

    // A project without an id is not asked for.
    ZVFProject unsaved("unsaved");
    bool ended = false;
    // The callback runs at once, without a request.
    manager().get_project_info(&unsaved, [&ended] { ended = true; });
    EXPECT_TRUE(ended);
    EXPECT_EQ(server().requests().size(), 2u);

    const std::string log = finish_and_read_log();
    // The change of model id is logged once, by the first query only.
    EXPECT_EQ(count_of(log, "project_model_id changed from M-77 to M-78"), 1u) << log;
    EXPECT_EQ(count_of(log, "project_model_id changed"), 1u) << log;
    EXPECT_EQ(count_of(log, "get_project_info ok!"), 4u) << log;
}

TEST_F(ProjectQueries, GatheredFileIsAskedForTenTimesAtMost)
{
    // The cloud never names the file: ten tries, a second apart.
    json pending = json::parse(QueryCloud::project_reply());
    pending["url"] = nullptr;
    answer(Reply::json(pending.dump()));
    ZVFProject* project_handle = &project;
    ZVFProfile* profile_handle = &profile;
    const auto start = std::chrono::steady_clock::now();
    manager().get_profile_info(project_handle, profile_handle);
    // get_profile_info runs on the calling thread, so timing the call itself measures the pauses
    // between tries.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(project.url, "");
    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 10u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, QueryCloud::project_path());
        // Every try sends the same query, with accept and Authorization once each, so retries do
        // not pile up headers.
        EXPECT_EQ(request.query, "profile_id=F-300&gather=all");
        size_t accepts = 0;
        size_t authorizations = 0;
        for (const auto& [name, value] : request.headers) {
            accepts += name == "accept";
            authorizations += name == "Authorization";
        }
        EXPECT_EQ(accepts, 1u);
        EXPECT_EQ(authorizations, 1u);
    }
    // The thumbnails of the top-level context were read on every try.
    EXPECT_EQ(profile.slice_infos.size(), 2u);
    EXPECT_EQ(profile.slice_infos.at("2")->thumbnail_url, "https://cdn/p2.png");

    const std::string log = finish_and_read_log();
    for (int retry = 1; retry <= 10; ++retry)
        EXPECT_EQ(count_of(log, "get_profile_info, retry=" + std::to_string(retry) + "\n"), 1u) << retry;
    EXPECT_EQ(count_of(log, "get_profile_info, retry_max"), 1u);
}

TEST_F(ProjectQueries, GatheredFileEndsTheTriesOnceNamed)
{
    // The second reply fails, the third names the file.
    json pending = json::parse(QueryCloud::project_reply());
    pending["url"] = nullptr;
    std::atomic<int> replies{0};
    // The handler may run off the test thread, so the reply counter is atomic.
    server().on("GET", QueryCloud::project_path(), [&](const zvf_test::RecordedRequest&) {
        const int reply = ++replies;
        // A 502 in the middle counts as a failed try and does not end the tries.
        if (reply == 2)
            return Reply::json("{}", 502);
        return Reply::json(reply == 3 ? QueryCloud::project_reply() : pending.dump());
    });
    ZVFProject* project_handle = &project;
    ZVFProfile* profile_handle = &profile;
    manager().get_profile_info(project_handle, profile_handle);
    EXPECT_EQ(project.url, "https://cdn/project.3mf");
    EXPECT_EQ(project.md5, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(server().requests().size(), 3u);

    // Once the URL is known nothing more is asked.
    manager().get_profile_info(project_handle, profile_handle);
    ZVFProfile* none = nullptr;
    // With a null profile nothing is asked, even after the url is cleared.
    project.url.clear();
    manager().get_profile_info(project_handle, none);
    EXPECT_EQ(server().requests().size(), 3u);

    const std::string log = finish_and_read_log();
    EXPECT_EQ(count_of(log, "get_project_info failed! body={}, status=502"), 1u) << log;
    EXPECT_EQ(count_of(log, "get_profile_info, retry=3"), 1u);
    EXPECT_EQ(count_of(log, "retry_max"), 0u);
}
