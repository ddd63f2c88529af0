// The HTTP client against the local cloud server.

#include <array>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include "Base64.h"
#include "CloudServer.h"
#include "Eventually.h"
#include "Mosquitto.h"
#include "OpensslPeer.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "core/Helpers.h"
#include "core/Http.h"
#include "LogMask.h"
#include "listen_socket.h"

using ZVF::Http;
using zvf_test::CloudServer;
using zvf_test::Reply;

namespace {

// Every callback of one request, in the order they ran.
struct Events {
    // Callbacks and the global hook can run on a transfer's own thread, so every add takes the
    // lock before it touches list.
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(std::move(e));
    }
};

// Attaches complete and error callbacks that append one text per call, so a test can compare a
// request's whole sequence of outcomes at once. The callbacks capture events by reference, so
// events must outlive the transfer.
Http& record(Http& http, Events& events)
{
    return http
        .on_complete([&](std::string body, unsigned status) {
            events.add("complete(" + body + "," + std::to_string(status) + ")");
        })
        .on_error([&](std::string body, std::string error, unsigned status) {
            events.add("error(" + body + "," + error + "," + std::to_string(status) + ")");
        });
}

// Installs a process-wide error hook for the test's lifetime.
struct HookRecorder {
    explicit HookRecorder(Events& events)
    {
        // The hook is process-wide, and registering replaces any earlier one. The destructor
        // resets it to null so that later requests never write into an Events that is gone.
        Http::register_global_handler([&events](std::string body, std::string error, unsigned status) {
            events.add("hook(" + body + "," + error + "," + std::to_string(status) + ")");
        });
    }
    ~HookRecorder() { Http::register_global_handler(nullptr); }
};

// A descriptor of this process found in /proc/self/fd, with its
// close-on-exec flag as read when it was found.
struct OpenFile {
    int fd;
    bool close_on_exec;
};

// The descriptors of this process that name `path` at this instant.
std::vector<OpenFile> descriptors_of(const std::filesystem::path& path)
{
    std::vector<OpenFile> found;
    std::error_code ec;
    // The error_code overloads keep a descriptor that closes during the walk from throwing. A link
    // that can no longer be read sets ec, and its entry is skipped.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target != path)
            continue;
        // Each entry's name in /proc/self/fd is the descriptor number itself.
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        // F_GETFD fails if the descriptor closed between the listing and this query, and such a
        // descriptor is left out.
        if (flags >= 0)
            found.push_back({fd, (flags & FD_CLOEXEC) != 0});
    }
    return found;
}

// Reads VmHWM, the process's peak resident set in KiB, from /proc/self/status. It returns 0 if the
// line is absent.
long peak_rss_kib()
{
    for (const auto& line : zvf_test::read_lines("/proc/self/status")) {
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return 0;
}

} // namespace

TEST(Http, OutcomesAreSortedByStatus)
{
    CloudServer server;
    struct Case {
        int status;
        std::string body;
        std::vector<std::string> expected;
    };
    // A 2xx status calls only on_complete. A 4xx or 5xx status calls the global hook first, then
    // on_error, both with an empty error text. A 304 calls neither.
    const std::vector<Case> cases = {
        {200, "ok", {"complete(ok,200)"}},
        {204, "", {"complete(,204)"}},
        {404, "nf", {"hook(nf,,404)", "error(nf,,404)"}},
        {500, "boom", {"hook(boom,,500)", "error(boom,,500)"}},
        {304, "", {}},
    };
    for (const Case& c : cases) {
        server.reply("GET", "/status", Reply{c.status, c.body});
        // Each case gets its own Events and hook. The hook is unregistered when hook leaves scope
        // at the end of the iteration, so no case sees another's events.
        Events events;
        HookRecorder hook(events);
        Http http = Http::get(server.base_url() + "/status");
        record(http, events).perform_sync();
        EXPECT_EQ(events.list, c.expected) << "status " << c.status;
    }
}

TEST(Http, TransferFailureCarriesCurlCode)
{
    Events events;
    HookRecorder hook(events);
    // Nothing listens on a free port, so connecting fails. The error text is "curl:" plus
    // libcurl's message and " [Error N]", and the status argument carries the curl code (7)
    // instead of an HTTP status.
    Http http = Http::get("http://127.0.0.1:" + std::to_string(zvf_test::free_tcp_port()) + "/");
    record(http, events).perform_sync();
    // One entry only: a transfer failure reaches the request's on_error but not the global hook.
    ASSERT_EQ(events.list.size(), 1u);
    EXPECT_EQ(events.list[0].rfind("error(,curl:Couldn't connect to server:", 0), 0u) << events.list[0];
    EXPECT_NE(events.list[0].find(" [Error 7],7)"), std::string::npos) << events.list[0];
}

TEST(Http, SizeLimitAcceptsExactlyTheLimit)
{
    CloudServer server;
    const std::string body(1000, 'b');
    server.reply("GET", "/big", Reply{200, body});
    {
        Events events;
        Http http = Http::get(server.base_url() + "/big");
        // A body exactly as long as the limit (1000 of 1000 bytes) still completes normally.
        record(http, events).size_limit(1000).perform_sync();
        EXPECT_EQ(events.list, std::vector<std::string>{"complete(" + body + ",200)"});
    }
    {
        Events events;
        std::string error;
        // status starts at 99 so the check below proves that on_error passes 0 for a size-limit
        // failure rather than leaving it unset.
        unsigned status = 99;
        Http::get(server.base_url() + "/big")
            .size_limit(999)
            .on_error([&](std::string, std::string e, unsigned s) {
                error = e;
                status = s;
            })
            .perform_sync();
        EXPECT_EQ(error, "HTTP body data size exceeded limit (999 bytes)");
        EXPECT_EQ(status, 0u);
    }
}

TEST(Http, SendsUserAgentAndExtraHeadersFirstAndTracesWithoutSecrets)
{
    CloudServer server;
    server.reply("GET", "/h", Reply{200, "{}"});
    zvf_test::TempDir dir;
    const auto trace = dir.path() / "trace.log";
    // Tracing is process-wide and is switched off again at the end of the test. The trace file is
    // checked for its content and for owner-only read and write permissions.
    ASSERT_TRUE(Http::enable_log(trace.string()));
    // Extra headers are process-wide, so they are cleared right after this request, before any
    // other test sends one. They are given here as Zeta then Alpha.
    Http::set_extra_headers({{"X-Zeta", "z"}, {"X-Alpha", "a"}});
    Http::get(server.base_url() + "/h").header("Authorization", "Bearer SECRET-TOKEN").header("X-Own", "o").perform_sync();
    Http::set_extra_headers({});
    Http::disable_log();

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("User-Agent"), "zelvo_network_agent/01.07.01.04");
    EXPECT_EQ(requests[0].header("X-Alpha"), "a");
    EXPECT_EQ(requests[0].header("X-Zeta"), "z");

    // The trace shows the header block as sent.
    const std::string text = zvf_test::read_file(trace);
    const size_t alpha = text.find("X-Alpha: a");
    const size_t zeta = text.find("X-Zeta: z");
    const size_t own = text.find("X-Own: o");
    ASSERT_NE(alpha, std::string::npos) << text;
    // Alpha comes before Zeta and both before the request's own X-Own, so the extra headers go out
    // sorted by name and ahead of per-request headers.
    EXPECT_LT(alpha, zeta);
    EXPECT_LT(zeta, own);
    EXPECT_NE(text.find("=> Send header"), std::string::npos);
    // The bearer token must not appear anywhere in the trace, while the header line itself is kept
    // with its value masked.
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(trace).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Http, PostStaysPostAcrossRedirect)
{
    CloudServer server;
    // A 302 answer to a POST is followed with the same method and body, as the second recorded
    // request shows.
    server.reply("POST", "/old", Reply{302, "", "text/plain", {{"Location", "/new"}}});
    server.reply("POST", "/new", Reply{200, "moved"});
    Events events;
    Http http = Http::post(server.base_url() + "/old");
    record(http, events).set_post_body(std::string(R"({"a":1})")).perform_sync();
    EXPECT_EQ(events.list, std::vector<std::string>{"complete(moved,200)"});
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].path, "/new");
    EXPECT_EQ(requests[1].body, R"({"a":1})");
}

TEST(Http, RedirectsFollowedByHandStayWithinTheOrigin)
{
    CloudServer origin;
    CloudServer other;
    // Here a 307 to another path of the same origin is followed once. The /away request answers
    // with a 307 to the other server, which is not followed.
    origin.reply("POST", "/old", Reply{307, "", "text/plain", {{"Location", "/new"}}});
    origin.reply("POST", "/new", Reply{200, "moved"});
    origin.reply("POST", "/away", Reply{307, "", "text/plain", {{"Location", other.base_url() + "/x"}}});
    Events events;
    Http within = Http::post(origin.base_url() + "/old");
    record(within, events).set_post_body(std::string("{}")).redirects_within_origin().perform_sync();
    Http away = Http::post(origin.base_url() + "/away");
    record(away, events).set_post_body(std::string("{}")).redirects_within_origin().perform_sync();
    // Only one entry appears: the /away request ends on its 3xx and, as with 304, calls neither
    // callback.
    EXPECT_EQ(events.list, (std::vector<std::string>{"complete(moved,200)"}));
    EXPECT_EQ(origin.count("POST", "/new"), 1u);
    EXPECT_TRUE(other.requests().empty());
}

TEST(Http, AuthorizationIsNotForwardedToAnotherServer)
{
    CloudServer origin;
    CloudServer other;
    other.reply("GET", "/landing", Reply{200, "here"});
    origin.reply("GET", "/go", Reply{302, "", "text/plain", {{"Location", other.base_url() + "/landing"}}});
    // The Authorization header set on the request goes to the first server. It is dropped when the
    // redirect leads to a different server.
    Http::get(origin.base_url() + "/go").header("Authorization", "Bearer T").perform_sync();
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
    EXPECT_EQ(origin.requests()[0].header("Authorization"), "Bearer T");
}

TEST(Http, CancelFromProgressEndsTheTransfer)
{
    CloudServer server;
    // The 200-byte body is sent slowly, 20 ms apart, so progress calls arrive while the download
    // is still under way.
    Reply slow{200, std::string(200, 's')};
    slow.fault = Reply::Fault::SlowBody;
    slow.delay = std::chrono::milliseconds(20);
    server.reply("GET", "/slow", slow);

    Events events;
    std::vector<std::pair<Http::Progress, bool>> progress;
    Http http = Http::get(server.base_url() + "/slow");
    record(http, events)
        .on_progress([&](Http::Progress p, bool& cancel) {
            // The cancel flag is recorded as it is passed in, before this call may set it.
            progress.emplace_back(p, cancel);
            if (p.dlnow > 0)
                cancel = true;
        })
        .perform_sync();
    EXPECT_TRUE(events.list.empty());
    ASSERT_FALSE(progress.empty());
    const auto& last = progress.back();
    // After a cancel, the final progress call arrives with cancel already true and all four
    // counters zero. Other tests use this same call to detect a cancel. Neither complete nor error
    // runs.
    EXPECT_TRUE(last.second);
    EXPECT_EQ(last.first.dltotal + last.first.dlnow + last.first.ultotal + last.first.ulnow, 0u);
}

TEST(Http, PerformReturnsAtOnceAndCallsBackOnItsOwnThread)
{
    CloudServer server;
    Reply late{200, "late"};
    late.fault = Reply::Fault::Stall;
    // The server holds the reply for 200 ms, long enough for the checks below to see that perform
    // has already returned.
    late.delay = std::chrono::milliseconds(200);
    server.reply("GET", "/late", late);

    std::promise<std::thread::id> called;
    auto future = called.get_future();
    Http http = Http::get(server.base_url() + "/late");
    http.on_complete([&](std::string, unsigned) { called.set_value(std::this_thread::get_id()); });
    // The Http object stays in scope here, but perform's result is not kept. The callback still
    // fires from the request's own thread.
    http.perform(); // the returned reference is dropped at once
    // A zero wait shows no completion yet. The 10 s wait must then succeed, and the thread id must
    // differ from this one.
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(Http, TearDownCancelsRequestsRunningOnTheirOwnThreads)
{
    CloudServer server;
    Reply stall{200, "never"};
    stall.fault = Reply::Fault::Stall;
    server.reply("GET", "/stall", stall);

    std::atomic<int> completed{0};
    std::atomic<int> cancelled{0};
    for (int i = 0; i < 3; ++i) {
        Http::get(server.base_url() + "/stall")
            .on_complete([&](std::string, unsigned) { ++completed; })
            .on_progress([&](Http::Progress, bool& cancel) {
                if (cancel)
                    ++cancelled;
            })
            .perform();
    }
    // Wait until all three have reached the server.
    for (int i = 0; i < 200 && server.count("GET", "/stall") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // cancel_all_async returns true when every running request ended within the limit. Each
    // request gets its final progress call with cancel set, and none completes.
    EXPECT_TRUE(Http::cancel_all_async(std::chrono::seconds(10)));
    EXPECT_EQ(cancelled.load(), 3);
    EXPECT_EQ(completed.load(), 0);
    server.stop();
}

TEST(Http, PutStreamsALargeFileWithoutLoadingIt)
{
    CloudServer server;
    server.object_storage("/bucket/job.3mf");
    zvf_test::TempDir dir;
    const auto file = dir.path() / "job.3mf";
    {
        // One 1 MiB block, written 64 times, gives a 64 MiB file. i * 7 is truncated to char, so
        // the bytes vary.
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7);
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 64; ++i)
            out << block;
    }
    std::string expected;
    ASSERT_TRUE(zvf_calc_md5(file.string(), expected));
    // The object store returns the body's MD5 as lowercase hex in the ETag, so the local uppercase
    // digest is lowercased to match.
    std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
    const long before = peak_rss_kib();
    std::string etag;
    unsigned status = 0;
    Http::put2(server.base_url() + "/bucket/job.3mf")
        .set_put_body(file.string())
        .on_header_callback([&](std::string headers) {
            // The ETag value starts 7 characters after the match, past `ETag: "`, and is 32 hex
            // digits long.
            const size_t at = headers.find("ETag: \"");
            if (at != std::string::npos)
                etag = headers.substr(at + 7, 32);
        })
        .on_complete([&](std::string, unsigned s) { status = s; })
        .perform_sync();
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(etag, expected);
    ASSERT_EQ(server.requests().size(), 1u);
    // 64u << 20 = 67108864 bytes: the whole file arrived.
    EXPECT_EQ(server.requests()[0].body_size, 64u << 20);
    // Reading the 64 MiB file into memory would raise the peak by as much.
    EXPECT_LT(peak_rss_kib() - before, 32 * 1024);
}

TEST(Http, HttpsVerifiesThePeerAndSpeaksOnlyHttp)
{
    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    CloudServer server(certs);
    server.reply("GET", "/secure", Reply{200, "tls"});
    server.reply("GET", "/to-file", Reply{302, "", "text/plain", {{"Location", "file:///etc/hostname"}}});

    Events refused;
    Http plain = Http::get(server.base_url() + "/secure");
    // Without ca_file the test authority is not trusted, so the handshake fails with curl code 60.
    record(plain, refused).perform_sync();
    ASSERT_EQ(refused.list.size(), 1u);
    EXPECT_NE(refused.list[0].find("[Error 60],60)"), std::string::npos) << refused.list[0];

    Events accepted;
    Http trusted = Http::get(server.base_url() + "/secure");
    // With the test CA given, the same URL completes.
    record(trusted, accepted).ca_file(certs.ca_cert.string()).perform_sync();
    EXPECT_EQ(accepted.list, std::vector<std::string>{"complete(tls,200)"});

    Events redirected;
    Http to_file = Http::get(server.base_url() + "/to-file");
    record(to_file, redirected).ca_file(certs.ca_cert.string()).perform_sync();
    ASSERT_EQ(redirected.list.size(), 1u);
    EXPECT_NE(redirected.list[0].find("[Error 1],1)"), std::string::npos) << redirected.list[0];

    Events ftp;
    Http ftp_url = Http::get("ftp://127.0.0.1/file");
    record(ftp_url, ftp).perform_sync();
    ASSERT_EQ(ftp.list.size(), 1u);
    EXPECT_NE(ftp.list[0].find("[Error 1],1)"), std::string::npos) << ftp.list[0];
}

// A host's thread may keep SIGPIPE at its default, which would end the
// process: libcurl's own writes never raise it (it sends with
// MSG_NOSIGNAL, also under TLS), so requests need no guard of ours. The
// peer takes part of an upload and is gone, with the rest unread. No code
// of ours keeps the signal off here: this guards libcurl's MSG_NOSIGNAL,
// and fails with a libcurl that writes without it.
TEST(Http, AnUploadToAPeerThatGoesRaisesNoSigpipe)
{
    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    const auto file = dir.path() / "job.3mf";
    // 32 MiB is far more than the peer reads before it dies, so the upload is still writing when
    // the connection goes.
    std::ofstream(file, std::ios::binary) << std::string(32 << 20, 'j');

    struct sigaction at_default {};
    at_default.sa_handler = SIG_DFL;
    struct sigaction before {};
    // SIGPIPE is set to its default action, so a raised signal would end the test process. The
    // previous action is saved and restored at the end.
    ASSERT_EQ(sigaction(SIGPIPE, &at_default, &before), 0);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t mask_before;
    // Unblocks SIGPIPE on this thread so it can be delivered here. The old mask is saved and put
    // back after the rounds.
    pthread_sigmask(SIG_UNBLOCK, &pipe, &mask_before);

    // Three rounds, since the moment the peer dies varies against the upload's progress.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        zvf_test::OpensslPeer peer = zvf_test::OpensslPeer::server(dir.path(), certs.server_cert, certs.server_key);
        std::thread gone([&peer] {
            // The peer reads 1 MiB, waiting up to 20 s for it, then is killed with the rest of the
            // upload unread.
            peer.receive(size_t(1) << 20, std::chrono::seconds(20));
            peer.kill();
        });
        Events events;
        Http upload = Http::put2("https://localhost:" + std::to_string(peer.port()) + "/bucket/job.3mf");
        // timeout_max(30) bounds each round even if the peer's death is not noticed at once.
        record(upload, events).set_put_body(file.string()).ca_file(certs.ca_cert.string()).timeout_max(30);
        upload.perform_sync();
        gone.join();
        // Reaching this check at all shows that no SIGPIPE ended the process. The upload must end
        // with exactly one error.
        ASSERT_EQ(events.list.size(), 1u);
        EXPECT_EQ(events.list[0].rfind("error(", 0), 0u) << events.list[0];
    }

    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGPIPE, &before, nullptr);
}

TEST(Http, UrlHelpers)
{
    // Space, '/', '?', '=', '&' and '#' become uppercase percent escapes, while '~', '-', '.' and
    // '_' stay as they are.
    EXPECT_EQ(Http::url_encode("a b/c?d=e&f#g~-._"), "a%20b%2Fc%3Fd%3De%26f%23g~-._");
    EXPECT_EQ(Http::url_decode("a%20b%2Fc"), "a b/c");
    // A name is found only between a '/' and a following '?'. With no query, or with no slash
    // before it, the result is empty.
    const std::vector<std::pair<std::string, std::string>> names = {
        {"https://h/bucket/plate_1.3mf?sig=x", "plate_1.3mf"},
        {"https://h/bucket/plate_1.3mf", ""},
        {"?a=b", ""},
        {"nofile?x", ""},
    };
    for (const auto& [url, name] : names)
        EXPECT_EQ(Http::get_filename_from_url(url), name) << url;
}

TEST(Http, CheckFileSizeStopsBelowOneGibibyte)
{
    zvf_test::TempDir dir;
    // ftruncate makes sparse files of the given size, so gibibyte-sized cases take almost no disk
    // space. The file is created with mode 0600.
    const auto make_sparse = [&](const char* name, off_t size) {
        const auto path = dir.path() / name;
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path.string();
    };
    size_t size = 0;
    // 1073741823 = 2^30 − 1 passes and stores the size. Exactly 2^30 fails, and a missing file
    // throws rather than returning false.
    EXPECT_TRUE(Http::check_file_size(make_sparse("below", 1073741823), size));
    EXPECT_EQ(size, 1073741823u);
    EXPECT_FALSE(Http::check_file_size(make_sparse("exact", 1073741824), size));
    EXPECT_ANY_THROW(Http::check_file_size((dir.path() / "missing").string(), size));
}

TEST(Http, UploadModeWithoutABodySendsAnEmptyOne)
{
    // Upload mode with no stream of its own: no factory setter, and a body
    // file that is missing. Either sends an empty body to a server waiting
    // for one.
    CloudServer server;
    server.object_storage("/bucket/empty");
    // The empty string means no body source is set at all. The other case sets a path that does
    // not exist.
    for (const std::string& missing : {std::string(), std::string("/no/such/file")}) {
        server.clear_requests();
        Events events;
        Http http = Http::put(server.base_url() + "/bucket/empty");
        if (!missing.empty())
            http.set_put_body(missing);
        record(http, events).perform_sync();
        // Both cases complete with 200, and the server sees a PUT with a body of zero bytes.
        EXPECT_EQ(events.list, std::vector<std::string>{"complete(,200)"}) << missing;
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].method, "PUT");
        EXPECT_EQ(server.requests()[0].body_size, 0u);
    }
}

TEST(Http, HeaderThatWouldSplitIntoTwoLinesIsNotSent)
{
    CloudServer server;
    server.reply("GET", "/h", Reply{200, "ok"});
    // A header whose value or name contains CR or LF is dropped whole, while a clean header in the
    // same request is sent. Neither X-Bad nor the line it carries reaches the server.
    Http::get(server.base_url() + "/h")
        .header("X-Good", "1")
        .header("X-Bad", "a\r\nX-Injected: 1")
        .header("X-Bad\nX-Injected", "2")
        .perform_sync();
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("X-Good"), "1");
    EXPECT_FALSE(server.requests()[0].has_header("X-Injected"));
    EXPECT_FALSE(server.requests()[0].has_header("X-Bad"));
}

TEST(Http, ALoginInAnyFormLibcurlReadsIsHeldAsSentWhileTheRequestRuns)
{
    CloudServer server;
    server.reply("GET", "/x", Reply{200, "{}"});
    const std::string host = server.base_url().substr(std::string("http://").size());
    struct Form {
        std::string url;
        // The login libcurl sends, and the password as the URL writes it.
        std::string user;
        std::string password;
        std::string written;
    };
    // The forms are three slashes, one slash, a backslash before '@', a backslash inside the user
    // name, and a percent-encoded password. Each form also lists the login the server receives,
    // decoded where the URL encodes it.
    const std::vector<Form> forms = {
        {"http:///user:Pw-3-slashes@" + host + "/x", "user", "Pw-3-slashes", "Pw-3-slashes"},
        {"http:/user:Pw-1-slash@" + host + "/x", "user", "Pw-1-slash", "Pw-1-slash"},
        {"http://user:Pw-bsl-at\\@" + host + "/x", "user", "Pw-bsl-at\\", "Pw-bsl-at\\"},
        {"http://other\\user:Pw-bsl-user@" + host + "/x", "other\\user", "Pw-bsl-user", "Pw-bsl-user"},
        {"http:///user:Pw%2Fenc-3s@" + host + "/x", "user", "Pw/enc-3s", "Pw%2Fenc-3s"},
    };
    zvf_test::TempDir dir;
    const auto trace = dir.path() / "trace.log";
    ASSERT_TRUE(Http::enable_log(trace.string()));
    for (const Form& form : forms) {
        SCOPED_TRACE(form.url);
        server.clear_requests();
        // While the request runs, a memory emptied of all else still masks
        // what it sends, decoded and as written.
        std::vector<std::string> shown;
        Http::get(form.url)
            .on_complete([&](std::string, unsigned) {
                // This runs while the request is still in progress. Clearing logmask's memory here
                // shows that the running request keeps its own login masked, both decoded and as
                // the URL writes it.
                logmask::forget_remembered();
                for (const std::string& value : {form.password, form.written})
                    shown.push_back(logmask::mask_line("quote " + value + " end"));
            })
            .perform_sync();
        EXPECT_EQ(shown, std::vector<std::string>(2, "quote <redacted> end"));
        ASSERT_EQ(server.requests().size(), 1u);
        // The server receives Basic credentials with the decoded password, so for example
        // Pw%2Fenc-3s is sent as Pw/enc-3s.
        EXPECT_EQ(server.requests()[0].header("Authorization"),
                  "Basic " + zvf_test::base64(form.user + ":" + form.password));
        // Let go, it stays remembered.
        EXPECT_EQ(logmask::mask_line("quote " + form.password + " end"), "quote <redacted> end");
    }
    Http::disable_log();
    const std::string text = zvf_test::read_file(trace);
    EXPECT_NE(text.find("=> Send header"), std::string::npos);
    // No password appears in the trace in decoded form, for any of the forms.
    for (const Form& form : forms)
        EXPECT_EQ(text.find(form.password), std::string::npos) << form.password << " in " << text;
}

namespace {

// Takes one request at a time, reads its head and its Content-Length body,
// and answers 200 with an empty body: a peer for every kind of upload body.
class BodySink {
public:
    BodySink()
    {
        std::string error;
        // Port 0 lets the system choose the port, which listen_tcp writes into m_port. The backlog
        // is 8.
        m_listening = zvf_tools::listen_tcp("127.0.0.1", 0, 8, m_port, error);
        if (m_listening < 0)
            throw std::runtime_error("cannot listen: " + error);
        m_thread = std::thread([this] { serve(); });
    }
    ~BodySink()
    {
        // serve checks m_stop at least every 20 ms, so the join returns soon unless a request is
        // still being read.
        m_stop = true;
        m_thread.join();
        ::close(m_listening);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
    // The body sizes of the requests read so far.
    std::vector<size_t> bodies() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bodies;
    }

private:
    void serve()
    {
        // Clients are served one at a time, in order. Each connection carries a single request and
        // is then closed.
        while (!m_stop) {
            pollfd listening{m_listening, POLLIN, 0};
            if (::poll(&listening, 1, 20) <= 0)
                continue;
            const int client = ::accept4(m_listening, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            serve_one(client);
            ::close(client);
        }
    }

    void serve_one(int client)
    {
        std::string text;
        char buffer[65536];
        size_t head_end = std::string::npos;
        // Reads until the blank line that ends the head. Part of the body may arrive in the same
        // reads.
        while (head_end == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            text.append(buffer, static_cast<size_t>(n));
            head_end = text.find("\r\n\r\n");
        }
        std::string head = text.substr(0, head_end);
        // The head is lowercased so that Content-Length matches in any letter case. The search for
        // a preceding CRLF keeps it from matching inside the request line.
        std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
        const size_t length_at = head.find("\r\ncontent-length:");
        // Without Content-Length the body is taken as empty, and nothing more is read for it.
        const size_t length =
            length_at == std::string::npos ? 0 : std::stoul(head.substr(length_at + std::strlen("\r\ncontent-length:")));
        if (head.find("100-continue") != std::string::npos)
            ::send(client, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
        // Body bytes already read along with the head, after the 4-byte blank line.
        size_t body = text.size() - head_end - 4;
        while (body < length) {
            const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return;
            body += static_cast<size_t>(n);
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Records the bytes actually received, which can exceed Content-Length if more arrived
            // in the last read.
            m_bodies.push_back(body);
        }
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    int m_listening = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<size_t> m_bodies;
    std::thread m_thread;
};

} // namespace

// Every way a request reads a file to upload holds it close-on-exec from
// its first instant: a child that the host starts meanwhile without closing
// descriptors inherits no copy. Read while the transfer runs.
TEST(Http, FilesToUploadAreOpenedCloseOnExec)
{
    BodySink sink;
    zvf_test::TempDir dir;
    // Descriptor links in /proc/self/fd name resolved paths, so the file's path is made canonical
    // for descriptors_of to match it.
    const auto file = std::filesystem::canonical(dir.path()) / "job.3mf";
    std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'j');

    struct Case {
        const char* name;
        bool put;
        std::function<void(Http&)> body;
    };
    // The three ways a request reads a file to upload: a PUT body, a classic form part, and a MIME
    // part.
    const std::vector<Case> cases = {
        {"PUT body", true, [&](Http& http) { http.set_put_body(file.string()); }},
        {"form file", false, [&](Http& http) { http.form_add_file("file", file.string()); }},
        {"MIME file", false, [&](Http& http) { http.mime_form_add_file("job.3mf", file.string()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t seen = 0;
        std::vector<int> inherited;
        Events events;
        Http http = c.put ? Http::put2(sink.url("/put")) : Http::post(sink.url("/form"));
        c.body(http);
        record(http, events)
            .on_progress([&](Http::Progress, bool&) {
                // Checked on every progress call, that is, repeatedly while the file is open for
                // the transfer.
                for (const OpenFile& open : descriptors_of(file)) {
                    ++seen;
                    if (!open.close_on_exec)
                        inherited.push_back(open.fd);
                }
            })
            .perform_sync();
        EXPECT_EQ(events.list, std::vector<std::string>{"complete(,200)"});
        // A count above zero proves that at least one check ran while the file was open.
        EXPECT_GT(seen, 0u);
        // gtest evaluates the streamed message only when the expectation fails, so front() is
        // never called on an empty vector.
        EXPECT_TRUE(inherited.empty()) << "descriptor " << inherited.front() << " without close-on-exec";
    }
    const std::vector<size_t> bodies = sink.bodies();
    ASSERT_EQ(bodies.size(), cases.size());
    // Form bodies add multipart framing around the file, so each body is at least the file's 1
    // MiB.
    for (const size_t body : bodies)
        EXPECT_GE(body, 1u << 20);
}

// A request on the caller's thread that fails in TLS leaves no error in
// that thread's OpenSSL queue, where a host's own TLS code would find it.
TEST(Http, ATlsFailureOnTheCallersThreadLeavesItsOpensslQueueEmpty)
{
    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    zvf_test::TempDir other_dir;
    // A second authority that did not sign the server's certificate.
    const auto stranger = zvf_test::TestCerts::make(other_dir.path());
    CloudServer tls(certs);
    CloudServer plain;
    tls.reply("GET", "/x", Reply{200, "x"});
    plain.reply("GET", "/x", Reply{200, "x"});
    struct Case {
        const char* name;
        std::string url;
        std::string ca;
    };
    const std::vector<Case> cases = {
        {"certificate of another authority", tls.base_url() + "/x", stranger.ca_cert.string()},
        {"TLS to a plain server", "https://localhost:" + plain.base_url().substr(plain.base_url().rfind(':') + 1) + "/x",
         certs.ca_cert.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties this thread's OpenSSL error queue first, so anything found afterwards comes from
        // the request.
        ERR_clear_error();
        Events events;
        {
            // The Http object is destroyed before the queue is checked, so any cleanup it runs on
            // this thread is covered too.
            Http http = Http::get(c.url);
            record(http, events).ca_file(c.ca).perform_sync();
        }
        ASSERT_EQ(events.list.size(), 1u);
        EXPECT_EQ(events.list[0].rfind("error(", 0), 0u) << events.list[0];
        // Zero means this thread's queue is empty.
        EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_error_string(ERR_peek_error(), nullptr);
    }
}

namespace {

// A name with two addresses, each with a listener of the test's on the same
// port: 127.0.0.1 drops every connection attempt (its listener's accept
// queue is full), ::1 takes connections and reads requests without ever
// answering. libcurl tries the two families side by side, and gives the
// IPv4 attempt up once ::1 has answered. The name lives in a hosts file
// that only threads started by run_inside() see (a mount namespace of
// their own), beside an address order that keeps IPv4 first, as the hosts
// file lists it.
class TwoAddressName {
public:
    static constexpr const char* kName = "two-addresses.test";

    static bool ipv6_loopback()
    {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_loopback;
        // Binds to ::1 on port 0 only to learn whether the IPv6 loopback exists. The socket is
        // closed at once.
        const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&six), sizeof(six)) == 0;
        if (fd >= 0)
            ::close(fd);
        return bound;
    }

    TwoAddressName()
    {
        // Each failed try closes all three sockets and leaves m_answering at −1, so the loop tries
        // a new port, up to 20 times.
        for (int attempt = 0; attempt < 20 && m_answering < 0; ++attempt)
            listen_on_both();
        if (m_answering < 0)
            throw std::runtime_error("no port free on both addresses");
        m_answerer = std::thread([this] { answer(); });
        // The hosts file lists the IPv4 address first. In gai.conf, IPv4-mapped addresses get
        // precedence 100 against 50 for ::1, so lookups also return IPv4 first.
        zvf_test::write_file(m_dir.path() / "hosts",
                             "127.0.0.1 localhost\n127.0.0.1 " + std::string(kName) + "\n::1 " + kName + "\n");
        // glibc's default order puts ::1 before any IPv4 address.
        zvf_test::write_file(m_dir.path() / "gai.conf", "precedence ::ffff:0:0/96 100\nprecedence ::1/128 50\n"
                                                        "precedence ::/0 40\nprecedence 2002::/16 30\n"
                                                        "precedence ::/96 20\n");
    }

    ~TwoAddressName()
    {
        m_stop = true;
        m_answerer.join();
        for (int fd : {m_dropping, m_filler, m_answering})
            ::close(fd);
    }

    std::string url() const { return "http://" + std::string(kName) + ":" + std::to_string(m_port) + "/wait"; }
    size_t connections() const { return m_connections; }
    size_t requests() const { return m_requests; }

    // Runs fn on a thread that sees the name; the threads it starts see it too.
    void run_inside(const std::function<void()>& fn)
    {
        std::string error;
        std::thread inside([&] {
            // unshare(CLONE_NEWNS) gives this thread its own mount namespace. Marking /
            // recursively private keeps the bind mounts below from reaching the rest of the
            // system.
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                error = std::string("no mount namespace of its own (root needed): ") + std::strerror(errno);
                return;
            }
            for (const char* name : {"hosts", "gai.conf"}) {
                const std::string target = std::string("/etc/") + name;
                // Bind-mounts the test files over /etc/hosts and /etc/gai.conf, inside this
                // namespace only.
                if (::mount((m_dir.path() / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                    error = "cannot mount over " + target + ": " + std::strerror(errno);
                    return;
                }
            }
            fn();
        });
        // The ASSERT runs after the join, on the caller's thread, where a failure can end the
        // test.
        inside.join();
        ASSERT_EQ(error, "");
    }

private:
    void listen_on_both()
    {
        m_dropping = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in first{};
        first.sin_family = AF_INET;
        first.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(first);
        // A backlog of 0 holds one connection; the filler takes it, and
        // every later SYN is dropped.
        if (::bind(m_dropping, reinterpret_cast<sockaddr*>(&first), sizeof(first)) != 0 ||
            ::listen(m_dropping, 0) != 0 ||
            ::getsockname(m_dropping, reinterpret_cast<sockaddr*>(&first), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        // The port comes from getsockname after binding to port 0. The ::1 listener must then take
        // the same port.
        m_port = ntohs(first.sin_port);
        m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // This connection takes the one slot that a backlog of 0 holds. It is never accepted, so
        // later IPv4 connection attempts get no answer.
        if (::connect(m_filler, reinterpret_cast<sockaddr*>(&first), sizeof(first)) != 0)
            throw std::runtime_error("cannot fill the accept queue");

        m_answering = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        six.sin6_addr = in6addr_loopback;
        six.sin6_port = htons(static_cast<uint16_t>(m_port));
        // The port may be taken on ::1: then another.
        if (::bind(m_answering, reinterpret_cast<sockaddr*>(&six), sizeof(six)) == 0 &&
            ::listen(m_answering, 16) == 0)
            return;
        // Any of the three may already be open. All are closed and set to −1, so the constructor's
        // loop sees failure and the destructor never closes a stale number.
        for (int* fd : {&m_dropping, &m_filler, &m_answering}) {
            if (*fd >= 0)
                ::close(*fd);
            *fd = -1;
        }
    }

    void answer()
    {
        // Entry 0 is the listener. Each later entry is a client, with received kept index for
        // index beside fds.
        std::vector<pollfd> fds{{m_answering, POLLIN, 0}};
        // What each connection sent, and whether it made a whole request.
        std::vector<std::pair<std::string, bool>> received(1);
        while (!m_stop) {
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                // Moved above the numbers that the program's own sockets
                // take, so that those alone may take the given-up attempt's.
                const int accepted = ::accept4(m_answering, nullptr, nullptr, SOCK_CLOEXEC);
                const int client = accepted < 0 ? -1 : ::fcntl(accepted, F_DUPFD_CLOEXEC, 512);
                // The original is closed right away so that its low number is free again.
                if (accepted >= 0)
                    ::close(accepted);
                if (client >= 0) {
                    ++m_connections;
                    fds.push_back({client, POLLIN, 0});
                    received.emplace_back();
                }
            }
            // Walks backwards so that erasing an entry does not shift any entry not yet visited.
            for (size_t i = fds.size() - 1; i > 0; --i) {
                if (fds[i].revents == 0)
                    continue;
                char buffer[4096];
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
                if (n > 0) {
                    auto& [text, whole] = received[i];
                    text.append(buffer, static_cast<size_t>(n));
                    // A connection counts as one request once, when its head's blank line first
                    // arrives.
                    if (!whole && text.find("\r\n\r\n") != std::string::npos) {
                        whole = true;
                        ++m_requests;
                    }
                    continue;
                }
                ::close(fds[i].fd);
                fds.erase(fds.begin() + static_cast<long>(i));
                received.erase(received.begin() + static_cast<long>(i));
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
            ::close(fds[i].fd);
    }

    zvf_test::TempDir m_dir;
    int m_dropping = -1;
    int m_filler = -1;
    int m_answering = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_connections{0};
    std::atomic<size_t> m_requests{0};
    std::thread m_answerer;
};

// libcurl's own sockets for one connect to the name, through open- and
// close-socket functions that only record.
struct AttemptLog {
    std::vector<curl_socket_t> opened;
    std::vector<curl_socket_t> closed;

    static curl_socket_t open(void* log, curlsocktype, curl_sockaddr* address)
    {
        // Opens the socket that libcurl asks for, close-on-exec, and records its number in opening
        // order.
        const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        static_cast<AttemptLog*>(log)->opened.push_back(fd);
        return fd;
    }
    static int close(void* log, curl_socket_t fd)
    {
        // Records each close that libcurl routes through this function before closing.
        static_cast<AttemptLog*>(log)->closed.push_back(fd);
        return ::close(fd);
    }
};

} // namespace

// libcurl 7.88 closes the connection attempt that lost to the other address
// family without the close-socket function, and the number is then free for
// any socket of the process. A cancel (as every destroy and the process's
// end make) reaches the request's own sockets alone, never one that took
// such a number.
TEST(Http, ACancelShutsDownNoSocketButTheRequestsOwn)
{
    // With IPv4 alone, libcurl gives an attempt up only past its share of
    // the connect time, and closes it through the close-socket function.
    if (!TwoAddressName::ipv6_loopback())
        GTEST_SKIP() << "no ::1 to listen on";
    TwoAddressName world;
    // The precondition, with libcurl alone: two attempts, the first given up
    // without the close-socket function.
    AttemptLog attempts;
    world.run_inside([&] {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, world.url().c_str());
        // CONNECT_ONLY stops once connected and sends no request. The answering listener therefore
        // counts one connection and no request.
        curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, AttemptLog::open);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &attempts);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, AttemptLog::close);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &attempts);
        EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
        curl_easy_cleanup(curl);
    });
    ASSERT_EQ(attempts.opened.size(), 2u);
    // Two sockets were opened, IPv4 first. Only the second, the connection that won, passed
    // through the close function, at cleanup. The given-up first attempt was closed without it.
    ASSERT_EQ(attempts.closed, std::vector<curl_socket_t>{attempts.opened[1]});
    // The answerer has accepted exactly the one connection from the run above.
    ASSERT_TRUE(zvf_test::eventually([&] { return world.connections() == 1; }));

    std::atomic<bool> cancelled{false};
    std::atomic<bool> ended{false};
    world.run_inside([&] {
        // A real request, run without waiting. Its thread is started inside the namespace, so it
        // resolves the name the same way.
        Http::get(world.url())
            .on_complete([&](std::string, unsigned) { ended = true; })
            .on_error([&](std::string, std::string, unsigned) { ended = true; })
            .on_progress([&](Http::Progress, bool& cancel) {
                if (cancel)
                    cancelled = true;
            })
            .perform();
    });
    ASSERT_TRUE(zvf_test::eventually([&] { return world.requests() == 1; }));
    // The request reached ::1 on a second connection. Its given-up IPv4 attempt has been closed,
    // and that attempt's number is free again.
    EXPECT_EQ(world.connections(), 2u);

    // The program's own sockets, opened once the given-up attempt's number
    // is free again: one of them takes it.
    std::vector<std::array<int, 2>> own(32);
    for (auto& pair : own)
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()), 0);
    // The cancel must reach only the request's own socket. A cancelled request calls neither
    // complete nor error.
    EXPECT_TRUE(Http::cancel_all_async(std::chrono::seconds(10)));
    EXPECT_TRUE(cancelled);
    EXPECT_FALSE(ended);

    size_t shut_down = 0;
    for (const auto& pair : own) {
        for (int side = 0; side < 2; ++side) {
            char byte = 'x';
            // One byte is sent each way and read back. A socket that was shut down fails the send
            // or the receive.
            const bool through = ::send(pair[side], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 &&
                                 ::recv(pair[1 - side], &byte, 1, MSG_DONTWAIT) == 1;
            if (!through)
                ++shut_down;
        }
    }
    // None of the 64 directions failed, so the cancel touched none of the program's own sockets.
    EXPECT_EQ(shut_down, 0u);
    for (const auto& pair : own) {
        ::close(pair[0]);
        ::close(pair[1]);
    }
}
