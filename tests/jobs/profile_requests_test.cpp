// The further project requests as the cloud sees them, their failures,
// and the bodies of the gather poll.

#include <string>

#include <gtest/gtest.h>

#include "JobFixture.h"
#include "jobs/NetworkProjectTask.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::PrintCloud;
using zvf_test::RecordedRequest;
using zvf_test::Reply;

namespace {

// "name: value" of the standard headers, in a fixed order, and how often
// each was sent.
std::string standard_headers(const RecordedRequest& request)
{
    std::string out;
    for (const char* name : {"accept", "Authorization", "Content-Type"}) {
        size_t sent = 0;
        for (const auto& [header, value] : request.headers)
            sent += header == name;
        if (sent)
            out += std::string(name) + ": " + request.header(name) + (sent > 1 ? " (twice)" : "") + "\n";
    }
    return out;
}

} // namespace

class ProfileRequests : public zvf_test::JobFixture {
protected:
    ZVFProject project{"Benchy"};
    ZVFProfile profile{&project};
    unsigned code = 7;
    std::string body = "old";

    zvf_test::CloudServer& server() { return cloud.server(); }
};

TEST_F(ProfileRequests, RequestsAsTheCloudSeesThem)
{
    // A project alone: the project body, the reply's ids.
    project.model_id = "M1";
    project.content = "c";
    ASSERT_EQ(manager().request_project_id(&project, code, body), 0);
    EXPECT_EQ(code, 200u);
    EXPECT_EQ(json::parse(body)["project_id"], "2001");
    EXPECT_EQ(project.project_id, "2001");
    EXPECT_EQ(project.model_id, "M77");

    // A profile of that project.
    profile.project_id = "20/01";
    profile.name = "0.2mm";
    const std::string profile_path = std::string(PrintCloud::kProjectPath) + "/20%2F01";
    server().reply(
        "POST", profile_path,
        Reply::json(R"({"message":"success","profile_id":"3002","upload_url":"https://u","upload_ticket":"t2"})"));
    ASSERT_EQ(manager().request_profile_id(&profile, code, body), 0);
    EXPECT_EQ(profile.profile_id, "3002");
    EXPECT_EQ(profile.upload_url, "https://u");
    EXPECT_EQ(profile.upload_ticket, "t2");

    // The profile's stored file.
    profile.model_id = "M 77";
    server().reply("GET", "/v1/iot-service/api/user/profile/3002",
                   Reply::json(R"({"message":"success","url":"https://f","md5":"AB","name":"n","filename":"f.3mf"})"));
    ASSERT_EQ(manager().get_profile_3mf(&profile, code, body), 0);
    EXPECT_EQ(code, 200u);
    EXPECT_EQ(body, ""); // a completed reply hands back no text
    EXPECT_EQ(profile.file_url, "https://f");
    EXPECT_EQ(profile.file_md5, "AB");
    EXPECT_EQ(profile.name, "n");
    EXPECT_EQ(profile.file_name, "f.3mf");

    const auto requests = server().requests();
    ASSERT_EQ(requests.size(), 3u);
    struct Seen {
        std::string method, path, query, body, headers;
    } const expected[] = {
        {"POST", PrintCloud::kProjectPath, "", R"({"content":"c","model_id":"M1","name":"Benchy"})",
         "accept: application/json\nAuthorization: Bearer tok-A1\nContent-Type: application/json\n"},
        {"POST", profile_path, "", R"({"content":"","name":"0.2mm"})",
         "accept: application/json\nAuthorization: Bearer tok-A1\nContent-Type: application/json\n"},
        {"GET", "/v1/iot-service/api/user/profile/3002", "model_id=M%2077", "",
         "accept: application/json\nAuthorization: Bearer tok-A1\n"},
    };
    for (size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].method, expected[i].method);
        EXPECT_EQ(requests[i].path, expected[i].path);
        EXPECT_EQ(requests[i].query, expected[i].query);
        EXPECT_EQ(requests[i].body, expected[i].body);
        EXPECT_EQ(standard_headers(requests[i]), expected[i].headers);
    }
}

TEST_F(ProfileRequests, FailuresAndWhatTheyHandBack)
{
    // Without a record there is no request; the project and the file
    // requests clear their out-values first, the profile request does not.
    EXPECT_EQ(manager().request_project_id(nullptr, code, body), -1);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(body, "");
    code = 7;
    body = "old";
    EXPECT_EQ(manager().request_profile_id(&profile, code, body), -1); // no project id
    EXPECT_EQ(manager().request_profile_id(nullptr, code, body), -1);
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(body, "old");
    profile.profile_id = "3001";
    EXPECT_EQ(manager().get_profile_3mf(&profile, code, body), -1); // no model id
    EXPECT_EQ(code, 0u);
    EXPECT_TRUE(server().requests().empty());

    // A rejected request hands back its status and body.
    const std::string denied = R"({"error":"denied","upload_ticket":"secret-ticket"})";
    server().reply("POST", PrintCloud::kProjectPath, Reply::json(denied, 403));
    EXPECT_EQ(manager().request_project_id(&project, code, body), -1);
    EXPECT_EQ(code, 403u);
    EXPECT_EQ(body, denied);
    profile.project_id = "2001";
    server().reply("POST", std::string(PrintCloud::kProjectPath) + "/2001", Reply::json(denied, 500));
    EXPECT_EQ(manager().request_profile_id(&profile, code, body), -1);
    EXPECT_EQ(code, 500u);
    EXPECT_EQ(body, denied);
    profile.model_id = "M77";
    server().reply("GET", "/v1/iot-service/api/user/profile/3001", Reply::json(denied, 404));
    EXPECT_EQ(manager().get_profile_3mf(&profile, code, body), -1);
    EXPECT_EQ(code, 404u);
    EXPECT_EQ(body, denied);

    // A completed reply without success: its status, and no text for the file request.
    server().reply("GET", "/v1/iot-service/api/user/profile/3001", Reply::json(R"({"message":"failed"})"));
    EXPECT_EQ(manager().get_profile_3mf(&profile, code, body), -1);
    EXPECT_EQ(code, 200u);
    EXPECT_EQ(body, "");

    // The error lines name the request; a ticket in a body stays out of the log.
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("request_project_id failed!, status=403"), std::string::npos) << log;
    EXPECT_NE(log.find("request_profile_id failed!, status=500"), std::string::npos) << log;
    EXPECT_NE(log.find("get_profile_3mf failed!, status=404"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-ticket"), std::string::npos) << log;
}

TEST(ProfileRequestBodies, GatherPollBodies)
{
    ZVFSubTask subtask(nullptr);
    EXPECT_EQ(AccountManager::json_request_poll_3mf_gather(&subtask),
              R"({"base_model":false,"profile_config":false,"profile_files":[],"profile_gcode":false,)"
              R"("profile_pattern":true,"profile_thumbnail":true})");
    subtask.plate_gcode_path = "Metadata/plate_2.gcode";
    EXPECT_EQ(AccountManager::json_request_poll_3mf_gather(&subtask),
              R"({"base_model":false,"profile_config":false,"profile_files":["Metadata/plate_2.gcode"],)"
              R"("profile_gcode":false,"profile_pattern":true,"profile_thumbnail":true})");
    EXPECT_EQ(AccountManager::json_request_poll_3mf_gather(nullptr), "");
    EXPECT_EQ(AccountManager::json_request_poll_3mf_gather_model_only(),
              R"({"base_model":true,"profile_config":true,"profile_files":[],"profile_gcode":false,)"
              R"("profile_thumbnail":false})");
}
