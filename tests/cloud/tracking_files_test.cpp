// Tracking files: events stored in batches as encrypted zip archives under
// "track" and uploaded in the background, against the local HTTPS cloud
// (key service, upload URLs and object storage), with a signed-in user.
// What storage received is decrypted with OpenSSL and read with Python's
// zipfile.

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Base64.h"
#include "AgentFixture.h"
#include "CloudServer.h"
#include "Eventually.h"
#include "HostLogView.h"
#include "TempDir.h"
#include "TrackingCloud.h"
#include "TrustedCa.h"
#include "cloud/TrackingManager.h"
#include "cloud/TrackingZip.h"
#include "core/AccountManager.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

using namespace std::chrono_literals;
using json = nlohmann::json;
using zvf_test::Reply;
using zvf_test::TrackingCloud;
namespace fs = std::filesystem;

namespace tracking_files_test {

using Clock = std::chrono::steady_clock;

// Matches a batch file the agent names itself for user "u1001" under key tag "T1". The name has a
// fourteen-digit local timestamp (year through second, as names_of_the_next_seconds builds it) and
// ends in ".zip.enc". The dots are escaped so they match only literal dots.
const std::regex kStoredName("u1001_track_01\\.07\\.01\\.04_[0-9]{14}_T1\\.zip\\.enc");

// Generous: under sanitizers on a loaded machine a TLS request takes seconds.
constexpr auto kWait = 30s;

// Turns a steady-clock span into fractional seconds, so gaps between recorded request times can be
// compared with back-off delays such as 0.6 or 1.2.
double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// An agent as a slicer sets it up, signed in as "u1001", its API base and
// storage on the local HTTPS cloud.
class TrackingFiles : public ::testing::Test {
protected:
    // The per-test config folder: the agent keeps its "track" folder and its single log file under
    // it.
    zvf_test::TempDir config;
    // A local HTTPS server built on the trusted certificates; requests() returns every request it
    // received, in order.
    zvf_test::CloudServer server{zvf_test::trusted_certs()};
    // Serves the key, the upload URLs and object storage on that server, and can be told what to
    // answer for each.
    TrackingCloud cloud{server};
    // The handle this test works with; tests may destroy it themselves or replace it, so TearDown
    // goes by the global agent instead.
    void* agent = nullptr;

    // The property cache is reached through a static accessor and guarded by a static mutex, so it
    // outlives agents; it is reset to an empty object under that mutex before a new agent exists.
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lock(ZVF::TrackingManager::m_property_mutex);
            ZVF::TrackingManager::cache_property() = json::object();
        }
        // The order matters: the config folder is set before the log starts under it, and the host
        // is pointed at the local cloud before signing in.
        agent = zelvo_network_create_agent();
        ASSERT_EQ(zelvo_network_set_config_dir(agent, config.str()), 0);
        ASSERT_EQ(zelvo_network_init_log(agent), 0);
        ASSERT_EQ(zelvo_network_set_country_code(agent, "US"), 0);
        manager().set_host(server.base_url() + "/v1");
        sign_in("u1001", "tok-A1");
    }

    // Destroys whatever agent the global still points at, since a test may already have destroyed
    // `agent` or created a newer one.
    void TearDown() override
    {
        if (g_zelvo_network_agent)
            zelvo_network_destroy_agent(g_zelvo_network_agent);
    }

    // Reaches through the global agent, so the reference is only good while that agent lives; that
    // is why TrackingStop checks the global before calling tracking().
    ZVF::AccountManager& manager() { return *g_zelvo_network_agent->m_account_manager; }
    ZVF::TrackingManager& tracking() { return *manager().m_tracking; }

    // Feeds change_user a sign-in result built from the token and uid (with "ref-" plus the uid as
    // its refresh token), then checks the agent reports a signed-in user. An ASSERT here ends only
    // this helper, not the calling test.
    void sign_in(const std::string& uid, const std::string& token)
    {
        ASSERT_EQ(zelvo_network_change_user(agent, zvf_test::sign_in_result(token, "7200", "ref-" + uid, "86400", uid)),
                  0);
        ASSERT_TRUE(zelvo_network_is_user_login(agent));
    }

    // Events "evt" with contents {"i": first}, {"i": first + 1}, ...
    void record(int count, int first = 0)
    {
        // Each event goes through the public track call; the running "i" lets numbers() check both
        // completeness and order later. For example, record(2, 3) records i = 3 and 4.
        for (int i = first; i < first + count; ++i)
            ASSERT_EQ(zelvo_network_track_event(agent, "evt", json{{"i", i}}.dump()), 0);
    }

    fs::path folder() const { return config.path() / "track"; }

    // Names in the tracking folder.
    std::vector<std::string> stored() const
    {
        // The error_code overload makes a missing folder give an empty list instead of throwing.
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(folder(), ec))
            names.push_back(entry.path().filename().string());
        // The list is sorted so comparisons with expected vectors do not depend on directory
        // order.
        std::sort(names.begin(), names.end());
        return names;
    }

    // The stored events of a file's bytes, checked as the cloud reads them:
    // AES-256-CBC over a zip with one deflated entry "<base>.json" of JSON
    // lines, each ended by a line feed. `name` is the file's name.
    std::vector<json> open_stored(const std::string& bytes, const std::string& name)
    {
        std::vector<json> events;
        // With padding, CBC output is always a whole number of 16-byte AES blocks.
        EXPECT_EQ(bytes.size() % 16, 0u);
        // An empty result is taken to mean the bytes did not decrypt with the cloud's key.
        const std::string zip = cloud.decrypt(bytes);
        EXPECT_FALSE(zip.empty()) << "does not decrypt with the cloud's key";
        const TrackingCloud::Archive archive = TrackingCloud::open_archive(zip);
        EXPECT_TRUE(archive.ok) << archive.error;
        // The test returns early so that entries[0] is never read from an archive with no entries.
        if (archive.entries.size() != 1) {
            ADD_FAILURE() << archive.entries.size() << " entries";
            return events;
        }
        const auto& entry = archive.entries[0];
        // The entry name is the file name with ".zip.enc" replaced by ".json"; for example
        // "x_T1.zip.enc" gives "x_T1.json".
        EXPECT_EQ(entry.name, name.substr(0, name.size() - std::string(".zip.enc").size()) + ".json");
        // In the zip format, method 8 is deflate.
        EXPECT_EQ(entry.compress_type, 8) << "deflate";
        // Zero general-purpose flags means no zip-level encryption and no trailing data
        // descriptor.
        EXPECT_EQ(entry.flag_bits, 0);
        EXPECT_EQ(entry.extra_size, 0u);
        EXPECT_EQ(entry.comment, "");
        EXPECT_EQ(archive.comment, "");
        bool terminated = false;
        // `terminated` reports whether the text ended in a line feed; each line parses as one
        // event, and a line that is not JSON throws.
        for (const std::string& line : TrackingCloud::lines(entry.text, &terminated))
            events.push_back(json::parse(line));
        EXPECT_TRUE(terminated) << "the last line ends with a line feed too";
        return events;
    }

    // The "i" of each event, in stored order.
    static std::vector<int> numbers(const std::vector<json>& events)
    {
        std::vector<int> out;
        // at() throws on an event without "content" or "i", instead of quietly reading a null.
        for (const json& e : events)
            out.push_back(e.at("content").at("i").get<int>());
        return out;
    }

    // Builds the expected numbers; for example range(3, 2) gives {3, 4}.
    static std::vector<int> range(int first, int count)
    {
        std::vector<int> out;
        for (int i = first; i < first + count; ++i)
            out.push_back(i);
        return out;
    }

    // The manager's current key counts as installed only when complete; the stop tests expect this
    // to turn false once tracking stops.
    bool key_installed() { return tracking().current_key().complete(); }
};

} // namespace tracking_files_test

using namespace tracking_files_test;

TEST_F(TrackingFiles, HundredEventsGoUpAsOneEncryptedZipAndLeaveNoFile)
{
    // The key is awaited before recording, so the hundredth event finds a key and the batch can be
    // stored at once.
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return key_installed(); }, kWait));
    record(100);
    ASSERT_TRUE(zvf_test::eventually([&] { return cloud.puts() == 1; }, kWait));
    // The stored file must disappear once storage accepted it.
    ASSERT_TRUE(zvf_test::eventually([&] { return stored().empty(); }, kWait)) << "the file goes once storage took it";
    // This lets any extra key, URL or storage request arrive before the exact counts of one each
    // are checked below.
    std::this_thread::sleep_for(700ms);

    std::vector<zvf_test::RecordedRequest> keys, urls, puts;
    // Requests are sorted by path into key and upload-URL requests; any other PUT is taken as the
    // storage upload.
    for (const auto& r : server.requests()) {
        if (r.path == TrackingCloud::kKeyPath)
            keys.push_back(r);
        else if (r.path == TrackingCloud::kUploadPath)
            urls.push_back(r);
        else if (r.method == "PUT")
            puts.push_back(r);
    }
    ASSERT_EQ(keys.size(), 1u);
    ASSERT_EQ(urls.size(), 1u);
    ASSERT_EQ(puts.size(), 1u);
    // The key request carries the client's uuid as its only query.
    EXPECT_EQ(keys[0].query, "UID=" + ZVF::TrackingManager::get_cli_uuid());
    // Both cloud API requests are GETs that carry the signed-in token and ask for JSON.
    for (const auto* r : {&keys[0], &urls[0]}) {
        EXPECT_EQ(r->method, "GET");
        EXPECT_EQ(r->header("Authorization"), "Bearer tok-A1");
        EXPECT_EQ(r->header("accept"), "application/json");
    }
    const auto upload = cloud.uploads().at(0);
    EXPECT_TRUE(std::regex_match(upload.name, kStoredName)) << upload.name;
    // The upload-URL request names the stored file it wants a URL for.
    EXPECT_EQ(urls[0].query, "event_track/slicer=" + upload.name);
    EXPECT_FALSE(puts[0].has_header("Authorization")) << "storage gets no token";

    const std::vector<json> events = open_stored(upload.body, upload.name);
    EXPECT_EQ(numbers(events), range(0, 100)) << "every event, in recording order";
    if (!events.empty()) {
        EXPECT_EQ(events[0].at("evt"), "evt");
        EXPECT_EQ(events[0].at("cli_id"), ZVF::TrackingManager::get_cli_uuid());
    }

    // The agent is destroyed before its single log file is read, so nothing more is written while
    // the log is searched.
    zelvo_network_destroy_agent(agent);
    const std::string log = zvf_test::read_file(zvf_test::only_log_file(config.path()));
    EXPECT_NE(log.find("Tracking get_url = "), std::string::npos);
    // The presigned URL's signature and the key's secret must never appear in the log.
    EXPECT_EQ(log.find(TrackingCloud::kSignature), std::string::npos) << "presigned URLs are logged without query";
    EXPECT_EQ(log.find(cloud.secret), std::string::npos);
}

// Fewer than a batch wait; whatever stops the manager stores them.
class TrackingStop : public TrackingFiles, public ::testing::WithParamInterface<const char*> {};

// The parameter names the way tracking ends: disabling it, signing out, or destroying the agent.
TEST_P(TrackingStop, NinetyNineWaitUntilTrackingStops)
{
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return key_installed(); }, kWait));
    record(99);
    // Ninety-nine events stay below the 100 that trigger a store in the first test; a second of
    // ticks shows that no timer stores them either.
    std::this_thread::sleep_for(1s); // some ticks
    EXPECT_TRUE(stored().empty());
    EXPECT_EQ(cloud.url_requests(), 0u);
    // All 99 events are still held in memory.
    EXPECT_EQ(tracking().pending_events().size(), 99u);

    const std::string how = GetParam();
    if (how == "disable")
        ASSERT_EQ(zelvo_network_track_enable(agent, false), 0);
    else if (how == "sign-out")
        ASSERT_EQ(zelvo_network_user_logout(agent), 0);
    else
        ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);

    // The stop call has already stored the batch by the time it returns.
    const auto names = stored();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], kStoredName)) << names[0];
    EXPECT_EQ(numbers(open_stored(zvf_test::read_file(folder() / names[0]), names[0])), range(0, 99));
    // After "destroy" the global is gone and tracking() would dereference a destroyed agent, so
    // these checks run only for the other two ways.
    if (g_zelvo_network_agent) {
        EXPECT_TRUE(tracking().pending_events().empty());
        EXPECT_FALSE(key_installed()) << "stopping forgets the key";
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, TrackingStop, ::testing::Values("disable", "sign-out", "destroy"));

TEST_F(TrackingFiles, FailedUploadsKeepTheFileBackOffAndLetOthersGoFirst)
{
    // A file an earlier run left, listed at start, and a new batch behind it.
    ASSERT_TRUE(fs::create_directory(folder()));
    // A leftover with tag T0 and an old timestamp, unlike the names this run makes.
    const std::string leftover = "u1001_track_01.07.01.04_20240101000000_T0.zip.enc";
    // 48 bytes, a block multiple, are uploaded as they are; the test never decrypts them.
    zvf_test::write_file(folder() / leftover, std::string(48, 'x'));
    // Recorded before tracking is enabled, the batch waits in memory for the key.
    record(100);
    // The next two storage PUTs get a 500; the two after that succeed.
    cloud.storage_reply(Reply(500, "full", "text/plain"), 2);
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return stored().empty(); }, kWait));

    const auto uploads = cloud.uploads();
    // Four PUTs in all: two failures and two successes.
    ASSERT_EQ(uploads.size(), 4u);
    EXPECT_EQ(uploads[0].name, leftover);
    // After its failure, the leftover was moved behind the new batch, so the new batch went
    // second.
    EXPECT_TRUE(std::regex_match(uploads[1].name, kStoredName)) << "the failing file went behind the new one";
    EXPECT_EQ(uploads[0].status, 500);
    EXPECT_EQ(uploads[1].status, 500);
    // Back-off starts at 0.6 s and doubles to 1.2 s; the 0.05 s tolerance absorbs timer slack.
    EXPECT_GE(seconds(uploads[1].at - uploads[0].at), 0.55) << "0.6 s after the first failure";
    EXPECT_GE(seconds(uploads[2].at - uploads[1].at), 1.15) << "1.2 s after the second";
    EXPECT_EQ(uploads[2].status, 200);
    EXPECT_EQ(uploads[3].status, 200);
    EXPECT_EQ(uploads[2].name, leftover);
    // The failed new batch is retried with exactly the same bytes.
    EXPECT_EQ(uploads[3].body, uploads[1].body) << "the same file is sent again";
    EXPECT_EQ(numbers(open_stored(uploads[3].body, uploads[3].name)), range(0, 100));
}

TEST_F(TrackingFiles, KeyFailuresBackOffDoubling)
{
    // Every key request fails with a 500.
    cloud.key_reply(Reply(500, "{}"));
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    // Four requests give three gaps to measure.
    ASSERT_TRUE(zvf_test::eventually([&] { return cloud.key_requests() >= 4; }, kWait));
    EXPECT_TRUE(stored().empty());
    const auto times = cloud.key_request_times();
    // Each wait doubles: 0.6, 1.2, 2.4 s; each is checked with 0.05 s of slack.
    const double expected[] = {0.6, 1.2, 2.4};
    for (int i = 0; i < 3; ++i)
        EXPECT_GE(seconds(times[i + 1] - times[i]), expected[i] - 0.05) << "wait " << i + 1;
}

// A key that cannot be used is refused like a failed request: nothing is
// stored, nothing is lost, and the next usable key stores everything.
struct BadKey {
    // A readable name for the row; it also serves as the test's name.
    const char* what;
    // The raw body served as the key reply.
    const char* reply;
    // A failure names its row, not the row's bytes (pointers).
    friend void PrintTo(const BadKey& key, std::ostream* out) { *out << key.what; }
};

class TrackingBadKey : public TrackingFiles, public ::testing::WithParamInterface<BadKey> {};

TEST_P(TrackingBadKey, StoresNothingAndLosesNothing)
{
    // Serves this row's bad reply to every key request.
    cloud.key_reply(Reply::json(GetParam().reply));
    record(100);
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    // A second key request shows the refused key was treated as a failure and retried.
    ASSERT_TRUE(zvf_test::eventually([&] { return cloud.key_requests() >= 2; }, kWait));
    EXPECT_FALSE(key_installed());
    EXPECT_TRUE(stored().empty());
    // No event was dropped while the key was refused.
    EXPECT_EQ(tracking().pending_events().size(), 100u);

    // Clears the override, so the cloud answers with its own key again.
    cloud.key_reply(std::nullopt);
    ASSERT_TRUE(zvf_test::eventually([&] { return cloud.puts() == 1; }, kWait));
    const auto upload = cloud.uploads().at(0);
    EXPECT_EQ(numbers(open_stored(upload.body, upload.name)), range(0, 100));
}

// Each row changes one thing in an otherwise full reply: no iv, an empty tag, a path in the tag, a
// secret or iv one character short, a secret that is a number, or a body that is not JSON.
INSTANTIATE_TEST_SUITE_P(
    Keys, TrackingBadKey,
    ::testing::Values(
        BadKey{"NoIv", R"({"secret":"0123456789abcdef0123456789abcdef","tag":"T1"})"},
        BadKey{"EmptyTag", R"({"secret":"0123456789abcdef0123456789abcdef","iv":"fedcba9876543210","tag":""})"},
        BadKey{"PathInTag", R"({"secret":"0123456789abcdef0123456789abcdef","iv":"fedcba9876543210","tag":"../x"})"},
        BadKey{"ShortSecret", R"({"secret":"0123456789abcdef0123456789abcde","iv":"fedcba9876543210","tag":"T1"})"},
        BadKey{"ShortIv", R"({"secret":"0123456789abcdef0123456789abcdef","iv":"fedcba987654321","tag":"T1"})"},
        BadKey{"SecretNotText", R"({"secret":5,"iv":"fedcba9876543210","tag":"T1"})"},
        BadKey{"NotJson", "secret"}),
    [](const ::testing::TestParamInfo<BadKey>& info) { return info.param.what; });

TEST_F(TrackingFiles, OnlyTrackingFilesOfTheFolderAreUploaded)
{
    // A folder outside tracking, holding the file the symlink below points to.
    zvf_test::TempDir outside;
    zvf_test::write_file(outside.path() / "private.txt", "not for the cloud");
    ASSERT_TRUE(fs::create_directory(folder()));
    const std::string leftover = "u1001_track_01.07.01.04_20240101000000_T0.zip.enc";
    // Uploaded byte for byte, so the body can be compared with what storage received.
    const std::string leftover_bytes(64, 'e');
    zvf_test::write_file(folder() / leftover, leftover_bytes);
    // Only the first three are written as files. The last two labels stand for the directory and
    // the symlink made below, whose real names do end in ".zip.enc".
    const std::vector<std::string> ignored = {
        "notes.txt",
        "u1001_track_01.07.01.04_20240101000001_T0.zip", // not encrypted
        "u1001_track_01.07.01.04_20240101000002_T0.zip.enc.bak",
        "u1001_track_01.07.01.04_20240101000003_T0.zip.enc.d", // a directory, below
        "u1001_track_01.07.01.04_20240101000004_T0.zip.enc.l", // a symlink, below
    };
    for (size_t i = 0; i < 3; ++i)
        zvf_test::write_file(folder() / ignored[i], "x");
    const std::string directory = "u1001_track_01.07.01.04_20240101000003_T0.zip.enc";
    const std::string link = "u1001_track_01.07.01.04_20240101000004_T0.zip.enc";
    ASSERT_TRUE(fs::create_directory(folder() / directory));
    fs::create_symlink(outside.path() / "private.txt", folder() / link);
    // Shaped like the temporary file an interrupted store leaves; it is missing from the expected
    // list, so the start must remove it.
    zvf_test::write_file(folder() / ".store-Ab12Cd", "cut short by a crash");

    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return cloud.puts() == 1; }, kWait));
    // A second's wait lets any further upload show before the counts are checked.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(cloud.puts(), 1u);
    EXPECT_EQ(cloud.url_requests(), 1u);
    const auto upload = cloud.uploads().at(0);
    EXPECT_EQ(upload.name, leftover);
    EXPECT_EQ(upload.body, leftover_bytes);

    // What stays: the directory, the symlink and the three non-matching files. The leftover went
    // up and was removed, and the temporary file was cleared.
    std::vector<std::string> expected = {directory, link, ignored[0], ignored[1], ignored[2]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored(), expected) << "the upload went, a crash's leftover was cleared, the rest stays";
    // The symlink's target was neither read into an upload nor changed.
    EXPECT_EQ(zvf_test::read_file(outside.path() / "private.txt"), "not for the cloud");
}

TEST_F(TrackingFiles, AReplysSignatureAndAnEventsErrorTextAreMaskedInAllTheyReach)
{
    // Planted strings are unique, so finding either one anywhere proves it leaked.
    const std::string token = "tok-PLANTED-track-0c4f";
    const std::string signature = "sig-PLANTED-track-5e1a";
    sign_in("u1001", token);
    // Captures what reaches the host's log sink and standard output from here on.
    zvf_test::HostLogView host_view;
    // A file an earlier run left, so that an upload URL is asked for at once.
    ASSERT_TRUE(fs::create_directory(folder()));
    zvf_test::write_file(folder() / "u1001_track_01.07.01.04_20240101000000_T0.zip.enc", std::string(48, 'x'));
    // A presigned-style URL whose query carries the planted signature.
    const std::string url = server.base_url() + TrackingCloud::kObjectDir + "a.zip.enc?X-Amz-Signature=" + signature;
    // The signature also appears in a free-text field, which the log must keep with only the
    // signature masked.
    cloud.upload_url_reply(Reply::json(json{{"message", "success"},
                                            {"urls", {{{"url", url}}}},
                                            {"note", "signature " + signature + " expires in 600 s"}}
                                           .dump()));
    // The token appears inside an event's error text, which must be masked before storing.
    ASSERT_EQ(zelvo_network_track_event(agent, "evt", json{{"error_msg", "token " + token + " refused"}}.dump()), 0);
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return host_view.sink().find("Tracking get_url = ") != std::string::npos; },
                                     kWait));
    // The event is stored as the agent goes.
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
    const std::string sink = host_view.sink();
    const std::string console = host_view.console();

    std::vector<json> events;
    // Only this run's files match; the leftover has tag T0 and is skipped.
    for (const std::string& name : stored()) {
        if (std::regex_match(name, kStoredName))
            events = open_stored(zvf_test::read_file(folder() / name), name);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("content").at("error_msg"), "token <redacted> refused");

    const std::string log = zvf_test::read_file(zvf_test::only_log_file(config.path()));
    EXPECT_NE(log.find(R"("note":"signature <redacted> expires in 600 s")"), std::string::npos) << log;
    // Every output is searched for both planted strings.
    for (const auto& [where, text] :
         {std::pair{"the log", &log}, {"the host's sink", &sink}, {"standard output", &console}}) {
        EXPECT_EQ(text->find(signature), std::string::npos) << where;
        EXPECT_EQ(text->find(token), std::string::npos) << where;
    }
}

namespace tracking_files_test {

// An upload URL with a login where libcurl reads one and a reading by the
// URL standard finds none, or ends it at a backslash: the login of an
// https URL goes out with the upload, any other URL is refused.
struct LoginForm {
    // Describes the row; it is printed and turned into the test's name.
    const char* form;
    // What stands before the login, and the login, without the host.
    const char* scheme;
    const char* user;
    const char* password;
    // Whether the upload goes out with Basic credentials; if false, the URL must be refused and
    // "upload url refused" logged.
    bool sent;
};

// Lets gtest print a row by its description instead of its pointers.
std::ostream& operator<<(std::ostream& os, const LoginForm& f)
{
    return os << f.form;
}

class TrackingUploadLogin : public TrackingFiles, public ::testing::WithParamInterface<LoginForm> {};

} // namespace tracking_files_test

TEST_P(TrackingUploadLogin, ItsPasswordStaysOutOfTheLogWhetherItGoesOutOrIsRefused)
{
    const LoginForm& f = GetParam();
    zvf_test::HostLogView host_view;
    ASSERT_TRUE(fs::create_directory(folder()));
    // A leftover file, so an upload URL is asked for at once.
    zvf_test::write_file(folder() / "u1001_track_01.07.01.04_20240101000000_T0.zip.enc", std::string(48, 'x'));
    const std::string path = std::string(TrackingCloud::kObjectDir) + "a.zip.enc";
    // Makes the server accept a PUT at this object path.
    server.object_storage(path);
    const std::string host = server.base_url().substr(std::string("https://").size());
    const std::string url = std::string(f.scheme) + f.user + ":" + f.password + "@" + host + path;
    cloud.upload_url_reply(Reply::json(json{{"message", "success"},
                                            {"urls", {{{"url", url + "?" + TrackingCloud::kSignature}}}}}
                                           .dump()));
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    // Waits for the outcome the row expects: a PUT reached storage, or the refusal was logged.
    ASSERT_TRUE(zvf_test::eventually(
        [&] {
            return f.sent ? server.count("PUT", path) > 0
                          : host_view.sink().find("upload url refused") != std::string::npos;
        },
        kWait));
    ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
    if (f.sent) {
        const auto requests = server.requests();
        const auto put = std::find_if(requests.begin(), requests.end(),
                                      [&](const zvf_test::RecordedRequest& r) { return r.method == "PUT"; });
        ASSERT_NE(put, requests.end());
        // The login goes out as Basic credentials: base64 of "user:password", with any backslash
        // kept.
        EXPECT_EQ(put->header("Authorization"), "Basic " + zvf_test::base64(std::string(f.user) + ":" + f.password));
    }
    const std::string log = zvf_test::read_file(zvf_test::only_log_file(config.path()));
    EXPECT_NE(log.find("Tracking get_url = "), std::string::npos) << log;
    // The password without the backslash a form may end it with.
    std::string password = f.password;
    if (password.back() == '\\')
        password.pop_back();
    // The value after kSignature's "signature=" prefix.
    const std::string signature = std::string(TrackingCloud::kSignature).substr(std::string("signature=").size());
    const std::string sink = host_view.sink();
    const std::string console = host_view.console();
    for (const auto& [where, text] :
         {std::pair{"the log", &log}, {"the host's sink", &sink}, {"standard output", &console}}) {
        EXPECT_EQ(text->find(password), std::string::npos) << where << ":\n" << *text;
        EXPECT_EQ(text->find(signature), std::string::npos) << where << ":\n" << *text;
    }
}

// Every row pairs an https form with the same form over http; only the https ones are sent.
INSTANTIATE_TEST_SUITE_P(
    Forms, TrackingUploadLogin,
    ::testing::Values(LoginForm{"three slashes", "https:///", "user", "Pw-track-3s", true},
                      LoginForm{"a backslash ending the password", "https://", "user", "Pw-track-bs\\", true},
                      LoginForm{"a backslash in the user", "https://", "other\\user", "Pw-track-bsu", true},
                      LoginForm{"one slash", "https:/", "user", "Pw-track-1s", false},
                      LoginForm{"one slash, http", "http:/", "user", "Pw-track-1sh", false},
                      LoginForm{"three slashes, http", "http:///", "user", "Pw-track-3sh", false},
                      LoginForm{"a backslash ending the password, http", "http://", "user", "Pw-track-bsh\\", false},
                      LoginForm{"a backslash in the user, http", "http://", "other\\user", "Pw-track-bsuh", false}),
    [](const ::testing::TestParamInfo<LoginForm>& info) {
        std::string name;
        for (const char c : std::string(info.param.form))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A peer that accepts connections and never says a word.
class SilentListener {
public:
    SilentListener()
    {
        // With CLOEXEC the socket is not inherited across exec.
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The zeroed address leaves port 0, so bind takes a free port, and getsockname then reads
        // which one.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        // The kernel completes handshakes into the backlog of 16 without accept, so clients
        // connect and then hear nothing.
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(m_fd, 16) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("cannot listen");
        m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

class TrackingSilentPeer : public TrackingFiles, public ::testing::WithParamInterface<const char*> {};

TEST_P(TrackingSilentPeer, StopDoesNotWaitForIt)
{
    const std::string where = GetParam();
    // Stall holds the request without ever answering it.
    Reply stall(200, "");
    stall.fault = Reply::Fault::Stall;
    SilentListener listener;
    std::function<bool()> in_flight;
    if (where == "key-before-tls") {
        // The key request goes to the silent listener and hangs before TLS completes; having no
        // counter, in_flight reports true at once.
        manager().set_host("https://localhost:" + std::to_string(listener.port()) + "/v1");
        in_flight = [] { return true; };
    } else if (where == "key") {
        cloud.key_reply(stall);
        in_flight = [&] { return cloud.key_requests() == 1; };
    } else if (where == "upload-url") {
        cloud.upload_url_reply(stall);
        in_flight = [&] { return cloud.url_requests() == 1; };
    } else {
        cloud.storage_reply(stall);
        in_flight = [&] { return cloud.puts() == 1; };
    }
    record(100);
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually(in_flight, kWait));
    // Puts the stop well inside the hanging request.
    std::this_thread::sleep_for(200ms); // well inside the request

    const auto t0 = Clock::now();
    ASSERT_EQ(zelvo_network_track_enable(agent, false), 0);
    const double took = seconds(Clock::now() - t0);
    // Five seconds is far below a request time-out, so only a cancelled request meets it.
    EXPECT_LT(took, 5.0) << "a cancelled request, far from its time-out";
    if (where == "upload-url" || where == "storage") {
        // By the upload stages the batch is already stored, and it stays for the next start.
        EXPECT_EQ(stored().size(), 1u) << "the file waits for the next start";
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, TrackingSilentPeer,
                         ::testing::Values("key-before-tls", "key", "upload-url", "storage"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // Test names cannot contain "-": "key-before-tls" becomes
                             // "keybeforetls".
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });

TEST_F(TrackingFiles, HostMayStopAndStartFromTheErrorCallbackOnTheTrackingThread)
{
    // Every key request fails, so the error callback runs on the tracking thread.
    cloud.key_reply(Reply(500, "{}"));
    std::atomic<int> calls{0};
    std::atomic<bool> reentered{false};
    zelvo_network_set_on_http_error_fn(agent, [&](unsigned, std::string) {
        // Counts the call; only the first call restarts tracking.
        const int call = ++calls;
        // The first call stops and restarts (the thread goes on), the
        // second stops for good; both record an event from in there.
        EXPECT_EQ(zelvo_network_track_event(agent, "from_callback", "{}"), 0);
        EXPECT_EQ(zelvo_network_track_enable(agent, false), 0);
        if (call == 1) {
            EXPECT_EQ(zelvo_network_track_enable(agent, true), 0);
        }
        reentered = true;
    });
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return calls.load() == 2; }, kWait));
    // Longer than the 1.2 s back-off after a second failure, so a third key request would show
    // here.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(cloud.key_requests(), 2u) << "stopped from the callback";
    // The two events recorded from inside the callback are still pending.
    EXPECT_EQ(tracking().pending_events().size(), 2u);

    cloud.key_reply(std::nullopt);
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    EXPECT_TRUE(zvf_test::eventually([&] { return key_installed(); }, kWait));
    // The good key brought no further error callback.
    EXPECT_EQ(calls.load(), 2);
}

TEST_F(TrackingFiles, StopReturnsWhileTheErrorCallbackKeepsReEnablingTracking)
{
    // The host stops tracking while its callback, on the tracking thread,
    // keeps asking for it: the stop wins and returns.
    cloud.key_reply(Reply(500, "{}"));
    // Counts callbacks, so each round can wait for a fresh one.
    std::atomic<int> callbacks{0};
    std::atomic<bool> give_up{false};
    zelvo_network_set_on_http_error_fn(agent, [&](unsigned, std::string) {
        ++callbacks;
        if (give_up) {
            zelvo_network_track_enable(agent, false);
            return;
        }
        // Asks for tracking again and again for half a second, from the tracking thread.
        const auto until = Clock::now() + 500ms;
        while (Clock::now() < until)
            zelvo_network_track_enable(agent, true);
    });
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // The count before this round's start.
        const int before = callbacks;
        ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
        ASSERT_TRUE(zvf_test::eventually([&] { return callbacks > before; }, kWait));
        std::atomic<bool> stopped{false};
        std::thread host([&] {
            zelvo_network_track_enable(agent, false);
            stopped = true;
        });
        const bool in_time = zvf_test::eventually([&] { return stopped.load(); }, 10s);
        // A stop that hangs is let go by the next callback, so that the test can end.
        give_up = !in_time;
        // The thread is joined before the ASSERT can leave, since destroying a joinable
        // std::thread calls std::terminate.
        host.join();
        ASSERT_TRUE(in_time) << "stop did not return";
    }
}

TEST_F(TrackingFiles, HostMayDestroyTheAgentFromTheErrorCallbackOnTheTrackingThread)
{
    cloud.key_reply(Reply(500, "{}"));
    // 1 means not yet destroyed; destroy returns 0 on success.
    std::atomic<int> destroyed{1};
    zelvo_network_set_on_http_error_fn(agent, [&](unsigned, std::string) {
        if (destroyed == 1)
            destroyed = zelvo_network_destroy_agent(agent);
    });
    // The agent holds the only copy of this callback until the very end of
    // its tear-down.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> agent_alive = token;
    zelvo_network_set_queue_on_main_fn(agent, [token](std::function<void()>) {});
    token.reset();
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return destroyed != 1; }, kWait));
    EXPECT_EQ(destroyed, 0);
    // The destroyed handle is refused with -1 right away.
    EXPECT_EQ(zelvo_network_track_enable(agent, true), -1) << "the handle is foreign at once";
    // The tracking thread ends and the agent is torn down after it; the
    // process goes on with a new agent.
    EXPECT_TRUE(zvf_test::eventually([&] { return agent_alive.expired(); }, kWait));
    // A new agent on the same folder; TearDown will destroy it through the global.
    agent = zelvo_network_create_agent();
    EXPECT_EQ(zelvo_network_set_config_dir(agent, config.str()), 0);
}

// The host's callback on the tracking thread stops tracking and then takes
// its time (it may wait for the very thread that starts it again): a start
// meanwhile does not wait for it, and that same thread goes on as the new
// run once the callback returns; no second thread shares the manager.
TEST_F(TrackingFiles, AStartWhileTheStoppedThreadIsInACallbackKeepsThatThreadGoing)
{
    cloud.key_reply(Reply(500, "{}"));
    // Set by the first callback only; later callbacks just record their thread.
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    std::mutex mutex;
    std::vector<std::thread::id> callers;
    zelvo_network_set_on_http_error_fn(agent, [&](unsigned, std::string) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            callers.push_back(std::this_thread::get_id());
        }
        // exchange returns the old value, so only the first caller stops tracking and holds.
        if (held.exchange(true))
            return;
        EXPECT_EQ(zelvo_network_track_enable(agent, false), 0);
        // Holds the tracking thread for up to 10 s, until the test releases it.
        zvf_test::eventually([&] { return release.load(); }, 10s);
    });
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return held.load(); }, kWait));

    const auto t0 = Clock::now();
    // This start runs while the stopped thread sits in the callback.
    EXPECT_EQ(zelvo_network_track_enable(agent, true), 0);
    EXPECT_LT(seconds(Clock::now() - t0), 1.0) << "the start waited for the host's callback";
    release = true;
    // The thread goes on: its next key request fails as well.
    ASSERT_TRUE(zvf_test::eventually(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return callers.size() >= 2;
        },
        kWait));
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The run after the restart goes on the very thread that ran the callback.
        EXPECT_EQ(callers[1], callers[0]) << "a second tracking thread";
    }
    // The callback, called on each failed request, uses what this test
    // holds: the agent ends first.
    EXPECT_EQ(zelvo_network_destroy_agent(agent), 0);
}

// The host stops tracking while the thread is in its callback, and another
// host thread starts it again before the callback returns: the stop returns
// with that start, which has taken the thread over, rather than wait its
// whole deadline for a thread that now runs on.
TEST_F(TrackingFiles, AStopThatAStartOvertakesReturnsOnceTheStartTakesTheThreadOver)
{
    cloud.key_reply(Reply(500, "{}"));
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    zelvo_network_set_on_http_error_fn(agent, [&](unsigned, std::string) {
        // Only the first failed request holds the thread, for up to 30 s.
        if (!held.exchange(true))
            zvf_test::eventually([&] { return release.load(); }, 30s);
    });
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return held.load(); }, kWait));
    // Created after the hold begins, so it captures only the stop and the start.
    zvf_test::HostLogView host_view;

    std::atomic<bool> stopped{false};
    std::thread host([&] {
        EXPECT_EQ(zelvo_network_track_enable(agent, false), 0);
        stopped = true;
    });
    // The stop has begun once m_running reads false.
    ASSERT_TRUE(zvf_test::eventually([&] { return !tracking().m_running.load(); }, kWait));
    std::this_thread::sleep_for(10ms);
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    // The callback is held until the stop returns, or long after the start:
    // a stop that waited for the thread would still be waiting then.
    const bool in_time = zvf_test::eventually([&] { return stopped.load(); }, 5s);
    // The callback is released whatever happened, so the host thread can be joined.
    release = true;
    host.join();
    EXPECT_TRUE(in_time) << "the stop waited for the thread that the start took over";
    // That message would mean the stop timed out waiting for the thread.
    EXPECT_EQ(host_view.sink().find("has not ended in time"), std::string::npos) << host_view.sink();
    EXPECT_TRUE(tracking().m_running) << "the start's run goes on";
    // The callback, called on each failed request, uses what this test
    // holds: the agent ends first.
    EXPECT_EQ(zelvo_network_destroy_agent(agent), 0);
}

// The host destroys the agent from a callback on the tracking thread and
// keeps that thread a while, as a new agent comes up on the same folder:
// the old thread, on its way out, stores nothing into a folder that is the
// newer agent's now (whose start may remove its unfinished file any time).
TEST_F(TrackingFiles, AThreadThatOutlivesItsAgentStoresNothingOnceANewerOneExists)
{
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return key_installed(); }, kWait));
    // The stored batch's URL request fails, so the callback runs on the tracking thread.
    cloud.upload_url_reply(Reply(500, "{}"));
    std::atomic<int> destroyed{1};
    std::atomic<bool> release{false};
    // Captured by value, since `agent` is reassigned to the new agent below.
    void* const first = agent;
    zelvo_network_set_on_http_error_fn(agent, [&, first](unsigned, std::string) {
        if (destroyed != 1)
            return;
        // Pending as the thread ends: stored on its way out, if at all.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(zelvo_network_track_event(first, "late", "{}"), 0);
        destroyed = zelvo_network_destroy_agent(first);
        // Holds the old thread until the new agent exists.
        zvf_test::eventually([&] { return release.load(); }, 30s);
    });
    // The same token trick as above: it expires when the first agent is finally torn down.
    auto token = std::make_shared<int>(0);
    const std::weak_ptr<int> first_alive = token;
    zelvo_network_set_queue_on_main_fn(agent, [token](std::function<void()>) {});
    token.reset();

    // Storing starts at once, since the key is already installed.
    record(100); // stored at once; its upload URL is refused
    ASSERT_TRUE(zvf_test::eventually([&] { return destroyed != 1; }, kWait));
    ASSERT_EQ(destroyed, 0);
    const auto before = stored();
    ASSERT_EQ(before.size(), 1u);

    // A new agent on the same folder while the old thread is still held.
    agent = zelvo_network_create_agent();
    ASSERT_EQ(zelvo_network_set_config_dir(agent, config.str()), 0);
    release = true;
    ASSERT_TRUE(zvf_test::eventually([&] { return first_alive.expired(); }, kWait));
    // The late events must not appear as a new file.
    EXPECT_EQ(stored(), before) << "the old agent's thread stored into the newer agent's folder";
}

TEST_F(TrackingFiles, NewUserGetsANewKeyAndTheirOwnFileNames)
{
    ASSERT_EQ(zelvo_network_track_enable(agent, true), 0);
    ASSERT_TRUE(zvf_test::eventually([&] { return key_installed(); }, kWait));
    // The next key the cloud hands out carries tag T2.
    cloud.tag = "T2";
    sign_in("u2002", "tok-B2");
    record(100);
    ASSERT_TRUE(zvf_test::eventually([&] { return cloud.puts() == 1; }, kWait));
    const auto requests = server.requests();
    std::vector<std::string> bearers;
    for (const auto& r : requests) {
        if (r.path == TrackingCloud::kKeyPath)
            bearers.push_back(r.header("Authorization"));
    }
    // One key request for each user, each with that user's own token.
    EXPECT_EQ(bearers, (std::vector<std::string>{"Bearer tok-A1", "Bearer tok-B2"}));
    EXPECT_TRUE(std::regex_match(cloud.uploads().at(0).name,
                                 std::regex("u2002_track_01\\.07\\.01\\.04_[0-9]{14}_T2\\.zip\\.enc")));
}

// Storing driven by hand, without the thread.
class TrackingStore : public TrackingFiles {
protected:
    // Gets a key directly, without ever starting the tracking thread.
    void SetUp() override
    {
        TrackingFiles::SetUp();
        ASSERT_TRUE(tracking().get_new_encrypt_key());
    }

    // The names a batch stored at any moment of the next few seconds gets.
    std::vector<std::string> names_of_the_next_seconds(int count)
    {
        // For example, count 10 lists the names for now, now + 1 s, up to now + 9 s, each
        // formatted from local time by strftime.
        std::vector<std::string> names;
        const std::time_t now = std::time(nullptr);
        for (int i = 0; i < count; ++i) {
            const std::time_t when = now + i;
            std::tm local{};
            localtime_r(&when, &local);
            char text[32];
            std::strftime(text, sizeof text, "_%Y%m%d%H%M%S_", &local);
            names.push_back(std::string("u1001_track_01.07.01.04") + text + "T1.zip.enc");
        }
        return names;
    }
};

TEST_F(TrackingStore, ANameTakenThisSecondIsNeverOverwritten)
{
    // Ten seconds covers any second a slow test could reach while storing.
    const auto taken = names_of_the_next_seconds(10);
    ASSERT_TRUE(fs::create_directory(folder()));
    for (const auto& name : taken)
        zvf_test::write_file(folder() / name, "earlier batch");
    record(3);
    // Every candidate name is taken, so the store fails rather than overwrite one.
    EXPECT_FALSE(tracking().save_file(true, true, true));
    EXPECT_EQ(tracking().pending_events().size(), 3u) << "the batch waits";
    for (const auto& name : taken)
        EXPECT_EQ(zvf_test::read_file(folder() / name), "earlier batch");

    for (const auto& name : taken)
        fs::remove(folder() / name);
    // Events 3 and 4 join the three still pending, so the store holds 0 to 4.
    record(2, 3);
    ASSERT_TRUE(tracking().save_file(true, true, true));
    const auto names = stored();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(numbers(open_stored(zvf_test::read_file(folder() / names[0]), names[0])), range(0, 5));
    // The new file is queued at the end of the upload list.
    EXPECT_EQ(tracking().m_upload_files.back(), (folder() / names[0]).string());

    struct stat st {};
    ASSERT_EQ(::stat((folder() / names[0]).c_str(), &st), 0);
    // The file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TrackingStore, FolderIsMadeOwnerOnly)
{
    record(1);
    ASSERT_TRUE(tracking().save_file(true, true, true));
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    // The folder is accessible to its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrackingStore, OtherSettingsStoreTheSameLinesInTheirOwnForm)
{
    struct Case {
        bool encrypt;
        bool zip;
        const char* extension;
    };
    // The other three settings: encrypted only, zipped only, and plain JSON lines.
    const Case cases[] = {{true, false, ".enc"}, {false, true, ".zip"}, {false, false, ".json"}};
    int first = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        for (const auto& name : stored())
            fs::remove(folder() / name);
        // Each case gets fresh numbers (0, 2, 4…), so its file is told apart from the other cases'
        // files.
        record(2, first);
        ASSERT_TRUE(tracking().save_file(true, c.encrypt, c.zip));
        const auto names = stored();
        ASSERT_EQ(names.size(), 1u);
        const std::string& name = names[0];
        ASSERT_GT(name.size(), std::string(c.extension).size());
        EXPECT_EQ(name.substr(name.size() - std::string(c.extension).size()), c.extension);
        std::string bytes = zvf_test::read_file(folder() / name);
        if (c.encrypt)
            bytes = cloud.decrypt(bytes);
        if (c.zip) {
            const auto archive = TrackingCloud::open_archive(bytes);
            ASSERT_EQ(archive.entries.size(), 1u) << archive.error;
            bytes = archive.entries[0].text;
        }
        std::vector<json> events;
        for (const auto& line : TrackingCloud::lines(bytes))
            events.push_back(json::parse(line));
        EXPECT_EQ(numbers(events), range(first, 2));
        first += 2;
    }
}

TEST(TrackingZip, ArchivesOnFilesAndInMemoryAreOrdinaryZips)
{
    zvf_test::TempDir dir;
    const std::string path = (dir.path() / "a.zip").string();
    // A long run gives deflate something to shrink; the two bytes above 0x7f must survive
    // unchanged.
    const std::string text = std::string(5000, 'a') + "\n\xc3\xa9\n";

    ZVF::ZipArchive on_file;
    // The last argument chooses reading; false opens a new archive for writing.
    ASSERT_TRUE(ZVF::open_zip(&on_file, path.c_str(), false));
    ASSERT_TRUE(ZVF::add_zip_entry(&on_file, "one.json", text, std::time(nullptr)));
    ASSERT_TRUE(ZVF::close_zip(&on_file, false));
    const auto from_file = TrackingCloud::open_archive(zvf_test::read_file(path));
    ASSERT_TRUE(from_file.ok) << from_file.error;
    ASSERT_EQ(from_file.entries.size(), 1u);
    EXPECT_EQ(from_file.entries[0].name, "one.json");
    EXPECT_EQ(from_file.entries[0].text, text);

    ZVF::ZipArchive reader;
    // Opened for reading, the archive must also be closed as a reader.
    EXPECT_TRUE(ZVF::open_zip(&reader, path.c_str(), true));
    EXPECT_FALSE(ZVF::close_zip(&reader, false)) << "a reader is not ended as a writer";
    EXPECT_TRUE(ZVF::close_zip(&reader, true));

    ZVF::ZipArchive in_memory;
    ASSERT_TRUE(ZVF::open_zip_in_memory(&in_memory));
    // The bytes appear only after the archive is closed.
    EXPECT_TRUE(ZVF::zip_bytes(in_memory).empty()) << "nothing before it is finished";
    ASSERT_TRUE(ZVF::add_zip_entry(&in_memory, "two.json", text, std::time(nullptr)));
    ASSERT_TRUE(ZVF::close_zip(&in_memory, false));
    const auto from_memory = TrackingCloud::open_archive(ZVF::zip_bytes(in_memory));
    ASSERT_TRUE(from_memory.ok) << from_memory.error;
    EXPECT_EQ(from_memory.entries.at(0).text, text);

    // Failures: no archive, a file that cannot be created or read.
    EXPECT_FALSE(ZVF::open_zip(nullptr, path.c_str(), false));
    EXPECT_FALSE(ZVF::close_zip(nullptr, false));
    // In both modes, a path under a missing directory fails with FileOpenFailed, and the archive
    // will not close.
    for (bool read : {false, true}) {
        ZVF::ZipArchive missing;
        EXPECT_FALSE(ZVF::open_zip(&missing, (dir.path() / "no" / "b.zip").c_str(), read));
        EXPECT_EQ(missing.last_error, ZVF::ZipError::FileOpenFailed);
        EXPECT_FALSE(ZVF::close_zip(&missing, read));
    }
}

// A store cut short at each step by the death of the process leaves no
// clear text and nothing half-written that would be uploaded.
class TrackingCrash : public ::testing::TestWithParam<const char*> {};

TEST_P(TrackingCrash, LeavesNoClearTextAndNoPartialFile)
{
    zvf_test::TempDir config;
    const std::string step = GetParam();
    // The crash happens in a separate process, so this test process survives it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(ZVF_TRACKING_CRASH_CHILD, ZVF_TRACKING_CRASH_CHILD, config.str().c_str(), step.c_str(),
              static_cast<char*>(nullptr));
        // Reached only if exec fails; _exit skips the copied test state's exit handlers.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Any other status, such as 127 from a failed exec, means the child never reached its chosen
    // step.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "the child did not reach the step, status " << status;

    const fs::path folder = config.path() / "track";
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string bytes = zvf_test::read_file(entry.path());
        // A file beginning with "PK" would be a clear zip; "agent_ver" in a file would be a clear
        // event.
        EXPECT_NE(bytes.rfind("PK", 0), 0u) << entry.path() << " is a clear zip archive";
        EXPECT_EQ(bytes.find("agent_ver"), std::string::npos) << entry.path() << " holds clear events";
    }

    // What the next start would upload.
    ZVF::AccountManager next;
    next.set_config_dir(config.str());
    next.m_tracking->parse_tracking_folder();
    const auto& listed = next.m_tracking->m_upload_files;
    // After "named", the finished file is listed and holds all 100 events.
    if (step == "named") {
        ASSERT_EQ(listed.size(), 1u);
        const std::string zip = TrackingCloud::decrypt(zvf_test::read_file(listed[0]),
                                                       "0123456789abcdef0123456789abcdef", "fedcba9876543210");
        const auto archive = TrackingCloud::open_archive(zip);
        ASSERT_TRUE(archive.ok) << archive.error;
        EXPECT_EQ(TrackingCloud::lines(archive.entries.at(0).text).size(), 100u);
    } else {
        // The message is streamed only on failure, so front() is never called on an empty list.
        EXPECT_TRUE(listed.empty()) << listed.front();
        EXPECT_TRUE(fs::is_empty(folder)) << "the start removed what the crash left";
    }
}

// The steps at which the child is killed.
INSTANTIATE_TEST_SUITE_P(Steps, TrackingCrash, ::testing::Values("write", "fsync", "rename", "named"));
