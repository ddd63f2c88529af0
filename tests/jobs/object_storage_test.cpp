// Uploads to object storage: presigned URLs, the PUT and its ETag check,
// against the local HTTPS print cloud.

#include <gtest/gtest.h>

#include "JobFixture.h"
#include "core/Helpers.h"
#include "core/Logging.h"
#include "jobs/NetworkProjectTask.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::CloudServer;
using zvf_test::PrintCloud;
using zvf_test::RecordedRequest;
using zvf_test::Reply;

// Fixture for the upload tests. It makes a 32768-byte config.3mf as the project's file and points
// the profile at the cloud's config upload URL. code and text are the out-values that the upload
// calls fill. They are members so that each case can preset them and then see what the call left.
class ObjectStorage : public zvf_test::JobFixture {
protected:
    ZVFProject project{"Benchy"};
    // The profile stores a pointer to project, so project must be declared first, because members
    // are built in declaration order.
    ZVFProfile profile{&project};
    unsigned code = 0;
    std::string text;

    void SetUp() override
    {
        JobFixture::SetUp();
        // Both upload variants send this file unless a test passes another path.
        project.file_path = make_file("config.3mf", 32768);
        // This is the URL whose PUT replies storage_answers scripts, so upload_3mf_to_oss meets
        // the canned answers.
        profile.upload_url = cloud.config_upload_url();
    }

    // The cases below treat this digest as the upper-case spelling. A failed calculation marks the
    // test failed but still returns whatever md5 holds.
    std::string file_md5(const std::string& path)
    {
        std::string md5;
        EXPECT_TRUE(zvf_calc_md5(path, md5));
        return md5;
    }

    // The storage answers with these headers (and the status) to every PUT.
    void storage_answers(int status, std::vector<std::pair<std::string, std::string>> headers)
    {
        // The reply has an empty body. The headers are moved in, so the caller's vector is
        // consumed.
        Reply reply(status, "", "text/plain", std::move(headers));
        // The case loop relies on the latest call's reply being the one the next PUT gets.
        cloud.server().reply("PUT", PrintCloud::kConfigObjectPath, reply);
    }
};

TEST_F(ObjectStorage, LargeFileArrivesWholeWithoutTheAccountsToken)
{
    // 64u << 20 is 67108864 bytes, the size the recorded body must match.
    const std::string file = make_file("big.3mf", 64u << 20);
    const std::string url = cloud.base_url() + "/oss/files/big.3mf?" + PrintCloud::kSignature;
    // Serves this path as object storage, so the PUT is recorded with its body size and digest.
    cloud.server().object_storage("/oss/files/big.3mf");
    ASSERT_EQ(manager().upload_file_to_oss(url, file, file_md5(file), code, text, nullptr), 0);
    EXPECT_EQ(code, 200u);
    // at(0) throws when nothing was recorded, which fails the test instead of reading an empty
    // list.
    const RecordedRequest put = cloud.server().requests().at(0);
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.query, PrintCloud::kSignature);
    EXPECT_EQ(put.body_size, 64u << 20);
    std::string md5 = file_md5(file);
    // The recorded body digest is compared in lower case, while zvf_calc_md5 spells it in upper
    // case.
    std::transform(md5.begin(), md5.end(), md5.begin(), ::tolower);
    EXPECT_EQ(put.body_md5, md5);
    EXPECT_FALSE(put.has_header("Authorization"));
}

// Each case runs through both variants. upload_3mf_to_oss computes the digest itself, and
// upload_file_to_oss takes md5 as the expected digest. A quoted digest of either case passes, and
// a missing ETag passes. A different or unquoted digest gives -16, even on a 500. A header named
// etag in lower case is not seen, so even its wrong digest passes.
TEST_F(ObjectStorage, EtagDecidesAsTheStorageSpellsIt)
{
    const std::string md5 = file_md5(project.file_path.string());
    std::string lower = md5;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    struct Case {
        const char* what;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        int result_3mf;
        int result_file;
        unsigned code;
    };
    const Case cases[] = {
        {"lower-case digest in quotes", 200, {{"ETag", "\"" + lower + "\""}}, 0, 0, 200},
        {"upper-case digest", 200, {{"ETag", "\"" + md5 + "\""}}, 0, 0, 200},
        {"another digest", 200, {{"ETag", "\"0123456789abcdef0123456789abcdef\""}}, -16, -16, 200},
        {"digest without quotes", 200, {{"ETag", lower}}, -16, -16, 200},
        {"no ETag", 200, {}, 0, 0, 200},
        {"lower-case header name", 200, {{"etag", "\"0123456789abcdef0123456789abcdef\""}}, 0, 0, 200},
        {"rejected, wrong ETag", 500, {{"ETag", "\"0123456789abcdef0123456789abcdef\""}}, -16, -16, 500},
        {"rejected", 500, {}, -1, -1, 500},
        // Neither completed nor failed.
        {"not modified", 304, {}, -18, -1, 0},
    };
    for (const Case& c : cases) {
        storage_answers(c.status, c.headers);
        // Presetting 99 and "x" shows what each call writes: code must become the case's code, and
        // after a 500 text must be emptied.
        code = 99;
        text = "x";
        EXPECT_EQ(manager().upload_3mf_to_oss(&profile, code, text, nullptr), c.result_3mf) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        EXPECT_EQ(manager().upload_file_to_oss(profile.upload_url, project.file_path, md5, code, text, nullptr),
                  c.result_file)
            << c.what;
        EXPECT_EQ(code, c.code) << c.what;
        if (c.status == 500) {
            EXPECT_EQ(text, "") << c.what;
        }
    }
    // Without an expected digest the file variant checks nothing.
    storage_answers(200, {{"ETag", "\"0123456789abcdef0123456789abcdef\""}});
    // An empty expected digest skips the ETag comparison, so the differing digest scripted above
    // still yields 0.
    EXPECT_EQ(manager().upload_file_to_oss(profile.upload_url, project.file_path, "", code, text, nullptr), 0);
}

// On a mismatch the file variant logs the ETag it found, upper-cased, but no "check md5 failed"
// line. The project variant logs both the failure and the digest it computed.
TEST_F(ObjectStorage, OnlyTheProjectUploadLogsAMismatch)
{
    storage_answers(200, {{"ETag", "\"0123456789abcdef0123456789abcdef\""}});
    const std::string md5 = file_md5(project.file_path.string());
    EXPECT_EQ(manager().upload_file_to_oss(profile.upload_url, project.file_path, md5, code, text, nullptr), -16);
    // Flushing lets the log file hold the first call's lines before it is read while the manager
    // still runs.
    get_logger()->flush();
    const std::string before = zvf_test::read_file(zvf_test::only_log_file(config.path()));
    EXPECT_EQ(before.find("check md5 failed"), std::string::npos);
    EXPECT_NE(before.find("print_job: found Etag = 0123456789ABCDEF0123456789ABCDEF"), std::string::npos);

    EXPECT_EQ(manager().upload_3mf_to_oss(&profile, code, text, nullptr), -16);
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("print_job: upload_3mf_to_oss check md5 failed"), std::string::npos);
    EXPECT_NE(log.find("print_job: upload_3mf md5 = " + md5), std::string::npos);
}

// The callback sets cancel on its first call. The project upload then returns -18 with code 0 and
// text cleared.
TEST_F(ObjectStorage, CancelFromTheProgressFunction)
{
    int calls = 0;
    bool last_flag = false;
    Http::Progress last;
    // The flag is recorded before it is set, so last_flag shows what the uploader passed in on the
    // final call.
    auto cancel_at_once = [&](Http::Progress progress, bool& cancel) {
        ++calls;
        last_flag = cancel;
        last = progress;
        cancel = true;
    };
    code = 99;
    text = "x";
    EXPECT_EQ(manager().upload_3mf_to_oss(&profile, code, text, cancel_at_once), -18);
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(text, "");
    // One more call follows the abort, with the flag set and nothing counted.
    EXPECT_GE(calls, 2);
    EXPECT_TRUE(last_flag);
    EXPECT_EQ(last.ultotal + last.ulnow, 0u);

    // The file variant reports the same abort as -1, not -18.
    EXPECT_EQ(manager().upload_file_to_oss(profile.upload_url, project.file_path, "", code, text, cancel_at_once),
              -1);
    EXPECT_EQ(code, 0u);
}

// Each failing case returns -1 with its reason in text and leaves code at 99. Because of this, the
// server must see no request at all.
TEST_F(ObjectStorage, ArgumentsAndFilesAreCheckedFirst)
{
    // A profile without a project is rejected exactly like a null profile.
    ZVFProfile orphan(nullptr);
    orphan.upload_url = profile.upload_url;
    struct Case {
        const char* what;
        ZVFProfile* profile;
        std::function<void()> setup;
        std::string text;
    };
    const Case cases[] = {
        {"no profile", nullptr, [] {}, "profile or project is null"},
        {"no project", &orphan, [] {}, "profile or project is null"},
        {"no URL", &profile, [&] { profile.upload_url.clear(); }, "upload url is empty"},
        {"no file", &profile,
         [&] {
             // This restores the URL that the previous case cleared. The cases share the fixture's
             // records and depend on running in array order.
             profile.upload_url = cloud.config_upload_url();
             project.file_path = (files.path() / "missing.3mf").string();
         },
         "project_path is not exists"},
        {"a directory", &profile, [&] { project.file_path = files.str(); }, "project_path is not exists"},
    };
    for (const Case& c : cases) {
        c.setup();
        code = 99;
        EXPECT_EQ(manager().upload_3mf_to_oss(c.profile, code, text, nullptr), -1) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
        EXPECT_EQ(code, 99u) << c.what;
    }
    // A missing file makes upload_file_to_oss fail without writing text or code.
    text = "untouched";
    const std::string missing = (files.path() / "missing.3mf").string();
    EXPECT_EQ(manager().upload_file_to_oss(cloud.config_upload_url(), missing, "", code, text, nullptr), -1);
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(code, 99u);
    EXPECT_TRUE(cloud.server().requests().empty());
}

TEST_F(ObjectStorage, UploadsSpeakHttpsOnlyRedirectsIncluded)
{
    const std::filesystem::path target = files.path() / "overwritten";
    CloudServer plain; // what a redirect or a forged URL would point at
    plain.object_storage("/oss/x");
    // The three refused URLs are a local file path, ftp and plain http to the second server.
    const std::string refused[] = {"file://" + target.string(), "ftp://127.0.0.1:1/x", plain.base_url() + "/oss/x"};
    for (const std::string& url : refused) {
        profile.upload_url = url;
        EXPECT_EQ(manager().upload_3mf_to_oss(&profile, code, text, nullptr), -1) << url;
        EXPECT_EQ(text, "upload url is not https") << url;
        EXPECT_EQ(manager().upload_file_to_oss(url, project.file_path, "", code, text, nullptr), -1) << url;
    }
    EXPECT_FALSE(std::filesystem::exists(target));

    // The https cloud answers with a 307 whose Location is not https, and the client must not
    // follow it.
    for (const std::string& location : {plain.base_url() + "/oss/x", "file://" + target.string()}) {
        cloud.server().reply("PUT", "/oss/moved", Reply(307, "", "text/plain", {{"Location", location}}));
        code = 0;
        EXPECT_EQ(manager().upload_file_to_oss(cloud.base_url() + "/oss/moved", project.file_path, "", code, text,
                                               nullptr),
                  -1)
            << location;
        EXPECT_EQ(code, 1u) << location; // unsupported protocol
    }
    EXPECT_TRUE(plain.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Names go as repeated models= parameters, percent-encoded, so "a b&c.3mf" becomes a%20b%26c.3mf.
// The request carries the account's bearer token, and the URLs come back in the order of the
// names.
TEST_F(ObjectStorage, UploadUrlsForNames)
{
    std::vector<std::string> urls;
    ASSERT_EQ(manager().get_user_upload({"M77_3001_2.3mf", "a b&c.3mf"}, urls), 0);
    EXPECT_EQ(cloud.server().requests().at(0).query, "models=M77_3001_2.3mf&models=a%20b%26c.3mf");
    EXPECT_EQ(cloud.server().requests().at(0).header("Authorization"), "Bearer tok-A1");
    EXPECT_EQ(urls, (std::vector<std::string>{cloud.base_url() + "/oss/files/M77_3001_2.3mf?" + PrintCloud::kSignature,
                                              cloud.base_url() + "/oss/files/a b&c.3mf?" + PrintCloud::kSignature}));

    struct Case {
        const char* what;
        std::string reply;
        std::vector<std::string> names;
        int result;
        size_t kept;
    };
    // The kept column counts URLs appended before the failure was found. For example, the string
    // URL is kept before the numeric one fails the reply. A count that differs from the names, a
    // message other than success, and a reply that is not JSON all give -1.
    const Case cases[] = {
        {"one URL for two names", R"({"message":"success","urls":[{"url":"https://h/1"}]})", {"a", "b"}, -1, 1},
        {"not a success", R"({"message":"failed","urls":[{"url":"https://h/1"}]})", {"a"}, -1, 0},
        {"URL of another type", R"({"message":"success","urls":[{"url":"https://h/1"},{"url":2}]})", {"a", "b"}, -1,
         1},
        {"no names", R"({"message":"success","urls":[]})", {}, 0, 0},
        {"not JSON", "<html>", {"a"}, -1, 0},
    };
    for (const Case& c : cases) {
        cloud.server().reply("GET", PrintCloud::kUploadPath, Reply::json(c.reply));
        // urls only grows, so it is cleared to count what this case alone kept.
        urls.clear();
        EXPECT_EQ(manager().get_user_upload(c.names, urls), c.result) << c.what;
        EXPECT_EQ(urls.size(), c.kept) << c.what;
    }
    // A 500 fails even with an empty JSON body.
    cloud.server().reply("GET", PrintCloud::kUploadPath, Reply::json("{}", 500));
    urls.clear();
    EXPECT_EQ(manager().get_user_upload({"a"}, urls), -1);
}
