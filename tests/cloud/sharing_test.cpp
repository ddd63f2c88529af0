// The model-sharing platform against the local HTTPS cloud and the rating
// pictures' storage, which checks every upload's signature: design lookups,
// staff picks, the detail page, the storage configuration, picture uploads
// and ratings, through the exports and the account manager.

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "SharingFixture.h"
#include "cloud/SharingText.h"
#include "core/Logging.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::RecordedRequest;
using zvf_test::Reply;
using zvf_test::SharingCloud;

namespace sharing_test {

// Must match a whole Date header through std::regex_match, e.g. "Tue, 03 Jun 2025 08:05:09 GMT":
// English day and month abbreviations, two-digit day and time fields, a four-digit year and the
// literal GMT.
const std::regex kHttpDate(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                           R"(\d{4} \d\d:\d\d:\d\d GMT)");

} // namespace sharing_test

// Each helper wraps one plug-in export and fails the current test at once through ASSERT_EQ when
// the export does not return 0. The state it sets carries over to later calls on the same agent.
class Sharing : public zvf_test::SharingFixture {
protected:
    // Signs the user out: the cloud then sees no bearer token.
    void sign_out() { ASSERT_EQ(zelvo_network_user_logout(agent), 0); }
    // After this sign-in, requests to the cloud carry "Bearer tok-A1", which the tests below check
    // on each authorised request.
    void sign_in()
    {
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result("tok-A1", "7200", "ref-R1", "86400")), 0);
    }

    // The header's value decides the detail URL's language segment: "zh-CN" gives "/zh/" and
    // "en-GB" gives "/en/", so only the part before the "-" is used.
    void set_language(const std::string& language)
    {
        ASSERT_EQ(zelvo_network_set_extra_http_header(agent, {{"X-ZVF-Language", language}}), 0);
    }

    // The region's stored code changes the endpoints: the API base comes back here.
    void store_country(const std::string& code)
    {
        // Storing the code moves the manager's endpoints to that region, away from the local
        // server.
        ASSERT_EQ(zelvo_network_set_country_code(agent, code), 0);
        // Without this reset, later requests would go to the region's hosts instead of the local
        // cloud.
        manager().set_host(cloud.api_base());
    }
};

// The portal base is the API base without its "/v1" path, with a leading "api-" or "api." host
// label turned into "share-" or "share." on the two listed domains. The ".net" host and localhost
// keep their host unchanged, and an empty base stays empty.
TEST(SharingText, PortalBaseFollowsTheRegionsApiHost)
{
    const std::pair<std::string, std::string> cases[] = {
        {"https://api-qa.zelvoforge-test.com/v1", "https://share-qa.zelvoforge-test.com"},
        {"https://api-pre-us.zelvoforge-test.com/v1", "https://share-pre-us.zelvoforge-test.com"},
        {"https://api.zelvoforge.com/v1", "https://share.zelvoforge.com"},
        {"https://api.zelvoforge.net/v1", "https://api.zelvoforge.net"},
        {"https://localhost:8443/v1", "https://localhost:8443"},
        {"", ""},
    };
    for (const auto& [api, portal] : cases)
        EXPECT_EQ(sharing::portal_base(api), portal) << api;
}

// The formatting must not depend on the process locale or time zone, and the epoch itself must
// format, not only recent times.
TEST(SharingText, HttpDateHasEnglishNamesInUtc)
{
    EXPECT_EQ(sharing::http_date(1748937909), "Tue, 03 Jun 2025 08:05:09 GMT");
    EXPECT_EQ(sharing::http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// The detail URL is portal + "/" + language + "/models/" + the URL-encoded model id. When signed
// in, the agent first fetches a ticket and then posts it with the bearer. Only if that post
// succeeds is the URL wrapped in the portal's sign-in ticket address, with the plain URL encoded
// in "to".
TEST_F(Sharing, DetailUrlForLanguageAndSignInWithATicket)
{
    struct Case {
        const char* label;
        bool signed_in;
        const char* language; // nullptr: no header
        bool ticket_works;
        std::string expected; // after the portal base
    };
    // The blank checks the encoding: it becomes "%20" in every expected URL.
    const std::string model = "M 1";
    const Case cases[] = {
        {"signed out, zh-CN", false, "zh-CN", true, "/zh/models/M%201"},
        {"signed out, no language", false, nullptr, true, "//models/M%201"},
        {"signed in, en-GB", true, "en-GB", true,
         "/api/sign-in/ticket?to=" + Http::url_encode(portal() + "/en/models/M%201") + "&ticket=TK-share-1"},
        {"signed in, the ticket is refused", true, "en", false, "/en/models/M%201"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The sign-in state and headers persist across iterations, so each case sets both afresh.
        if (c.signed_in)
            sign_in();
        else
            sign_out();
        // Clearing all extra headers removes a language header left by the previous case, which
        // yields the empty segment in "//models".
        if (c.language)
            set_language(c.language);
        else
            ZVF::Http::set_extra_headers({});
        const std::string ticket_post = std::string("/v1/user-service/my/ticket/") + SharingCloud::kTicket;
        // A 403 answer to the ticket post is what makes the "refused" case fall back to the plain
        // URL.
        cloud.server().reply("POST", ticket_post,
                             c.ticket_works ? Reply::json(R"({"message":"success"})") : Reply::json("{}", 403));
        // The request count below then covers only this call.
        cloud.server().clear_requests();

        // A non-empty start value shows that the export overwrites the text rather than appending
        // to it.
        std::string url = "before";
        EXPECT_EQ(zelvo_network_get_model_mall_detail_url(agent, &url, model), 0);
        EXPECT_EQ(url, portal() + c.expected);
        const auto requests = cloud.server().requests();
        // Signed out, no ticket is fetched, so the URL is built without any network traffic.
        if (!c.signed_in) {
            EXPECT_TRUE(requests.empty());
            continue;
        }
        // The order matters: the ticket is fetched first and only then posted to the path that
        // names it.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].path, SharingCloud::kTicketPath);
        EXPECT_EQ(requests[1].path, ticket_post);
        EXPECT_EQ(requests[1].header("Authorization"), "Bearer tok-A1");
    }
}

// No host reset is needed here because a signed-out detail URL sends no request. The ENV_CN_QA
// code alone selects the qa portal, and no language header leaves the doubled slash.
TEST_F(Sharing, DetailUrlOfARegionsPortal)
{
    ZVF::Http::set_extra_headers({});
    sign_out();
    ASSERT_EQ(zelvo_network_set_country_code(agent, "ENV_CN_QA"), 0);
    std::string url;
    EXPECT_EQ(zelvo_network_get_model_mall_detail_url(agent, &url, "M1"), 0);
    EXPECT_EQ(url, "https://share-qa.zelvoforge-test.com//models/M1");
}

// Only the exact upper-case "CN" and the "ENV_CN_" codes select the OSS configuration path; "cn",
// "" and the US codes fall to the S3 path. On success only config is written, while the caller's
// status and body are left as they were.
TEST_F(Sharing, StorageConfigurationPathByRegionWithoutBearer)
{
    const std::pair<const char*, const char*> cases[] = {
        {"CN", SharingCloud::kOssConfigPath},         {"ENV_CN_QA", SharingCloud::kOssConfigPath},
        {"ENV_CN_PRE", SharingCloud::kOssConfigPath}, {"ENV_CN_DEV", SharingCloud::kOssConfigPath},
        {"US", SharingCloud::kS3ConfigPath},          {"ENV_US_PRE", SharingCloud::kS3ConfigPath},
        {"cn", SharingCloud::kS3ConfigPath},          {"", SharingCloud::kS3ConfigPath},
    };
    for (const auto& [code, path] : cases) {
        SCOPED_TRACE(code);
        cloud.server().clear_requests();
        std::string config;
        unsigned status = 7;
        std::string body = "keep";
        // The configuration request is sent with useType=1 and JSON accept, but no Authorization
        // header even though the agent is signed in.
        ASSERT_EQ(zelvo_network_get_oss_config(agent, config, code, status, body), 0);
        EXPECT_EQ(config, sharing.storage_config());
        EXPECT_EQ(status, 7u);
        EXPECT_EQ(body, "keep");
        const auto requests = cloud.server().requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path, path);
        EXPECT_EQ(requests[0].query, "useType=1");
        EXPECT_EQ(requests[0].header("accept"), "application/json");
        EXPECT_FALSE(requests[0].has_header("Authorization"));
    }

    // A 500 reply makes both the manager and the export return -1. Status and body receive the
    // reply, and config keeps its old value.
    cloud.server().reply("GET", SharingCloud::kS3ConfigPath, Reply::json(R"({"error":"no"})", 500));
    std::string config = "kept";
    unsigned status = 0;
    std::string body;
    EXPECT_EQ(manager().get_oss_config(config, "US", status, body), -1);
    EXPECT_EQ(zelvo_network_get_oss_config(agent, config, "US", status, body), -1);
    EXPECT_EQ(config, "kept");
    EXPECT_EQ(status, 500u);
    EXPECT_EQ(body, R"({"error":"no"})");

    // A final reply the client reports as neither success nor failure.
    cloud.server().reply("GET", SharingCloud::kS3ConfigPath, Reply(304, ""));
    status = 7;
    body = "keep";
    EXPECT_EQ(manager().get_oss_config(config, "US", status, body), -1);
    EXPECT_EQ(config, "kept");
    EXPECT_EQ(status, 7u);
    EXPECT_EQ(body, "keep");
}

// A country code from the host's callback overrides the stored one, so "ENV_CN_DEV" signs for OSS
// even with US stored. Without a callback, the stored code decides. The object key is
// /fabrovia/model/<model>/<index>/ratings/ + md5(seconds + local path) + the extension, and on
// success the picture argument becomes the CDN URL of that key.
TEST_F(Sharing, PictureUploadIsSignedForTheRegionsStorage)
{
    struct Case {
        const char* label;
        const char* host_code; // nullptr: the host gives no callback
        const char* stored_code;
        const char* scheme;
        const char* token_header;
    };
    const Case cases[] = {
        {"host says US", "US", "US", "AWS", "x-amz-security-token"},
        {"host says a mainland test region", "ENV_CN_DEV", "US", "OSS", "x-oss-security-token"},
        {"no callback, stored US", nullptr, "US", "AWS", "x-amz-security-token"},
        {"no callback, stored CN", nullptr, "CN", "OSS", "x-oss-security-token"},
    };
    // 3000 bytes, so Content-Length can be checked. The blank in the name goes into the key's hash
    // input, not the key itself.
    const std::string local = make_file("my photo.jpg", 3000);
    const std::string content_md5 = zvf_test::md5_hex(zvf_test::read_file(local));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        store_country(c.stored_code);
        const std::string code = c.host_code ? c.host_code : "";
        // The host's callback sets another callback meanwhile: no lock of ours is held.
        void* handle = agent;
        // The callback returns the case's code. The empty string is never returned because this
        // callback is installed only when host_code is set.
        const GetCountryCodeFn host_fn = [code, handle] {
            zelvo_network_set_on_http_error_fn(handle, nullptr);
            return code;
        };
        // An empty function removes any callback from the previous case, leaving the stored code
        // to decide.
        ASSERT_EQ(zelvo_network_set_get_country_code_fn(agent, c.host_code ? host_fn : GetCountryCodeFn()), 0);
        std::string config = sharing.storage_config();
        std::string picture = local;
        unsigned status = 7;
        std::string body = "keep";
        const std::time_t before = std::time(nullptr);
        // On failure, the storage's recorded refusals are printed to show why it rejected the
        // request.
        ASSERT_EQ(zelvo_network_put_rating_picture_oss(agent, config, picture, "M 1", 3, status, body), 0)
            << testing::PrintToString(sharing.refusals());
        const std::time_t after = std::time(nullptr);

        ASSERT_FALSE(sharing.stored().empty());
        const SharingCloud::StoredPicture stored = sharing.stored().back();
        bool named = false;
        // The key uses the time in whole seconds taken inside the call, so every second in
        // [before, after] is tried; a call that crosses a second boundary gives two candidates.
        for (std::time_t t = before; t <= after; ++t)
            named |= stored.path == "/fabrovia/model/M_1/3/ratings/" +
                                        zvf_test::md5_hex(std::to_string(t) + local) + ".jpg";
        EXPECT_TRUE(named) << stored.path;
        EXPECT_EQ(stored.scheme, std::string(c.scheme));
        EXPECT_EQ(stored.content_type, "image/jpg");
        EXPECT_EQ(stored.body_md5, content_md5);
        EXPECT_EQ(picture, SharingCloud::kCdn + stored.path);
        EXPECT_EQ(status, 200u);
        EXPECT_EQ(body, "keep");

        const RecordedRequest put = requests_to(stored.path).back();
        EXPECT_EQ(put.method, "PUT");
        // The bucket is addressed as a subdomain of the configured endpoint, not as a path
        // segment.
        EXPECT_EQ(put.header("Host"), std::string(SharingCloud::kBucket) + "." + sharing.endpoint());
        EXPECT_TRUE(std::regex_match(put.header("Date"), sharing_test::kHttpDate)) << put.header("Date");
        EXPECT_EQ(put.header(c.token_header), SharingCloud::kToken);
        // Only the prefix "<scheme> <key id>:" is compared; the signature that follows is checked
        // by the storage itself.
        EXPECT_EQ(put.header("Authorization").rfind(std::string(c.scheme) + " " + SharingCloud::kKeyId + ":", 0), 0u);
        EXPECT_EQ(put.header("Content-Length"), "3000");
        EXPECT_NE(put.header("accept"), "application/json"); // libcurl's own "*/*" only
        EXPECT_EQ(put.body.find(SharingCloud::kKeySecret), std::string::npos);
    }
    // The callback captures the agent, so it is removed here before the fixture's agent can
    // outlive this test's state.
    ASSERT_EQ(zelvo_network_set_get_country_code_fn(agent, nullptr), 0);
}

// The model id must stay a single key segment: a blank becomes "_", "/", "?" and "#" are
// percent-encoded, and ".." is fully encoded to "%2E%2E" so it cannot act as a dot segment. The
// negative index -4 is kept as given.
TEST_F(Sharing, ModelIdIsOnePathSegmentOfTheSignedKey)
{
    const std::pair<std::string, std::string> cases[] = {
        {"M 1", "M_1"},
        {"a/../b", "a%2F..%2Fb"},
        {"..", "%2E%2E"},
        {"m?x#y", "m%3Fx%23y"},
    };
    const std::string local = make_file("shot.PNG", 100);
    for (const auto& [model, segment] : cases) {
        SCOPED_TRACE(model);
        std::string config = sharing.storage_config();
        std::string picture = local;
        unsigned status = 0;
        std::string body;
        ASSERT_EQ(manager().put_rating_picture_oss(config, picture, model, -4, status, body), 0)
            << testing::PrintToString(sharing.refusals());
        const std::string path = sharing.stored().back().path;
        EXPECT_EQ(path.rfind("/fabrovia/model/" + segment + "/-4/ratings/", 0), 0u) << path;
        // The content type takes the extension with its case kept, so "shot.PNG" gives
        // "image/PNG".
        EXPECT_EQ(sharing.stored().back().content_type, "image/PNG");
        EXPECT_EQ(picture, SharingCloud::kCdn + path);
    }
}

// With a secret the storage does not know, the PUT is refused with 403 and SignatureDoesNotMatch.
// The call returns -1, picture keeps the local path, nothing is stored and exactly one refusal is
// recorded.
TEST_F(Sharing, StorageRefusesAWrongSignature)
{
    json config = json::parse(sharing.storage_config());
    config["accessKeySecret"] = "not-the-secret";
    std::string text = config.dump();
    std::string picture = make_file("p.jpg", 10);
    const std::string local = picture;
    unsigned status = 0;
    std::string body;
    EXPECT_EQ(manager().put_rating_picture_oss(text, picture, "M1", 1, status, body), -1);
    EXPECT_EQ(status, 403u);
    EXPECT_NE(body.find("SignatureDoesNotMatch"), std::string::npos);
    EXPECT_EQ(picture, local);
    EXPECT_TRUE(sharing.stored().empty());
    ASSERT_EQ(sharing.refusals().size(), 1u);
}

// A bad configuration gives -23 and a bad file gives -22. In both cases status, body and picture
// keep the caller's values and no request leaves the process. Going by the cases, buckets must be
// lower case and neither 2 nor 64 characters long, the endpoint must be a bare host with an
// optional non-empty port no higher than 65535, and credentials must have no control bytes.
TEST_F(Sharing, UnusableConfigurationsAndFilesSendNothing)
{
    const json good = json::parse(sharing.storage_config());
    struct Change {
        const char* label;
        const char* key;
        json value; // null: the key is left out
    };
    const Change changes[] = {
        {"no cdnUrl", "cdnUrl", nullptr},
        {"no expiration", "expiration", nullptr},
        {"a value that is no text", "endpoint", 443},
        {"bucket with a path", "bucketName", "zvf-ratings.evil.example/x"},
        {"bucket in upper case", "bucketName", "ZVF-RATINGS"},
        {"bucket too short", "bucketName", "ab"},
        {"bucket too long", "bucketName", std::string(64, 'a')},
        {"endpoint with a path", "endpoint", "evil.example/p"},
        {"endpoint with user information", "endpoint", "me@evil.example"},
        {"endpoint with a query", "endpoint", "evil.example?x=1"},
        {"endpoint with a fragment", "endpoint", "evil.example#x"},
        {"endpoint with a blank", "endpoint", "evil .example"},
        {"endpoint with a line break", "endpoint", "evil.example\r\nX-Injected: 1"},
        {"endpoint with a port out of range", "endpoint", "localhost:70000"},
        {"endpoint with an empty port", "endpoint", "localhost:"},
        {"key id with a line break", "accessKeyId", "AK\r\nX-Injected: 1"},
        {"token with a control byte", "securityToken", "st\x01"},
    };
    struct Attempt {
        std::string config;
        std::string path;
        int result;
    };
    // An unusable configuration is refused before the file is looked at:
    // this one is not there, which would give -22.
    const std::string missing = (files.path() / "absent.jpg").string();
    // Text that is not JSON, a JSON array and the empty string are all refused as configurations.
    std::vector<Attempt> attempts = {{"not json", missing, -23}, {"[]", missing, -23}, {"", missing, -23}};
    for (const Change& c : changes) {
        // Each change starts from the good configuration, so exactly one field is wrong per
        // attempt.
        json config = good;
        if (c.value.is_null())
            config.erase(c.key);
        else
            config[c.key] = c.value;
        attempts.push_back({config.dump(), missing, -23});
    }
    // A directory named like a picture must be refused as a file, giving -22.
    std::filesystem::create_directories(files.path() / "folder.jpg");
    // The extension is what follows the path's last ".": a file without one
    // in a folder with one, or in none, has none that could name a type.
    std::filesystem::create_directories(files.path() / "pics.d");
    // "jpeg-large", an empty extension and a nine-letter one are refused. The dot in "pics.d" is
    // in the folder name, so "pics.d/photo" has no extension, like "photo".
    for (const std::string& path : {missing, (files.path() / "folder.jpg").string(), make_file("photo.jpeg-large", 10),
                                    make_file("photo.", 10), make_file("photo.abcdefghi", 10),
                                    make_file("pics.d/photo", 10), make_file("photo", 10)})
        attempts.push_back({good.dump(), path, -22});

    for (const Attempt& a : attempts) {
        SCOPED_TRACE(a.config + " " + a.path);
        std::string config = a.config;
        std::string picture = a.path;
        unsigned status = 7;
        std::string body = "keep";
        EXPECT_EQ(manager().put_rating_picture_oss(config, picture, "M1", 1, status, body), a.result);
        EXPECT_EQ(picture, a.path);
        EXPECT_EQ(status, 7u);
        EXPECT_EQ(body, "keep");
    }
    // The export reports -1 where the manager gave -23 for text that is not JSON. After every
    // attempt, the server has still seen no request.
    std::string config = attempts.front().config;
    std::string picture = missing;
    unsigned status = 0;
    std::string body;
    EXPECT_EQ(zelvo_network_put_rating_picture_oss(agent, config, picture, "M1", 1, status, body), -1);
    EXPECT_EQ(cloud.server().requests().size(), 0u);
}

// A rating takes three requests in this order: the task lookup for the instance id, the rating-id
// lookup, and the PUT. On success, status becomes the PUT's 200 and body keeps the caller's value.
TEST_F(Sharing, RatingLooksUpItsIdsAndStoresTheBody)
{
    unsigned status = 404; // what a caller may hold from before: not this call's lookup
    std::string body = "keep";
    ASSERT_EQ(zelvo_network_put_model_mall_rating(agent, SharingCloud::kTaskId, 5, "ok", {}, status, body), 0);
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(body, "keep");
    EXPECT_EQ(cloud.sequence(), (std::vector<std::string>{"GET " + SharingCloud::task_path(),
                                                         "GET " + SharingCloud::rating_id_path(),
                                                         "PUT " + SharingCloud::rating_path()}));
    const RecordedRequest put = requests_to(SharingCloud::rating_path()).back();
    // Keys come out in alphabetical order (content, images, score), and an empty image list is
    // sent as [].
    EXPECT_EQ(put.body, R"({"content":"ok","images":[],"score":5})");
    EXPECT_EQ(put.header("accept"), "application/json");
    EXPECT_EQ(put.header("Content-Type"), "application/json");
    for (const RecordedRequest& r : cloud.server().requests())
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-A1") << r.path;

    cloud.server().clear_requests();
    // Quotes in the content are escaped in the JSON, and the image URLs are sent in the order
    // given.
    ASSERT_EQ(manager().put_model_mall_rating(SharingCloud::kTaskId, 3, "two \"pics\"",
                                              {"https://cdn/a.jpg", "https://cdn/b.jpg"}, status, body),
              0);
    EXPECT_EQ(requests_to(SharingCloud::rating_path()).back().body,
              R"({"content":"two \"pics\"","images":["https://cdn/a.jpg","https://cdn/b.jpg"],"score":3})");

    // Both lookups also work on their own, and each writes its id into the same int.
    int id = 0;
    EXPECT_EQ(zelvo_network_get_model_instance_id(agent, id, SharingCloud::kTaskId, status, body), 0);
    EXPECT_EQ(id, SharingCloud::kInstanceId);
    EXPECT_EQ(zelvo_network_get_model_rating_id(agent, id, SharingCloud::kInstanceId, status, body), 0);
    EXPECT_EQ(id, SharingCloud::kRatingId);
}

// A failed instance lookup gives -25, a 404 from the rating-id lookup gives -21, and any other
// rating-id or PUT failure gives -1. Status and body are overwritten only by an error reply. A 200
// reply missing a numeric key, or a 304, leaves them as the caller had them.
TEST_F(Sharing, RatingFailuresStopBeforeARatingIsSent)
{
    struct Case {
        const char* label;
        std::string path;
        Reply reply;
        int result;
        unsigned status; // as the caller had it (7) unless a request failed
        bool rating_sent;
        // The default of 7 lets most cases leave this field out.
        unsigned caller_status = 7;
    };
    const Case cases[] = {
        {"instance lookup fails", SharingCloud::task_path(), Reply::json(R"({"e":1})", 500), -25, 500, false},
        {"instance reply without the key", SharingCloud::task_path(), Reply::json(R"({"id":77})"), -25, 7, false},
        {"instance id is text", SharingCloud::task_path(), Reply::json(R"({"instanceId":"77"})"), -25, 7, false},
        {"instance has no rating", SharingCloud::rating_id_path(), Reply::json("{}", 404), -21, 404, false},
        {"rating lookup fails otherwise", SharingCloud::rating_id_path(), Reply::json("{}", 502), -1, 502, false},
        {"rating reply without the key", SharingCloud::rating_id_path(), Reply::json("{}"), -1, 7, false},
        // A 404 the caller held from before is not this call's answer.
        {"rating reply without the key, caller held 404", SharingCloud::rating_id_path(), Reply::json("{}"), -1, 404,
         false, 404},
        {"rating refused", SharingCloud::rating_path(), Reply::json(R"({"e":2})", 500), -1, 500, true},
        // Final replies the client reports as neither success nor failure
        // leave the caller's status and body.
        {"instance lookup answered 304", SharingCloud::task_path(), Reply(304, ""), -25, 7, false},
        {"rating lookup answered 304", SharingCloud::rating_id_path(), Reply(304, ""), -1, 7, false},
        {"rating answered 304", SharingCloud::rating_path(), Reply(304, ""), -1, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        sharing.serve();
        // The rating path is answered for PUT, and both lookup paths for GET.
        cloud.server().reply(c.path == SharingCloud::rating_path() ? "PUT" : "GET", c.path, c.reply);
        cloud.server().clear_requests();
        unsigned status = c.caller_status;
        std::string body = "keep";
        EXPECT_EQ(manager().put_model_mall_rating(SharingCloud::kTaskId, 4, "", {}, status, body), c.result);
        EXPECT_EQ(status, c.status);
        // The body holds the reply exactly when the status was overwritten, and otherwise still
        // holds "keep".
        EXPECT_EQ(body, c.status == c.caller_status ? "keep" : c.reply.body);
        EXPECT_EQ(requests_to(SharingCloud::rating_path()).size(), c.rating_sent ? 1u : 0u);
    }
    unsigned status = 0;
    std::string body;
    // The last case's 304 route is still in place, so the export returns -1 just as the manager
    // did.
    EXPECT_EQ(zelvo_network_put_model_mall_rating(agent, SharingCloud::kTaskId, 4, "", {}, status, body), -1);
}

// The design id is read from a JSON number in "id" and stored as text, e.g. 123 gives "123". A 404
// is not an error: it returns 0 with an empty id. A text id, a null id or a body that is not JSON
// returns -1 with the id cleared, and status and body always take the reply.
TEST_F(Sharing, DesignLookup)
{
    struct Case {
        const char* label;
        std::string model;
        std::optional<Reply> reply; // none: the model is not routed (404)
        int result;
        std::string design_id;
        unsigned status;
    };
    const Case cases[] = {
        {"a design", "M1", Reply::json(R"({"id":123,"title":"x"})"), 0, "123", 200},
        {"no design yet", "M2", std::nullopt, 0, "", 404},
        {"id is text", "M3", Reply::json(R"({"id":"123"})"), -1, "", 200},
        {"id is null", "M4", Reply::json(R"({"id":null})"), -1, "", 200},
        {"not JSON", "M5", Reply::json("<html>"), -1, "", 200},
        {"cloud fails", "M6", Reply::json(R"({"e":1})", 500), -1, "", 500},
        {"model id with a slash", "a/b", Reply::json(R"({"id":7})"), 0, "7", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The model id is URL-encoded into the path, so "a/b" is routed as "a%2Fb".
        if (c.reply)
            cloud.server().reply("GET", "/v1/design-service/model/" + Http::url_encode(c.model), *c.reply);
        std::string design_id = "old";
        unsigned status = 7;
        std::string body = "keep";
        EXPECT_EQ(manager().get_design_info(c.model, design_id, status, body), c.result);
        EXPECT_EQ(design_id, c.design_id);
        EXPECT_EQ(status, c.status);
        // The local server answers an unrouted path with this body and status 404.
        EXPECT_EQ(body, c.reply ? c.reply->body : R"({"message":"no route"})");
    }
    const RecordedRequest last = cloud.server().requests().back();
    EXPECT_EQ(last.path, "/v1/design-service/model/a%2Fb");
    EXPECT_EQ(last.header("Authorization"), "Bearer tok-A1");
    EXPECT_EQ(last.header("accept"), "application/json");

    const size_t sent = cloud.server().requests().size();
    std::string design_id = "old";
    unsigned status = 7;
    std::string body = "keep";
    // An empty model id is refused without a request: the id keeps "old", status becomes 0 and
    // body is emptied.
    EXPECT_EQ(manager().get_design_info("", design_id, status, body), -1);
    EXPECT_EQ(design_id, "old");
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(body, "");
    EXPECT_EQ(cloud.server().requests().size(), sent);
}

// The callback gets the reply body for a 500 as well as for a 200, and it runs on a thread other
// than the caller's. Calling another export from inside the callback must return the user id "42"
// rather than block.
TEST_F(Sharing, StaffPicksReachTheCallbackOnAnotherThread)
{
    for (int status : {200, 500}) {
        SCOPED_TRACE(status);
        const std::string reply = status == 200 ? SharingCloud::kStaffPicks : R"({"error":"busy"})";
        cloud.server().reply("GET", SharingCloud::kStaffPickPath, Reply::json(reply, status));
        cloud.server().clear_requests();
        // The promise carries the body and the user id from the callback's thread to the test
        // thread.
        std::promise<std::pair<std::string, std::string>> delivered;
        const auto caller = std::this_thread::get_id();
        // The host asks the plug-in from inside the callback.
        ASSERT_EQ(zelvo_network_get_design_staffpick(agent, 10, 20,
                                                     [&](std::string body) {
                                                         EXPECT_NE(std::this_thread::get_id(), caller);
                                                         delivered.set_value({body, zelvo_network_get_user_id(agent)});
                                                     }),
                  0);
        auto future = delivered.get_future();
        // The 20-second limit ends the test if the callback is never run.
        ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(future.get(), std::make_pair(reply, std::string("42")));
        const RecordedRequest request = cloud.server().requests().at(0);
        // The offset and limit arguments become the query in that order.
        EXPECT_EQ(request.query, "offset=10&limit=20");
        EXPECT_EQ(request.header("accept"), "application/json");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Authorization"), "Bearer tok-A1");
    }
}

// Neither a null callback nor one that throws makes the export fail. Both requests are still sent,
// and each outcome reaches only the log.
TEST_F(Sharing, StaffPicksWithoutOrWithAFailingCallback)
{
    cloud.server().clear_requests();
    ASSERT_EQ(zelvo_network_get_design_staffpick(agent, 0, 5, nullptr), 0);
    ASSERT_EQ(zelvo_network_get_design_staffpick(agent, 0, 6, [](std::string) { throw std::runtime_error("host"); }),
              0);
    // Both outcomes show in the log only.
    const auto logged = [&](const std::string& line) {
        // Flushing first makes the log file hold lines written on the other thread before it is
        // searched.
        get_logger()->flush();
        return zvf_test::read_file(zvf_test::only_log_file(config.path())).find(line) != std::string::npos;
    };
    // Polling is needed because the log lines are written after the export has already returned.
    EXPECT_TRUE(zvf_test::eventually(
        [&] { return logged("get_design_staffpick: no result callback, the result is dropped"); }));
    EXPECT_TRUE(zvf_test::eventually(
        [&] { return logged("get_design_staffpick: the result callback failed, exception=host"); }));
    EXPECT_EQ(cloud.server().requests().size(), 2u);
}

// These exports return 0 without sending a request or touching any argument, and a null URL
// pointer is accepted.
TEST_F(Sharing, OfferedOperationsDoNothing)
{
    cloud.server().clear_requests();
    std::string url = "u";
    EXPECT_EQ(zelvo_network_get_model_publish_url(agent, &url), 0);
    EXPECT_EQ(zelvo_network_get_model_mall_home_url(agent, &url), 0);
    EXPECT_EQ(zelvo_network_get_model_publish_url(agent, nullptr), 0);
    EXPECT_EQ(url, "u");
    std::string config = "c";
    std::string picture = "p";
    unsigned status = 7;
    std::string body = "b";
    EXPECT_EQ(zelvo_network_del_rating_picture_oss(agent, config, picture, status, body), 0);
    EXPECT_EQ(config + picture + body, "cpb");
    EXPECT_EQ(status, 7u);
    EXPECT_TRUE(cloud.server().requests().empty());
    // A host that passes no text for the detail URL gets a result all the same.
    EXPECT_EQ(zelvo_network_get_model_mall_detail_url(agent, nullptr, "M1"), 0);
}
