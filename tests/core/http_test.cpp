// The HTTP client against the local cloud server.

#include <future>
#include <thread>
#include <signal.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Base64.h"
#include "CloudServer.h"
#include "Mosquitto.h"
#include "OpensslPeer.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "core/Helpers.h"
#include "core/Http.h"
#include "LogMask.h"

using ZVF::Http;
using zvf_test::CloudServer;
using zvf_test::Reply;

namespace {

// Every callback of one request, in the order they ran.
struct Events {
    std::mutex mutex;
    std::vector<std::string> list;
    void add(std::string e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        list.push_back(std::move(e));
    }
};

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
        Http::register_global_handler([&events](std::string body, std::string error, unsigned status) {
            events.add("hook(" + body + "," + error + "," + std::to_string(status) + ")");
        });
    }
    ~HookRecorder() { Http::register_global_handler(nullptr); }
};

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
    const std::vector<Case> cases = {
        {200, "ok", {"complete(ok,200)"}},
        {204, "", {"complete(,204)"}},
        {404, "nf", {"hook(nf,,404)", "error(nf,,404)"}},
        {500, "boom", {"hook(boom,,500)", "error(boom,,500)"}},
        {304, "", {}},
    };
    for (const Case& c : cases) {
        server.reply("GET", "/status", Reply{c.status, c.body});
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
    Http http = Http::get("http://127.0.0.1:" + std::to_string(zvf_test::free_tcp_port()) + "/");
    record(http, events).perform_sync();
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
        record(http, events).size_limit(1000).perform_sync();
        EXPECT_EQ(events.list, std::vector<std::string>{"complete(" + body + ",200)"});
    }
    {
        Events events;
        std::string error;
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
    ASSERT_TRUE(Http::enable_log(trace.string()));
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
    EXPECT_LT(alpha, zeta);
    EXPECT_LT(zeta, own);
    EXPECT_NE(text.find("=> Send header"), std::string::npos);
    EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos) << text;
    EXPECT_NE(text.find("Authorization: <redacted>"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(trace).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Http, PostStaysPostAcrossRedirect)
{
    CloudServer server;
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
    origin.reply("POST", "/old", Reply{307, "", "text/plain", {{"Location", "/new"}}});
    origin.reply("POST", "/new", Reply{200, "moved"});
    origin.reply("POST", "/away", Reply{307, "", "text/plain", {{"Location", other.base_url() + "/x"}}});
    Events events;
    Http within = Http::post(origin.base_url() + "/old");
    record(within, events).set_post_body(std::string("{}")).redirects_within_origin().perform_sync();
    Http away = Http::post(origin.base_url() + "/away");
    record(away, events).set_post_body(std::string("{}")).redirects_within_origin().perform_sync();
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
    Http::get(origin.base_url() + "/go").header("Authorization", "Bearer T").perform_sync();
    ASSERT_EQ(other.requests().size(), 1u);
    EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
    EXPECT_EQ(origin.requests()[0].header("Authorization"), "Bearer T");
}

TEST(Http, CancelFromProgressEndsTheTransfer)
{
    CloudServer server;
    Reply slow{200, std::string(200, 's')};
    slow.fault = Reply::Fault::SlowBody;
    slow.delay = std::chrono::milliseconds(20);
    server.reply("GET", "/slow", slow);

    Events events;
    std::vector<std::pair<Http::Progress, bool>> progress;
    Http http = Http::get(server.base_url() + "/slow");
    record(http, events)
        .on_progress([&](Http::Progress p, bool& cancel) {
            progress.emplace_back(p, cancel);
            if (p.dlnow > 0)
                cancel = true;
        })
        .perform_sync();
    EXPECT_TRUE(events.list.empty());
    ASSERT_FALSE(progress.empty());
    const auto& last = progress.back();
    EXPECT_TRUE(last.second);
    EXPECT_EQ(last.first.dltotal + last.first.dlnow + last.first.ultotal + last.first.ulnow, 0u);
}

TEST(Http, PerformReturnsAtOnceAndCallsBackOnItsOwnThread)
{
    CloudServer server;
    Reply late{200, "late"};
    late.fault = Reply::Fault::Stall;
    late.delay = std::chrono::milliseconds(200);
    server.reply("GET", "/late", late);

    std::promise<std::thread::id> called;
    auto future = called.get_future();
    Http http = Http::get(server.base_url() + "/late");
    http.on_complete([&](std::string, unsigned) { called.set_value(std::this_thread::get_id()); });
    http.perform(); // the returned reference is dropped at once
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
        std::string block(1 << 20, '\0');
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<char>(i * 7);
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 64; ++i)
            out << block;
    }
    std::string expected;
    ASSERT_TRUE(zvf_calc_md5(file.string(), expected));
    std::transform(expected.begin(), expected.end(), expected.begin(), ::tolower);
    const long before = peak_rss_kib();
    std::string etag;
    unsigned status = 0;
    Http::put2(server.base_url() + "/bucket/job.3mf")
        .set_put_body(file.string())
        .on_header_callback([&](std::string headers) {
            const size_t at = headers.find("ETag: \"");
            if (at != std::string::npos)
                etag = headers.substr(at + 7, 32);
        })
        .on_complete([&](std::string, unsigned s) { status = s; })
        .perform_sync();
    EXPECT_EQ(status, 200u);
    EXPECT_EQ(etag, expected);
    ASSERT_EQ(server.requests().size(), 1u);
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
    record(plain, refused).perform_sync();
    ASSERT_EQ(refused.list.size(), 1u);
    EXPECT_NE(refused.list[0].find("[Error 60],60)"), std::string::npos) << refused.list[0];

    Events accepted;
    Http trusted = Http::get(server.base_url() + "/secure");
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
    std::ofstream(file, std::ios::binary) << std::string(32 << 20, 'j');

    struct sigaction at_default {};
    at_default.sa_handler = SIG_DFL;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGPIPE, &at_default, &before), 0);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t mask_before;
    pthread_sigmask(SIG_UNBLOCK, &pipe, &mask_before);

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        zvf_test::OpensslPeer peer = zvf_test::OpensslPeer::server(dir.path(), certs.server_cert, certs.server_key);
        std::thread gone([&peer] {
            peer.receive(size_t(1) << 20, std::chrono::seconds(20));
            peer.kill();
        });
        Events events;
        Http upload = Http::put2("https://localhost:" + std::to_string(peer.port()) + "/bucket/job.3mf");
        record(upload, events).set_put_body(file.string()).ca_file(certs.ca_cert.string()).timeout_max(30);
        upload.perform_sync();
        gone.join();
        ASSERT_EQ(events.list.size(), 1u);
        EXPECT_EQ(events.list[0].rfind("error(", 0), 0u) << events.list[0];
    }

    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    sigaction(SIGPIPE, &before, nullptr);
}

TEST(Http, UrlHelpers)
{
    EXPECT_EQ(Http::url_encode("a b/c?d=e&f#g~-._"), "a%20b%2Fc%3Fd%3De%26f%23g~-._");
    EXPECT_EQ(Http::url_decode("a%20b%2Fc"), "a b/c");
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
    const auto make_sparse = [&](const char* name, off_t size) {
        const auto path = dir.path() / name;
        int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path.string();
    };
    size_t size = 0;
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
    for (const std::string& missing : {std::string(), std::string("/no/such/file")}) {
        server.clear_requests();
        Events events;
        Http http = Http::put(server.base_url() + "/bucket/empty");
        if (!missing.empty())
            http.set_put_body(missing);
        record(http, events).perform_sync();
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
                logmask::forget_remembered();
                for (const std::string& value : {form.password, form.written})
                    shown.push_back(logmask::mask_line("quote " + value + " end"));
            })
            .perform_sync();
        EXPECT_EQ(shown, std::vector<std::string>(2, "quote <redacted> end"));
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("Authorization"),
                  "Basic " + zvf_test::base64(form.user + ":" + form.password));
        // Let go, it stays remembered.
        EXPECT_EQ(logmask::mask_line("quote " + form.password + " end"), "quote <redacted> end");
    }
    Http::disable_log();
    const std::string text = zvf_test::read_file(trace);
    EXPECT_NE(text.find("=> Send header"), std::string::npos);
    for (const Form& form : forms)
        EXPECT_EQ(text.find(form.password), std::string::npos) << form.password << " in " << text;
}
