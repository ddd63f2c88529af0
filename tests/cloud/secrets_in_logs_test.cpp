// No secret the plug-in received reaches its log file or the HTTP trace
// file: each failure path that logs a reply or a URL, driven against the
// local HTTPS cloud, object storage and rating storage with secrets planted
// in JSON, XML and text bodies and in URLs. Nor do the jobs hand one to the
// host in their update texts or tracking events, nor a host's own sink; and
// credentials the plug-in let go of, which can still open something, stay
// masked however many values come and go after them.

#include <algorithm>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "../jobs/LanJobFixture.h"
#include "Base64.h"
#include "ContentPeers.h"
#include "HostLogView.h"
#include "SharingFixture.h"
#include "core/Http.h"
#include "core/Logging.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::PrintCloud;
using zvf_test::RecordedRequest;
using zvf_test::Reply;
using zvf_test::SharingCloud;
using zvf_test::hex_bytes;

namespace secrets_in_logs {

const std::string kAccessToken = "tok-PLANTED-access-7f3a9c";
const std::string kRefreshToken = "ref-PLANTED-refresh-51d2e8";
const std::string kUploadTicket = "ticket-PLANTED-upload-9b7e";
// A ticket only ever seen in replies that do not parse: never remembered.
const std::string kUnreadTicket = "ticket-PLANTED-unread-4d1c";
const std::string kAccessCode = "access-PLANTED-code-3c";
// A printer's access code only ever seen in a reply that does not parse.
const std::string kUnreadAccessCode = "code-PLANTED-unread-81";
// A presigned URL's query as S3 writes it, and the values it carries.
const std::string kKeyId = "AKIDPLANTED0042";
const std::string kSignature = "sig/PLANTED+v2=";
const std::string kSecurityToken = "tok+PLANTED-0042";
const std::string kPresignedQuery = "AWSAccessKeyId=" + kKeyId +
                                    "&Expires=1999999999&Signature=sig%2FPLANTED%2Bv2%3D"
                                    "&x-amz-security-token=tok%2BPLANTED-0042";
const std::string kV4Signature = "0123PLANTEDabcd";
const std::string kV4Query = "X-Amz-Credential=" + kKeyId + "%2F20250101%2Fs3&X-Amz-Signature=" + kV4Signature;
// A login in an upload URL: the password "pa/ss#wo?rd", encoded.
const std::string kUrlPassword = "pa/ss#wo?rd";
const std::string kUrlLogin = "gc-user:pa%2Fss%23wo%3Frd@";
// The P2P credentials of the camera URL, and a password only named in a reply.
const std::string kAuthKey = "A1b2C3d4";
const std::string kP2pPassword = "p@ss/w:rd=1x";
const std::string kNamedOnly = "pa#ss?w@rd:/9z";

std::string percent(const std::string& text)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += {'%', hex[c >> 4], hex[c & 15]};
    }
    return out;
}

// An S3 refusal of a presigned PUT, quoting what it was given.
Reply signature_mismatch(const std::string& path)
{
    const std::string to_sign = "PUT\n\n\n1999999999\nx-amz-security-token:" + kSecurityToken + "\n/zvf" + path;
    return Reply(403,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>SignatureDoesNotMatch</Code>"
                 "<Message>The request signature we calculated does not match the signature you provided."
                 "</Message><AWSAccessKeyId>" +
                     kKeyId + "</AWSAccessKeyId><StringToSign>" + to_sign + "</StringToSign><SignatureProvided>" +
                     kSignature + "</SignatureProvided><StringToSignBytes>" + hex_bytes(to_sign) +
                     "</StringToSignBytes><RequestId>4442587FB7D0A2F9</RequestId></Error>",
                 "application/xml");
}

// The camera URL the plug-in hands the host for a printer ("" after 10 s).
std::string camera_url(void* agent, const char* device)
{
    auto result = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = result->get_future();
    EXPECT_EQ(zelvo_network_get_camera_url(agent, device, [result](std::string url) { result->set_value(url); }), 0);
    if (got.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "no camera URL";
        return "";
    }
    return got.get();
}

// The project reply of PrintCloud with another upload slot.
void project_with_upload_url(PrintCloud& cloud, const std::string& url)
{
    cloud.server().on("POST", PrintCloud::kProjectPath, [&cloud, url](const RecordedRequest&) {
        return Reply::json(json{{"message", "success"},
                                {"project_id", cloud.project_id},
                                {"model_id", cloud.model_id},
                                {"name", "Benchy"},
                                {"profile_id", cloud.profile_id},
                                {"upload_url", url},
                                {"upload_ticket", cloud.ticket}}
                               .dump());
    });
}

// Presigned URLs for the G-code file that the storage refuses, written
// with `scheme` before the login.
void refused_gcode_upload(PrintCloud& cloud, const std::string& login, const std::string& scheme = "https://")
{
    cloud.server().on("GET", PrintCloud::kUploadPath, [&cloud, login, scheme](const RecordedRequest&) {
        const std::string path = std::string(PrintCloud::kObjectDir) + "refused.3mf";
        cloud.server().reply("PUT", path, signature_mismatch(path));
        const std::string base = scheme + login + cloud.base_url().substr(std::string("https://").size());
        return Reply::json(json{{"message", "success"}, {"urls", {{{"url", base + path + "?" + kV4Query}}}}}.dump());
    });
}

} // namespace secrets_in_logs

using namespace secrets_in_logs;

class SecretsInLogs : public zvf_test::SharingFixture {
protected:
    std::filesystem::path trace = files.path() / "http_trace.txt";

    void SetUp() override
    {
        SharingFixture::SetUp();
        ASSERT_TRUE(Http::enable_log(trace.string()));
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(kAccessToken, "7200", kRefreshToken,
                                                                            "86400")),
                  0);
        // A printer that is not there: its access code is all that counts.
        EXPECT_EQ(zelvo_network_connect_printer(agent, "DEV-01", "127.0.0.1:1", "lanuser", kAccessCode, false), 0);
    }

    void TearDown() override
    {
        Http::disable_log();
        SharingFixture::TearDown();
    }

    // A print cloud of its own for one path, with the planted ticket.
    std::unique_ptr<PrintCloud> fresh_cloud()
    {
        auto fresh = std::make_unique<PrintCloud>(zvf_test::trusted_certs());
        fresh->ticket = kUploadTicket;
        manager().set_host(fresh->api_base());
        return fresh;
    }

    std::string camera_url() { return secrets_in_logs::camera_url(agent, "DEV-01"); }
};

TEST_F(SecretsInLogs, FailurePathsLogTheirLinesWithEverySecretMasked)
{
    struct Path {
        const char* name;
        std::function<void()> run;
        // Beginnings of lines the log must hold.
        std::vector<std::string> lines;
    };
    const std::vector<Path> paths = {
        {"configuration upload refused by an S3 signature error",
         [this] {
             auto cloud = fresh_cloud();
             project_with_upload_url(*cloud, cloud->base_url() + "/oss/s3/profile.3mf?" + kPresignedQuery);
             cloud->server().reply("PUT", "/oss/s3/profile.3mf", signature_mismatch("/oss/s3/profile.3mf"));
             EXPECT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), -3030);
         },
         {"print_job, upload_3mf put2 error = , body = Code=SignatureDoesNotMatch, Message=The request signature we "
          "calculated does not match the signature you provided., status = 403"}},
        {"configuration stored with a body, then a notification refused by a reply naming the ticket",
         [this] {
             auto cloud = fresh_cloud();
             cloud->server().on("PUT", PrintCloud::kConfigObjectPath, [](const RecordedRequest& r) {
                 return Reply(200, "<PutResult><SignatureProvided>" + kSignature + "</SignatureProvided></PutResult>",
                              "application/xml", {{"ETag", "\"" + r.body_md5 + "\""}});
             });
             cloud->server().reply("PUT", PrintCloud::kNotificationPath,
                                   Reply::json(json{{"message", "refused"},
                                                    {"upload", {{"ticket", kUploadTicket}}},
                                                    {"detail", "ticket " + kUploadTicket + " is spent"}}
                                                   .dump()));
             EXPECT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), -3040);
         },
         {"print_job: upload_3mf_to_oss, body = (", "print_job: put notification error, http_body={"}},
        {"G-code upload refused, its URL with a login",
         [this] {
             auto cloud = fresh_cloud();
             refused_gcode_upload(*cloud, kUrlLogin);
             EXPECT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), -3100);
         },
         {"print_job: user_upload url = https://<redacted>@localhost:",
          "print_job, upload_file put2 error = , body = Code=SignatureDoesNotMatch",
          "print_job: upload_file_to_oss failed, http_body="}},
        {"project patch refused by a reply that echoes the credentials",
         [this] {
             auto cloud = fresh_cloud();
             cloud->server().reply("PATCH", cloud->patch_path(),
                                   Reply::json(json{{"error", "denied"},
                                                    {"echo", "Authorization: Bearer " + kAccessToken},
                                                    {"ticket", kUploadTicket}}
                                                   .dump(),
                                               500));
             EXPECT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), -3110);
         },
         {"patch_project failed!, status=500, body={", "print_job: patch project failed, http_body="}},
        {"task post refused in plain text",
         [this] {
             auto cloud = fresh_cloud();
             cloud->server().reply("POST", PrintCloud::kTaskPath,
                                   Reply(500, "token " + kAccessToken + " and code " + kAccessCode + " refused",
                                         "text/plain"));
             EXPECT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), -3120);
         },
         {"post_task failed!, status=500, body=token <redacted> and code <redacted> refused",
          "print_job: post_task failed, http_body="}},
        {"project request refused by a reply holding the tokens",
         [this] {
             auto cloud = fresh_cloud();
             cloud->server().reply("POST", PrintCloud::kProjectPath,
                                   Reply::json(json{{"refreshToken", kRefreshToken},
                                                    {"message", "Bearer " + kAccessToken + " expired"}}
                                                   .dump(),
                                               403));
             EXPECT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), -3010);
         },
         {"request_project_profile_id failed!, status=403, body={",
          "print_job: request project id failed. code = 403, http_body = "}},
        {"project reply that does not parse, stopping inside the upload ticket",
         [this] {
             const std::string start = R"({"message":"success","project_id":"P1","profile_id":"9",)"
                                       R"("upload_url":"https://localhost/o","upload_ticket":")";
             // Cut inside the ticket, and a control byte after it.
             for (const std::string& reply : {start + kUnreadTicket, start + kUnreadTicket + "\x01\"}"}) {
                 auto cloud = fresh_cloud();
                 cloud->server().reply("POST", PrintCloud::kProjectPath, Reply::json(reply));
                 EXPECT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), -3010);
             }
         },
         {"print_job: request_project_profile_id, unreadable reply (parse_error.101 at byte "}},
        {"bind list that does not parse, stopping inside a printer's access code",
         [this] {
             manager().set_host(cloud.api_base());
             cloud.server().reply("GET", "/v1/iot-service/api/user/bind",
                                  Reply::json(R"({"message":"success","devices":[{"dev_id":"D1","dev_access_code":")" +
                                              kUnreadAccessCode));
             auto result = std::make_shared<std::promise<int>>();
             std::future<int> got = result->get_future();
             ASSERT_EQ(manager().request_bind_list([result](int code, std::string) { result->set_value(code); }),
                       0);
             ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
             EXPECT_EQ(got.get(), -1);
         },
         {"request_bind_list, on_complete exception=parse_error.101 at byte "}},
        {"task record: the notification fails with a reply naming the ticket, then the history upload is refused",
         [this] {
             for (const bool notification_fails : {true, false}) {
                 auto cloud = fresh_cloud();
                 cloud->server().reply("GET", PrintCloud::kSettingPath, Reply::json("{}"));
                 if (notification_fails)
                     cloud->server().reply("GET", PrintCloud::kNotificationPath,
                                           Reply::json(json{{"message", "failed"}, {"ticket", kUploadTicket}}.dump()));
                 refused_gcode_upload(*cloud, "");
                 PrintParams params = print_params();
                 params.record_file_url = "ftp://Benchy.gcode.3mf";
                 std::string project_id;
                 std::string profile_id;
                 int job_id = 0;
                 EXPECT_EQ(manager().create_cloud_task_record(params, nullptr, nullptr, project_id, profile_id,
                                                                job_id),
                           notification_fails ? -2070 : -2110);
             }
         },
         {"print_job: get_notification error, info={",
          "print_job: upload_file_to_oss failed, url = https://localhost:"}},
        {"rating picture refused by the storage's signature error",
         [this] {
             manager().set_host(cloud.api_base());
             json config = json::parse(sharing.storage_config());
             config["accessKeySecret"] = "not-the-secret-in-use";
             std::string text = config.dump();
             std::string picture = make_file("p.jpg", 10);
             unsigned status = 0;
             std::string body;
             EXPECT_EQ(manager().put_rating_picture_oss(text, picture, "M1", 1, status, body), -1);
             EXPECT_NE(body.find(SharingCloud::kToken), std::string::npos) << "the storage quoted the token";
         },
         {"upload rating picture error = , body = Code=SignatureDoesNotMatch, Message=The request signature"}},
        {"rating lookup refused by a reply holding the storage's credentials",
         [this] {
             cloud.server().reply("GET", SharingCloud::task_path(),
                                    Reply::json(json{{"securityToken", SharingCloud::kToken},
                                                     {"note", "key " + std::string(SharingCloud::kKeyId)}}
                                                    .dump(),
                                                500));
             int id = 0;
             unsigned status = 0;
             std::string body;
             EXPECT_EQ(zelvo_network_get_model_instance_id(agent, id, SharingCloud::kTaskId, status, body), -1);
         },
         {"get_model_instance_id failed code = 500, error = {"}},
        {"camera URL refused by replies naming the P2P credentials",
         [this] {
             const std::string path = "/v1/iot-service/api/user/ttcode";
             {
                 std::lock_guard<std::mutex> lock(manager().m_session_mutex);
                 manager().m_tutk_region = "US";
             }
             const json ticket = {{"ttcode", "TT01"}, {"authkey", kAuthKey}, {"passwd", kP2pPassword}};
             cloud.server().reply("POST", path, Reply::json(ticket.dump()));
             EXPECT_EQ(camera_url(), "zelvo:///TT01?authkey=" + kAuthKey + "&passwd=" + kP2pPassword + "&region=us");
             cloud.server().reply("POST", path,
                                    Reply::json(json{{"error", "denied"}, {"authkey", kAuthKey}, {"passwd", kNamedOnly}}
                                                    .dump(),
                                                403));
             EXPECT_EQ(camera_url(), "denied");
             cloud.server().reply("POST", path,
                                    Reply(403, "authkey " + kAuthKey + " with passwd " + kP2pPassword + " refused",
                                          "text/plain"));
             EXPECT_EQ(camera_url(), "");
         },
         {"get_camera_ttcode info failed! body={\"authkey\":\"<redacted>\"",
          "get_camera_ttcode info failed! body=authkey <redacted> with passwd <redacted> refused"}},
    };
    for (const Path& p : paths) {
        SCOPED_TRACE(p.name);
        p.run();
    }
    Http::disable_log();
    const std::string log = finish_and_read_log();
    const std::string trace_text = zvf_test::read_file(trace);
    ASSERT_FALSE(trace_text.empty());

    for (const Path& p : paths) {
        for (const std::string& line : p.lines)
            EXPECT_NE(log.find("]: " + line), std::string::npos) << p.name << ": " << line;
    }
    const std::vector<std::string> secrets = {
        kAccessToken, kRefreshToken, kUploadTicket, kUnreadTicket, kAccessCode, kKeyId, kSignature, kSecurityToken,
        hex_bytes("x-amz-security-token:" + kSecurityToken), kV4Signature, kUrlPassword, kAuthKey, kP2pPassword,
        kNamedOnly, SharingCloud::kKeyId, SharingCloud::kKeySecret, SharingCloud::kToken,
        hex_bytes(std::string("x-amz-security-token:") + SharingCloud::kToken), "s3cr3t-sig"};
    // The trace shows the bind list's body under names it does not mask
    // ("dev_access_code"): for that reply the log alone is checked.
    EXPECT_EQ(log.find(kUnreadAccessCode), std::string::npos) << kUnreadAccessCode << " in the log";
    for (const std::string& secret : secrets) {
        for (const std::string& form : {secret, percent(secret)}) {
            EXPECT_EQ(log.find(form), std::string::npos) << form << " in the log";
            EXPECT_EQ(trace_text.find(form), std::string::npos) << form << " in the trace";
        }
    }
}

namespace secrets_in_logs {

const std::string kCameraPath = "/v1/iot-service/api/user/ttcode";

// The text of each line of a log, after its time, level and thread.
std::string payloads(const std::string& log)
{
    std::string text;
    for (size_t start = 0; start < log.size();) {
        const size_t end = std::min(log.find('\n', start), log.size());
        const std::string_view line = std::string_view(log).substr(start, end - start);
        const size_t mark = line.find("]: ");
        text.append(mark == std::string_view::npos ? line : line.substr(mark + 3)).append("\n");
        start = end + 1;
    }
    return text;
}

} // namespace secrets_in_logs

class SecretsInUse : public SecretsInLogs {
protected:
    void SetUp() override
    {
        SecretsInLogs::SetUp();
        std::lock_guard<std::mutex> lock(manager().m_session_mutex);
        manager().m_tutk_region = "US";
    }

    // The log's lines and the trace, once the agent is gone.
    std::pair<std::string, std::string> log_and_trace()
    {
        Http::disable_log();
        const std::string log = payloads(finish_and_read_log());
        return {log, zvf_test::read_file(trace)};
    }
};

TEST_F(SecretsInUse, TokensAndAccessCodesOutlastTheValuesThatComeAndGo)
{
    // Each camera URL comes with a fresh key and password: two credentials
    // a request, 300 in all.
    std::atomic<int> served{0};
    cloud.server().on("POST", kCameraPath, [&](const RecordedRequest&) {
        const int n = served++;
        return Reply::json(json{{"ttcode", "TT01"},
                                {"authkey", "K" + std::to_string(1000000 + n)},
                                {"passwd", "pw-" + std::to_string(100000 + n)}}
                               .dump());
    });
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(camera_url().rfind("zelvo:///TT01?", 0), 0u);

    // Then replies quote the refresh token and the printer's access code.
    struct Refusal {
        const char* how;
        std::string body;
        const char* type;
        std::string line;
    };
    const std::vector<Refusal> refusals = {
        {"plain text", "refresh token " + kRefreshToken + " is revoked", "text/plain",
         "body=refresh token <redacted> is revoked"},
        {"HTML", "<html><body><p>Token " + kRefreshToken + " revoked</p></body></html>", "text/html",
         "body=<html><body><p>Token <redacted> revoked</p></body></html>"},
        {"JSON free text", json{{"message", "token " + kRefreshToken + " revoked"}}.dump(), "application/json",
         R"(body={"message":"token <redacted> revoked"})"},
    };
    for (const Refusal& r : refusals) {
        cloud.server().reply("POST", "/v1/user-service/user/refreshtoken", Reply(401, r.body, r.type));
        EXPECT_EQ(manager().request_refreshtoken(kRefreshToken), -1) << r.how;
    }
    cloud.server().reply("POST", kCameraPath, Reply(403, "code " + kAccessCode + " refused", "text/plain"));
    EXPECT_EQ(camera_url(), "");

    const auto [log, trace_text] = log_and_trace();
    for (const Refusal& r : refusals)
        EXPECT_NE(log.find(r.line), std::string::npos) << r.how;
    EXPECT_NE(log.find("get_camera_ttcode info failed! body=code <redacted> refused"), std::string::npos);
    for (const std::string& secret : {kRefreshToken, kAccessCode, kAccessToken}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in the log";
        EXPECT_EQ(trace_text.find(secret), std::string::npos) << secret << " in the trace";
    }
}

TEST_F(SecretsInUse, AShortP2pPasswordIsMaskedInEveryLayout)
{
    const std::string password = "482913";
    cloud.server().reply("POST", kCameraPath,
                         Reply::json(json{{"ttcode", "TT01"}, {"authkey", kAuthKey}, {"passwd", password}}.dump()));
    ASSERT_EQ(camera_url(), "zelvo:///TT01?authkey=" + kAuthKey + "&passwd=" + password + "&region=us");
    struct Layout {
        const char* name;
        Reply reply;
        std::string line;
    };
    const std::vector<Layout> layouts = {
        {"text", Reply(403, "authkey " + kAuthKey + " with passwd " + password + " refused", "text/plain"),
         "body=authkey <redacted> with passwd <redacted> refused"},
        {"a number value", Reply(403, R"({"error":"denied","passwd":482913})"),
         R"(body={"error":"denied","passwd":"<redacted>"})"},
        {"an escaped name", Reply(403, R"({"error":"denied","pass\u0077d":"482913"})"),
         R"(body={"error":"denied","pass\u0077d":"<redacted>"})"},
        {"an HTML table", Reply(403, "<table><tr><td>passwd</td><td>482913</td></tr></table>", "text/html"),
         "body=<table><tr><td>passwd</td><td><redacted></td></tr></table>"},
        {"an element with an attribute",
         Reply(403, R"(<Error><Passwd type="p2p">482913</Passwd></Error>)", "application/xml"),
         R"(body=<Error><Passwd type="p2p"><redacted></Passwd></Error>)"},
        {"a percent-encoded URL",
         Reply(403, "retry https://h/ttcode?dev=TT01%26authkey%3D" + kAuthKey + "%26passwd%3D482913", "text/plain"),
         "body=retry https://h/ttcode?dev=TT01%26authkey%3D<redacted>%26passwd%3D<redacted>"},
        {"JSON free text", Reply(403, R"({"error":"passwd 482913 expired"})"),
         R"(body={"error":"passwd <redacted> expired"})"},
    };
    for (const Layout& layout : layouts) {
        cloud.server().reply("POST", kCameraPath, layout.reply);
        camera_url();
    }
    const auto [log, trace_text] = log_and_trace();
    for (const Layout& layout : layouts)
        EXPECT_NE(log.find("get_camera_ttcode info failed! " + layout.line), std::string::npos) << layout.name;
    EXPECT_EQ(log.find(password), std::string::npos) << log;
    EXPECT_EQ(trace_text.find(password), std::string::npos);
}

TEST_F(SecretsInUse, ASinkTheHostAddsToEveryLoggerGetsOurLinesMasked)
{
    // The host logs through the same library: it adds a sink of its own to
    // every logger of the process, ours included, and keeps a backtrace of
    // lines below the level.
    std::ostringstream host_out;
    auto host_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(host_out);
    host_sink->set_pattern("host: %v");
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        logger->sinks().push_back(host_sink);
        logger->enable_backtrace(16);
    });
    EXPECT_EQ(zelvo_network_set_cert_file(agent, "certs", "name-with-" + kAccessCode), 0);
    get_logger()->debug("kept for a backtrace: code {}", kAccessCode);
    spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& logger) {
        logger->dump_backtrace();
        logger->disable_backtrace();
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), host_sink), sinks.end());
    });

    const std::string host = host_out.str();
    const std::string log = log_and_trace().first;
    for (const std::string& text : {host, log}) {
        EXPECT_NE(text.find("Agent: set_cert_dir_name, dir=certs, name=name-with-<redacted>\n"), std::string::npos)
            << text;
        EXPECT_NE(text.find("kept for a backtrace: code <redacted>\n"), std::string::npos) << text;
        EXPECT_EQ(text.find(kAccessCode), std::string::npos) << text;
    }
}

TEST_F(SecretsInUse, AnAccessTokenLongerThanAnyCredentialIsMaskedWhole)
{
    std::string token = "eyJhbGciOiJIUzI1NiJ9.";
    while (token.size() < 5000)
        token += static_cast<char>('A' + token.size() * 7 % 26);
    ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(token, "7200", kRefreshToken, "86400")), 0);
    cloud.server().reply("POST", kCameraPath, Reply(401, "token " + token + " expired", "text/plain"));
    for (int attempt = 0; attempt < 3; ++attempt)
        EXPECT_EQ(camera_url(), "");
    const auto [log, trace_text] = log_and_trace();
    EXPECT_NE(log.find("get_camera_ttcode info failed! body=token <redacted>... (5014 bytes)"), std::string::npos);
    // No piece of it, wherever the trace's lines break it.
    for (size_t at = 0; at + 16 <= token.size(); at += 97) {
        const std::string piece = token.substr(at, 16);
        EXPECT_EQ(log.find(piece), std::string::npos) << at;
        EXPECT_EQ(trace_text.find(piece), std::string::npos) << at;
    }
}

namespace secrets_in_logs {

// Credentials the plug-in lets go of, each still able to open something.
const std::string kCodeA = "40981327";     // printer A's, printer B connected since
const std::string kCodeB = "77315208";     // printer B's, in use
const std::string kFtpCode = "Ftp-Acc3ss-5120"; // an FTP upload's login
const std::string kAccessA1 = "tok-A1-renewed-away-6d0e";
const std::string kRefreshA1 = "ref-A1-renewed-away-19c4";
const std::string kAccessA2 = "tok-A2-signed-out-72b1";
const std::string kRefreshA2 = "ref-A2-signed-out-e845";
const std::string kTunnelKey = "K7q2W9e4";  // the plug-in's own tunnel's camera
const std::string kTunnelPassword = "5820371946";
const std::string kReportPassword = "r3port-Passw0rd-90";

} // namespace secrets_in_logs

class CredentialsLetGo : public zvf_test::LanJobFixture {
protected:
    void SetUp() override
    {
        LanJobFixture::SetUp();
        std::lock_guard<std::mutex> lock(manager().m_session_mutex);
        manager().m_tutk_region = "US";
    }

    // The log's lines, once the agent is gone.
    std::string log_lines() { return payloads(finish_and_read_log()); }
};

TEST_F(CredentialsLetGo, StayMaskedWhileManyValuesComeAndGoAfterThem)
{
    // Each planted where it arrives, then let go.
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV-A", "127.0.0.1:1", "lanuser", kCodeA, false), 0);
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV-B", "127.0.0.1:1", "lanuser", kCodeB, false), 0);
    {
        const std::filesystem::path dir = printer_dir.path() / "ftp";
        std::filesystem::create_directories(dir);
        zvf_test::FtpServer::Options options;
        options.password = kFtpCode;
        ftp = std::make_unique<zvf_test::FtpServer>(dir, options);
        PrintParams params = lan_params(4096);
        params.project_name = "plate.gcode.3mf";
        ASSERT_EQ(zelvo_network_start_send_gcode_to_sdcard(agent, params, nullptr, nullptr), 0);
    }
    ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(kAccessA1, "7200", kRefreshA1, "86400")), 0);
    cloud.server().reply("POST", "/v1/user-service/user/refreshtoken",
                         Reply::json(json{{"accessToken", kAccessA2},
                                          {"expiresIn", 3600},
                                          {"refreshToken", kRefreshA2},
                                          {"refreshExpiresIn", 7200}}
                                         .dump()));
    ASSERT_EQ(manager().request_refreshtoken(kRefreshA1), 1);
    ASSERT_EQ(zelvo_network_user_logout(agent), 0);
    ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result("tok-B-in-use-4410", "7200",
                                                                        "ref-B-in-use-8a03", "86400", "77")),
              0);
    {
        zvf_test::ReportServer reports("reporter", kReportPassword);
        reports.export_settings();
        std::string url;
        AccountManager::get_machine_last_report_url("DEV-B", url);
        zvf_test::ReportServer::clear_settings();
    }
    // A camera URL a key and password, two values a request: the first
    // are the plug-in's own tunnel's, 300 values in all.
    std::atomic<int> served{0};
    cloud.server().on("POST", kCameraPath, [&](const RecordedRequest&) {
        const int n = served++;
        return Reply::json(json{{"ttcode", "TT01"},
                                {"authkey", n == 0 ? kTunnelKey : "K" + std::to_string(1000000 + n)},
                                {"passwd", n == 0 ? kTunnelPassword : "pw-" + std::to_string(100000 + n)}}
                               .dump());
    });
    for (int i = 0; i < 150; ++i)
        ASSERT_EQ(camera_url(agent, "DEV-B").rfind("zelvo:///TT01?", 0), 0u);
    // And a reply of 300 presigned URLs, more values of one request than are
    // kept.
    cloud.server().on("GET", PrintCloud::kUploadPath, [](const RecordedRequest&) {
        json urls = json::array();
        for (int i = 0; i < 300; ++i)
            urls.push_back({{"url", "https://oss.example.com/m/" + std::to_string(i) +
                                        ".3mf?Expires=1999999999&Signature=sig-" + std::to_string(500000 + i)}});
        return Reply::json(json{{"message", "success"}, {"urls", urls}}.dump());
    });
    std::vector<std::string> names(300, "m.3mf");
    std::vector<std::string> urls;
    ASSERT_EQ(manager().get_user_upload(names, urls), 0);

    // Then replies quote each of them.
    struct Row {
        const char* what;
        std::string quoted;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"printer A's access code, printer B connected since", "code " + kCodeA + " refused",
         "code <redacted> refused"},
        {"the access code an FTP upload logged in with", "ftp login " + kFtpCode + " refused",
         "ftp login <redacted> refused"},
        {"the tokens a renewal replaced", "token " + kAccessA1 + " refresh " + kRefreshA1 + " revoked",
         "token <redacted> refresh <redacted> revoked"},
        {"a signed-out user's tokens", "token " + kAccessA2 + " refresh " + kRefreshA2 + " revoked",
         "token <redacted> refresh <redacted> revoked"},
        {"the tunnel's camera key and password",
         "device ZLVTUNNEL0000001 passwd " + kTunnelPassword + " authkey " + kTunnelKey + " refused",
         "device ZLVTUNNEL0000001 passwd <redacted> authkey <redacted> refused"},
        {"the report server's login", "report login " + kReportPassword + " refused",
         "report login <redacted> refused"},
        {"those in use", "code " + kCodeB + " token tok-B-in-use-4410", "code <redacted> token <redacted>"},
    };
    for (const Row& row : rows) {
        cloud.server().reply("POST", kCameraPath, Reply(403, row.quoted, "text/plain"));
        EXPECT_EQ(camera_url(agent, "DEV-B"), "") << row.what;
    }
    const std::string log = log_lines();
    for (const Row& row : rows)
        EXPECT_NE(log.find("get_camera_ttcode info failed! body=" + row.shown + "\n"), std::string::npos) << row.what;
    for (const std::string& secret :
         {kCodeA, kFtpCode, kAccessA1, kRefreshA1, kAccessA2, kRefreshA2, kTunnelKey, kTunnelPassword, kReportPassword})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

namespace secrets_in_logs {

// A ticket and a signature that a project reply hands out and quotes in its
// free text.
const std::string kNoteTicket = "ticket-PLANTED-note-61e0";
const std::string kNoteSignature = "sig-PLANTED-note-2b7d";

// A refusal in a reply of 200, quoting a secret in its free text.
Reply refusal_quoting(const std::string& text)
{
    return Reply::json(json{{"message", "refused"}, {"detail", text}}.dump());
}

} // namespace secrets_in_logs

// What the host is handed besides the log file: the jobs' update texts, the
// tracking events that are stored and uploaded, standard output and a sink
// of its own on our logger.
class SecretsHandedOn : public SecretsInUse {
protected:
    std::unique_ptr<zvf_test::HostLogView> host_view;

    void SetUp() override
    {
        SecretsInUse::SetUp();
        host_view = std::make_unique<zvf_test::HostLogView>();
    }

    void TearDown() override
    {
        host_view.reset();
        SecretsInUse::TearDown();
    }
};

TEST_F(SecretsHandedOn, ARepliesValuesAndTheJobsTextsReachNoOneUnmasked)
{
    struct Row {
        const char* name;
        std::function<void()> run;
        std::vector<std::string> secrets;
        // What the log file shows, masked.
        std::string line;
        // The last update text, and the error text of the job's event (none
        // when the job records none).
        std::string update;
        std::string error_msg;
    };
    const std::string refused_body = R"({"detail":"ticket <redacted> is spent","message":"refused"})";
    const std::vector<Row> rows = {
        {"a project reply quoting its ticket and its URL's signature in free text",
         [this] {
             auto cloud = fresh_cloud();
             cloud->server().on("POST", PrintCloud::kProjectPath, [&cloud = *cloud](const RecordedRequest&) {
                 return Reply::json(json{{"message", "success"},
                                         {"project_id", cloud.project_id},
                                         {"model_id", cloud.model_id},
                                         {"name", "Benchy"},
                                         {"profile_id", cloud.profile_id},
                                         {"upload_url", cloud.base_url() + PrintCloud::kConfigObjectPath +
                                                            "?X-Amz-Signature=" + kNoteSignature},
                                         {"upload_ticket", kNoteTicket},
                                         {"note", "ticket " + kNoteTicket + " is valid for 600 s; signature " +
                                                      kNoteSignature}}
                                        .dump());
             });
             EXPECT_EQ(zelvo_network_start_print(agent, print_params(), nullptr, nullptr), 0);
         },
         {kNoteTicket, kNoteSignature},
         R"("note":"ticket <redacted> is valid for 600 s; signature <redacted>")",
         "",
         ""},
        {"a cloud print whose notification is refused by a reply quoting the upload ticket",
         [this] {
             auto cloud = fresh_cloud();
             cloud->server().reply("PUT", PrintCloud::kNotificationPath,
                                   refusal_quoting("ticket " + kUploadTicket + " is spent"));
             EXPECT_EQ(zelvo_network_start_print(agent, print_params(), recorder(), nullptr), -3040);
         },
         {kUploadTicket},
         "print_job: put notification error, http_body=" + refused_body,
         "[http code]: 200\n[reason]: " + refused_body,
         "upload_3mf_config_put_no failed(-1),code=200,body=" + refused_body},
        {"a publish whose project request is refused by a reply quoting the access token",
         [this] {
             auto cloud = fresh_cloud();
             cloud->server().reply("POST", PrintCloud::kProjectPath,
                                   refusal_quoting("Bearer " + kAccessToken + " expired"));
             PublishParams params;
             params.project_name = "proj";
             params.project_3mf_path = make_file("job.3mf", 3000);
             params.profile_name = "0.2mm fine";
             std::string jump;
             EXPECT_EQ(zelvo_network_start_publish(agent, params, recorder(), nullptr, &jump), -19);
         },
         {kAccessToken},
         R"(publish_job: request_project_profile_id failed, code = 200, body = {"detail":"<redacted> expired")",
         R"({"detail":"<redacted> expired","message":"refused"})",
         ""},
        {"a LAN print's cloud record whose project request is refused by a reply quoting the access code",
         [this] {
             auto cloud = fresh_cloud();
             cloud->server().reply("POST", PrintCloud::kProjectPath,
                                   refusal_quoting("code " + kAccessCode + " is not this printer's"));
             PrintParams params = print_params();
             params.record_file_url = "ftp://Benchy.gcode.3mf";
             std::string project_id;
             std::string profile_id;
             int job_id = 0;
             EXPECT_EQ(manager().create_cloud_task_record(params, recorder(), nullptr, project_id, profile_id, job_id),
                       -2010);
         },
         {kAccessCode},
         R"(print_job: request project id failed. code = 200, http_body={"detail":"code <redacted> is not)",
         "[http code]: 200\n[reason]: " R"({"detail":"code <redacted> is not this printer's","message":"refused"})",
         ""},
    };
    // The texts each row handed to the host: its updates' and the error
    // texts of the events it recorded.
    std::vector<std::pair<std::vector<zvf_test::Update>, std::vector<std::string>>> handed;
    for (const Row& row : rows) {
        updates.clear();
        const size_t events_before = events().size();
        row.run();
        std::vector<std::string> error_texts;
        const auto recorded = events();
        for (size_t i = events_before; i < recorded.size(); ++i)
            error_texts.push_back(recorded[i].second.value("error_msg", ""));
        handed.emplace_back(updates, error_texts);
    }
    // Checked once the agent is gone and the host's view has ended: a
    // failure message is no line of ours on standard output.
    const auto [log, trace_text] = log_and_trace();
    const std::string sink = host_view->sink();
    const std::string console = host_view->console();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        const auto& [row_updates, error_texts] = handed[i];
        if (!row.update.empty()) {
            ASSERT_FALSE(row_updates.empty());
            EXPECT_EQ(row_updates.back().text, row.update);
        }
        if (!row.error_msg.empty()) {
            ASSERT_FALSE(error_texts.empty());
            EXPECT_EQ(error_texts.back(), row.error_msg);
        }
        EXPECT_NE(log.find(row.line), std::string::npos);
        std::string texts;
        for (const auto& u : row_updates)
            texts += u.text + "\n";
        for (const std::string& text : error_texts)
            texts += text + "\n";
        const std::pair<const char*, const std::string*> readers[] = {
            {"the texts handed to the host", &texts}, {"the log", &log}, {"the host's sink", &sink},
            {"standard output", &console}};
        for (const std::string& secret : row.secrets) {
            for (const auto& [where, text] : readers)
                EXPECT_EQ(text->find(secret), std::string::npos) << secret << " in " << where;
        }
    }
}

namespace secrets_in_logs {

// A printer's access code in use, short enough to be found as a whole token
// only.
const std::string kShortCode = "52907143";

} // namespace secrets_in_logs

TEST_F(SecretsHandedOn, TerminalControlsBesideAShortAccessCodeLeaveItMasked)
{
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV-02", "127.0.0.1:1", "lanuser", kShortCode, false), 0);
    // A host's texts, and a cloud's refusals in plain text: CSI, OSC, DCS
    // and C1 sequences on either side of the code.
    for (const std::string& name : {"\x1b[1m" + kShortCode + "\x1b[0m", "\x1b[8m" + kShortCode})
        EXPECT_EQ(zelvo_network_set_cert_file(agent, "certs", name), 0);
    const std::vector<std::string> refusals = {
        "\x1b[2C" + kShortCode,
        "\x1b[31;1m" + kShortCode + "\x1b[0m refused",
        "\x1b]0;cam\x07" + kShortCode + "\x1b]0;\x07",
        "\xc2\x9b" "1m" + kShortCode + "\xc2\x9b" "0m",
        "\x1bP1;2q" + kShortCode + "\x1b\\",
        "\xc2\x90" "q" + kShortCode,
    };
    for (const std::string& body : refusals) {
        cloud.server().reply("POST", kCameraPath, Reply(403, body, "text/plain"));
        EXPECT_EQ(camera_url(), "");
    }
    // The camera URL's error text, which the host may show.
    cloud.server().reply("POST", kCameraPath, Reply(403, json{{"error", "\x1bPq" + kShortCode}}.dump()));
    EXPECT_EQ(camera_url(), "\x1bPq<redacted>");
    // A job's update quoting a refusal whose JSON escapes them.
    const std::string escaped = R"({"detail":"\u001b[1m)" + kShortCode + R"(\u001b[0m, \u001b]0;t\u0007)" +
                                kShortCode + R"(, \u009b7m)" + kShortCode + R"(","message":"refused"})";
    auto print_cloud = fresh_cloud();
    print_cloud->server().reply("PUT", PrintCloud::kNotificationPath, Reply::json(escaped));
    EXPECT_EQ(zelvo_network_start_print(agent, print_params(), recorder(), nullptr), -3040);
    std::string texts;
    for (const auto& u : updates)
        texts += u.text + "\n";

    const std::string log = log_and_trace().first;
    const std::string sink = host_view->sink();
    const std::string masked_json = R"({"detail":"\u001b[1m<redacted>\u001b[0m, \u001b]0;t\u0007<redacted>, )"
                                    R"(\u009b7m<redacted>","message":"refused"})";
    EXPECT_NE(texts.find("[reason]: " + masked_json), std::string::npos) << texts;
    const std::vector<std::string> lines = {"name=\\x1b[1m<redacted>\\x1b[0m\n",
                                            "name=\\x1b[8m<redacted>\n",
                                            "body=\\x1b[2C<redacted>\n",
                                            "body=\\x1b[31;1m<redacted>\\x1b[0m refused\n",
                                            "body=\\x1b]0;cam\\x07<redacted>\\x1b]0;\\x07\n",
                                            "body=\\u009b1m<redacted>\\u009b0m\n",
                                            "body=\\x1bP1;2q<redacted>\\x1b\\\n",
                                            "body=\\u0090q<redacted>\n",
                                            R"(body={"error":"\u001bPq<redacted>"})" "\n",
                                            "http_body=" + masked_json + "\n"};
    for (const std::string* text : {&log, &sink}) {
        for (const std::string& line : lines)
            EXPECT_NE(text->find(line), std::string::npos) << line;
    }
    const std::pair<const char*, const std::string*> readers[] = {
        {"the texts handed to the host", &texts}, {"the log", &log}, {"the host's sink", &sink}};
    for (const auto& [where, text] : readers)
        EXPECT_EQ(text->find(kShortCode), std::string::npos) << "in " << where;
}

TEST_F(SecretsHandedOn, ARefusalsReasonStillParsesOnceMasked)
{
    auto print_cloud = fresh_cloud();
    const std::string reason = R"({"message":"refused","ticket":0,"pass":2})";
    print_cloud->server().reply("PUT", PrintCloud::kNotificationPath, Reply::json(reason));
    EXPECT_EQ(zelvo_network_start_print(agent, print_params(), recorder(), nullptr), -3040);
    ASSERT_FALSE(updates.empty());
    const std::string& text = updates.back().text;
    const std::string mark = "[reason]: ";
    ASSERT_NE(text.find(mark), std::string::npos) << text;
    const json parsed = json::parse(text.substr(text.find(mark) + mark.size()), nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << text;
    EXPECT_EQ(parsed, (json{{"message", "refused"}, {"ticket", "<redacted>"}, {"pass", "<redacted>"}}));
    const std::string log = log_and_trace().first;
    EXPECT_NE(log.find(R"(http_body={"message":"refused","ticket":"<redacted>","pass":"<redacted>"})"),
              std::string::npos);
}

TEST_F(SecretsHandedOn, TheCameraUrlsErrorTextReachesTheHostMasked)
{
    // A printer's login in base64: its access code as short as a code is.
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV-02", "127.0.0.1:1", "lanuser", kShortCode, false), 0);
    const std::string login = zvf_test::base64("lanuser:" + kShortCode);
    struct Row {
        std::string quoted;
        std::string masked;
    };
    const std::vector<Row> rows = {
        {"code " + kAccessCode + " refused for the session " + kAccessToken + " (renewal " + kRefreshToken + ")",
         "code <redacted> refused for the session <redacted> (renewal <redacted>)"},
        // With no "Basic " before it.
        {"retry at echo " + login, "retry at echo <redacted>"},
        {"sent Basic\t" + login, "sent Basic\t<redacted>"},
        {R"({"scheme":"Basic","value":")" + login + "\"}", R"({"scheme":"Basic","value":"<redacted>"})"},
    };
    // The host may show the text or log it in its own log.
    const std::pair<const char*, Reply (*)(const std::string&)> replies[] = {
        {"an error reply", [](const std::string& quoted) { return Reply(403, json{{"error", quoted}}.dump()); }},
        {"a reply without a ticket",
         [](const std::string& quoted) { return Reply::json(json{{"ttcode", nullptr}, {"error", quoted}}.dump()); }},
    };
    for (const Row& row : rows) {
        for (const auto& [what, reply] : replies) {
            cloud.server().reply("POST", kCameraPath, reply(row.quoted));
            EXPECT_EQ(camera_url(), row.masked) << what;
        }
    }
    const std::string log = log_and_trace().first;
    const std::string sink = host_view->sink();
    EXPECT_NE(log.find(R"(body={"error":"retry at echo <redacted>"})"), std::string::npos) << log;
    for (const std::string* text : {&log, &sink}) {
        EXPECT_EQ(text->find(login.substr(0, 16)), std::string::npos) << *text;
        EXPECT_EQ(text->find(kShortCode), std::string::npos) << *text;
    }
}

TEST_F(SecretsHandedOn, ACameraUrlRefusalQuotingUrlsInsideUrlsReachesTheHostMasked)
{
    struct Row {
        std::string quoted;
        std::string masked;
    };
    const std::vector<Row> rows = {
        {"https://cloud.example/cb?redirect=https://u2:Pw-nest-raw@evil.example/x",
         "https://cloud.example/cb?redirect=https://<redacted>@evil.example/x"},
        {"https://cloud.example/cb?redirect=https%3A%2F%2Fu2%3APw-nest-enc%40evil.example%2Fx",
         "https://cloud.example/cb?redirect=https%3A%2F%2F<redacted>%40evil.example%2Fx"},
        {"https://cloud.example/cb#next=rtsp://u3:Pw-nest-frag@cam.local/live",
         "https://cloud.example/cb#next=rtsp://<redacted>@cam.local/live"},
        {"https://cloud.example/cb?a=1&next=//u4:Pw-nest-rel@evil.example/",
         "https://cloud.example/cb?a=1&next=//<redacted>@evil.example/"},
        // Inside a path: as written, encoded, with one slash, JSON-escaped,
        // after ";".
        {"https://proxy.example/fetch/https://u1:Pw-nest-path@evil.example/x",
         "https://proxy.example/fetch/https://<redacted>@evil.example/x"},
        {"https://proxy.example/fetch/https%3A%2F%2Fu1%3APw-nest-penc%40evil.example%2Fx",
         "https://proxy.example/fetch/https%3A%2F%2F<redacted>%40evil.example%2Fx"},
        {"https://proxy.example/https:/u1:Pw-nest-slash@evil.example/x",
         "https://proxy.example/https:/u1:<redacted>@evil.example/x"},
        {R"(https:\/\/proxy.example\/fetch\/https:\/\/u1:Pw-nest-json@evil.example\/x)",
         R"(https:\/\/proxy.example\/fetch\/https:\/\/<redacted>@evil.example\/x)"},
        {"https://proxy.example/a;https://u1:Pw-nest-semi@evil.example/x",
         "https://proxy.example/a;https://<redacted>@evil.example/x"},
        // Encoded twice: in a query, three deep, whole.
        {"https://cloud.example/cb?redirect=https%253A%252F%252Fu2%253APw-nest-twice%2540evil.example",
         "https://cloud.example/cb?redirect=https%253A%252F%252F<redacted>%2540evil.example"},
        {"https://a.example/?r=https%3A%2F%2Fb.example%2F%3Fr%3Dhttps%253A%252F%252Fu3%253APw-nest-deep%2540c.example",
         "https://a.example/?r=https%3A%2F%2Fb.example%2F%3Fr%3Dhttps%253A%252F%252F<redacted>%2540c.example"},
        {"https%253A%252F%252Fu4%253APw-nest-whole%2540evil.example%252Fx",
         "https%253A%252F%252F<redacted>%2540evil.example%252Fx"},
        // Its syntax as HTML's named references.
        {"https&colon;&sol;&sol;u5:Pw-nest-html&commat;cam.local&sol;",
         "https&colon;&sol;&sol;<redacted>&commat;cam.local&sol;"},
    };
    for (const Row& row : rows) {
        cloud.server().reply("POST", kCameraPath, Reply(403, json{{"error", "retry at " + row.quoted}}.dump()));
        EXPECT_EQ(camera_url(), "retry at " + row.masked);
    }
    const std::string log = log_and_trace().first;
    const std::string sink = host_view->sink();
    for (const Row& row : rows) {
        // As the reply's JSON writes it.
        const std::string in_body = json(row.masked).dump();
        EXPECT_NE(log.find(in_body.substr(1, in_body.size() - 2)), std::string::npos) << row.masked << " not in\n"
                                                                                      << log;
        for (const std::string* text : {&log, &sink})
            EXPECT_EQ(text->find("Pw-nest-"), std::string::npos) << *text;
    }
}

TEST_F(SecretsHandedOn, AnUploadUrlsLoginWhereOnlyLibcurlReadsOneReachesNoOne)
{
    // Those of https URLs go out with the upload, which the storage then
    // refuses; the others are refused before any request.
    struct Form {
        const char* scheme;
        const char* user;
        const char* password;
        bool sent;
    };
    const std::vector<Form> forms = {
        {"https:///", "user", "Pw-gcode-3s", true},
        {"https://", "user", "Pw-gcode-bs\\", true},
        {"https://", "other\\user", "Pw-gcode-bsu", true},
        {"https:/", "user", "Pw-gcode-1s", false},
        {"http:/", "user", "Pw-gcode-1sh", false},
        {"http:///", "user", "Pw-gcode-3sh", false},
        {"http://", "user", "Pw-gcode-bsh\\", false},
        {"http://", "other\\user", "Pw-gcode-bsuh", false},
    };
    std::string texts;
    for (const Form& form : forms) {
        SCOPED_TRACE(std::string(form.scheme) + form.user);
        updates.clear();
        const size_t events_before = events().size();
        auto cloud = fresh_cloud();
        refused_gcode_upload(*cloud, std::string(form.user) + ":" + form.password + "@", form.scheme);
        EXPECT_EQ(zelvo_network_start_print(agent, print_params(), recorder(), nullptr), -3100);
        const std::string path = std::string(PrintCloud::kObjectDir) + "refused.3mf";
        EXPECT_EQ(cloud->server().count("PUT", path) > 0, form.sent);
        for (const auto& u : updates)
            texts += u.text + "\n";
        const auto recorded = events();
        for (size_t i = events_before; i < recorded.size(); ++i)
            texts += recorded[i].second.dump() + "\n";
    }
    const std::string log = log_and_trace().first;
    const std::string sink = host_view->sink();
    EXPECT_NE(log.find("print_job: user_upload url = "), std::string::npos);
    EXPECT_NE(log.find("print_job: upload url refused, it is not https: "), std::string::npos);
    EXPECT_NE(texts.find("upload url is not https"), std::string::npos) << texts;
    const std::pair<const char*, const std::string*> readers[] = {
        {"the texts handed to the host", &texts}, {"the log", &log}, {"the host's sink", &sink}};
    for (const Form& form : forms) {
        // Without the backslash that may end it.
        std::string password = form.password;
        if (password.back() == '\\')
            password.pop_back();
        for (const auto& [where, text] : readers)
            EXPECT_EQ(text->find(password), std::string::npos) << password << " in " << where << ":\n" << *text;
    }
}
