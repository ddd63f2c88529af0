// RTSP cameras as a host meets them: libZelvoSource.so with our RTSP module
// beside it, against GStreamer's RTSP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Base64.h"
#include "RtspServer.h"
#include "ScriptedRtspPeer.h"
#include "SourceFixtures.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "zelvo_rtsp_module.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvf_test::RtspServer;
using zvf_test::ScriptedRtspPeer;
using zvf_test::Source;

namespace rtsp_live_test {

const std::string kSpsStart("\0\0\0\1\x67", 5);

// Zelvo_StartStream with video, again while it asks to; its last result.
int start_video(Source& source, std::chrono::milliseconds timeout = 20s)
{
    // Each call to source.start with video asks again while it returns 2, the "not yet" result,
    // sleeping 5 ms between tries. The deadline is checked only after a call, so at least one
    // start happens even with a zero timeout, and a source still busy at the deadline gives back
    // 2.
    const auto deadline = Clock::now() + timeout;
    int result = 2;
    while ((result = source.start(true)) == 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return result;
}

// The next sample, polling while none is waiting; the read's result.
int read_next(Source& source, __Zelvo_Sample& sample, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = Clock::now() + timeout;
    int result = 2;
    while ((result = source.read(sample)) == 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return result;
}

// A camera on 127.0.0.1 and ::1 at one port that asks every request for a
// login (401, Basic) and lets none in, recording the logins it is sent.
class AskingCamera {
public:
    // Binds IPv4 loopback to port 0 so the kernel picks a port, reads that port back, then tries
    // ::1 on the same number. An attempt that loses either bind starts over from close_all, up to
    // 20 times. The listeners always end in the order IPv4 then IPv6, which serve relies on to
    // label each connection.
    AskingCamera()
    {
        // A port free on 127.0.0.1 may be taken on ::1.
        for (int attempt = 0; attempt < 20 && m_listeners.size() < 2; ++attempt) {
            close_all();
            sockaddr_in v4{};
            v4.sin_family = AF_INET;
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const int four = listening(AF_INET, reinterpret_cast<sockaddr*>(&v4), sizeof(v4));
            if (four < 0)
                continue;
            m_listeners.push_back(four);
            socklen_t length = sizeof(v4);
            getsockname(four, reinterpret_cast<sockaddr*>(&v4), &length);
            m_port = ntohs(v4.sin_port);
            sockaddr_in6 v6{};
            v6.sin6_family = AF_INET6;
            v6.sin6_addr = in6addr_loopback;
            v6.sin6_port = v4.sin_port;
            const int six = listening(AF_INET6, reinterpret_cast<sockaddr*>(&v6), sizeof(v6));
            if (six >= 0)
                m_listeners.push_back(six);
        }
        // The eventfd is the only way to stop serve, whose poll otherwise waits forever. The
        // constructor throws unless both listeners and the eventfd exist, so a camera that was
        // built always has its thread running.
        m_stop = eventfd(0, EFD_CLOEXEC);
        if (m_listeners.size() < 2 || m_stop < 0)
            throw std::runtime_error("no listeners on 127.0.0.1 and ::1");
        m_thread = std::thread([this] { serve(); });
    }
    ~AskingCamera()
    {
        // Writing 1 to the eventfd makes serve's poll return and the loop break. The join must
        // come before close_all, because serve reads m_listeners on every pass. After serve
        // returns, only its own client sockets are closed, so the listeners and the eventfd are
        // closed here.
        const uint64_t one = 1;
        const ssize_t woken = write(m_stop, &one, sizeof(one));
        static_cast<void>(woken);
        m_thread.join();
        close_all();
        ::close(m_stop);
    }
    AskingCamera(const AskingCamera&) = delete;
    AskingCamera& operator=(const AskingCamera&) = delete;

    int port() const { return m_port; }
    // Each "Authorization" line received, with the address it came to.
    std::vector<std::string> logins()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_logins;
    }

private:
    static int listening(int family, const sockaddr* address, socklen_t size)
    {
        const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        if (fd >= 0 && family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
        if (fd >= 0 && bind(fd, address, size) == 0 && listen(fd, 8) == 0)
            return fd;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    void close_all()
    {
        for (const int fd : m_listeners)
            ::close(fd);
        m_listeners.clear();
    }
    void serve()
    {
        // Maps each client descriptor to the address label it came in on and to the bytes received
        // that do not yet form a whole request.
        std::map<int, std::pair<std::string, std::string>> clients; // fd: where, bytes pending
        for (;;) {
            // The poll list is rebuilt on every pass because clients come and go. Index 0 is the
            // stop eventfd, then the listeners, then the clients. That order is why i == 1 means
            // the IPv4 listener and any i up to m_listeners.size() means a listener.
            std::vector<pollfd> watched = {{m_stop, POLLIN, 0}};
            for (const int fd : m_listeners)
                watched.push_back({fd, POLLIN, 0});
            for (const auto& client : clients)
                watched.push_back({client.first, POLLIN, 0});
            // A failed poll, for example one interrupted by a signal, is simply retried.
            if (poll(watched.data(), watched.size(), -1) < 0)
                continue;
            if (watched[0].revents != 0)
                break;
            for (size_t i = 1; i < watched.size(); ++i) {
                if (watched[i].revents == 0)
                    continue;
                const int fd = watched[i].fd;
                if (i <= m_listeners.size()) {
                    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
                    if (client >= 0)
                        clients[client] = {i == 1 ? "127.0.0.1" : "::1", ""};
                    continue;
                }
                char bytes[4096];
                // A zero or failed recv means the peer is gone, so the client is closed and
                // forgotten. The watched list is a copy, so erasing here does not disturb the
                // loop.
                const ssize_t got = recv(fd, bytes, sizeof(bytes), 0);
                if (got <= 0) {
                    ::close(fd);
                    clients.erase(fd);
                    continue;
                }
                auto& [where, pending] = clients[fd];
                pending.append(bytes, static_cast<size_t>(got));
                // Each header block ends at a blank line. The request kept ends 2 bytes past the
                // match, so its last header line keeps its CRLF and answer's line scan finds it.
                // The erase drops all 4 bytes, so the next request starts clean. Several requests
                // in one recv are answered in turn.
                for (size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
                    const std::string request = pending.substr(0, end + 2);
                    pending.erase(0, end + 4);
                    answer(fd, where, request);
                }
            }
        }
        for (const auto& client : clients)
            ::close(client.first);
    }
    void answer(int fd, const std::string& where, const std::string& request)
    {
        // The CSeq is echoed so the client can match the reply to its request. "0" is used when
        // the request carries none.
        std::string sequence = "0";
        for (size_t at = 0, end; (end = request.find("\r\n", at)) != std::string::npos; at = end + 2) {
            const std::string line = request.substr(at, end - at);
            if (line.compare(0, 5, "CSeq:") == 0)
                sequence = line.substr(line.find_first_not_of(' ', 5));
            if (line.compare(0, 14, "Authorization:") == 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_logins.push_back(where + " " + line);
            }
        }
        // Every request gets the same 401 with a Basic challenge, whatever login it carries, so no
        // login is ever accepted. Any Authorization line logged above therefore counts as a login
        // that reached the wrong host.
        const std::string reply = "RTSP/1.0 401 Unauthorized\r\nCSeq: " + sequence +
                                  "\r\nWWW-Authenticate: Basic realm=\"camera\"\r\n\r\n";
        send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::vector<int> m_listeners;
    int m_port = 0;
    int m_stop = -1;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_logins;
};

// A camera that answers OPTIONS, asks for a login at DESCRIBE when
// asks_first, and answers `redirected` (once it has the login, when it asked
// for one) with `status` and a Location.
ScriptedRtspPeer::Script redirecting(const std::string& status, const std::string& redirected, bool asks_first,
                                     const std::string& location)
{
    // The script captures its arguments by value, so it outlives this call. The redirect is tested
    // first: with asks_first, a DESCRIBE without a login falls through to the challenge, and the
    // retry that carries the login is redirected. With OPTIONS redirected and asks_first false,
    // the client's very first request is sent away.
    return [=](const ScriptedRtspPeer::Request& request) -> ScriptedRtspPeer::Reply {
        if (request.method == redirected && (!asks_first || !request.authorization.empty()))
            return {status + " Moved", "Location: " + location + "\r\n", ""};
        if (request.method == "DESCRIBE")
            return ScriptedRtspPeer::basic_challenge("camera");
        return {"200 OK", "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN\r\n", ""};
    };
}

// B's scripts answer every request with a challenge under the realm "catcher", in Digest or Basic
// form. Any request B receives is one that must not have reached it.
ScriptedRtspPeer::Reply digest_challenge(const ScriptedRtspPeer::Request&)
{
    return {"401 Unauthorized", "WWW-Authenticate: Digest realm=\"catcher\", nonce=\"5f1c0a77e2b94d3a\"\r\n", ""};
}

ScriptedRtspPeer::Reply basic_challenge(const ScriptedRtspPeer::Request&)
{
    return ScriptedRtspPeer::basic_challenge("catcher");
}

// A host of its own in a child process, which sets FFmpeg's log callback
// and level before it loads a copy of the library (and with it the module),
// and again after, opening sources that fail; its logger writes each line
// of theirs to standard error. The first check that fails, or 0.
namespace ffmpeg_host {

// Index 0 collects what the first callback received and index 1 the second. Because they are two
// instances of one template, they are distinct function pointers, so the host can tell which
// callback libavutil actually used.
std::string g_lines[2]; // what each of the host's callbacks received
decltype(&Zelvo_FreeLogMsg) g_free = nullptr;

template <int N>
void log_line(void* /*context*/, int /*level*/, const char* format, va_list args)
{
    char line[1024];
    // vsnprintf cuts a longer line down to 1023 characters plus its NUL.
    std::vsnprintf(line, sizeof(line), format, args);
    g_lines[N] += line;
}

// The library's log line is written to descriptor 2 in a single write, then given back to the
// library through its free function. g_free is looked up before any source is opened, so it is set
// by the first call.
void source_line(void* /*context*/, int /*level*/, const char* text)
{
    const std::string line = std::string("host wrote: ") + text + "\n";
    const ssize_t written = write(2, line.data(), line.size());
    static_cast<void>(written);
    g_free(text);
}

int run(const std::string& library, const std::vector<std::string>& urls)
{
    // Level and callback are process-wide in libavutil. Setting them before dlopen is the case
    // where the library loads after the host has chosen its settings.
    av_log_set_level(AV_LOG_VERBOSE);
    av_log_set_callback(&log_line<0>);
    void* loaded = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (loaded == nullptr)
        return 10;
    auto create = reinterpret_cast<decltype(&Zelvo_Create)>(dlsym(loaded, "Zelvo_Create"));
    auto set_logger = reinterpret_cast<decltype(&Zelvo_SetLogger)>(dlsym(loaded, "Zelvo_SetLogger"));
    auto open = reinterpret_cast<decltype(&Zelvo_Open)>(dlsym(loaded, "Zelvo_Open"));
    auto close = reinterpret_cast<decltype(&Zelvo_Close)>(dlsym(loaded, "Zelvo_Close"));
    auto destroy = reinterpret_cast<decltype(&Zelvo_Destroy)>(dlsym(loaded, "Zelvo_Destroy"));
    g_free = reinterpret_cast<decltype(&Zelvo_FreeLogMsg)>(dlsym(loaded, "Zelvo_FreeLogMsg"));
    // Passes only if every URL is created and every open fails. The handle is closed and destroyed
    // whatever open returns, so the second round starts with no source left over.
    const auto opens_fail = [&] {
        for (const std::string& url : urls) {
            Zelvo_TunnelHandle handle = nullptr;
            if (create(&handle, url.c_str()) != 0)
                return false;
            set_logger(handle, &source_line, nullptr);
            const int opened = open(handle);
            close(handle);
            destroy(handle);
            if (opened == 0)
                return false;
        }
        return true;
    };
    if (!opens_fail())
        return 11;
    // libavformat's own lines went to the host's callback all along.
    if (g_lines[0].empty())
        return 12;
    if (av_log_get_level() != AV_LOG_VERBOSE)
        return 13;
    av_log(nullptr, AV_LOG_ERROR, "the host's first line\n");
    if (g_lines[0].find("the host's first line") == std::string::npos)
        return 14;

    // The second round changes both settings after the library is loaded. The size of g_lines[0]
    // is recorded so that any later growth shows a line still going to the old callback.
    av_log_set_level(AV_LOG_DEBUG);
    av_log_set_callback(&log_line<1>);
    const size_t first = g_lines[0].size();
    if (!opens_fail())
        return 15;
    if (av_log_get_level() != AV_LOG_DEBUG)
        return 16;
    av_log(nullptr, AV_LOG_ERROR, "the host's second line\n");
    if (g_lines[1].find("the host's second line") == std::string::npos || g_lines[0].size() != first)
        return 17;
    return 0;
}

} // namespace ffmpeg_host

class RtspLive : public ::testing::Test {
protected:
    // One server in one temporary directory serves every test of the suite. The reset order is the
    // reverse of creation because the server works inside the directory.
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<zvf_test::TempDir>();
        s_server = std::make_unique<RtspServer>(s_dir->path(), RtspServer::Options{});
    }
    static void TearDownTestSuite()
    {
        s_server.reset();
        s_dir.reset();
    }
    static std::unique_ptr<zvf_test::TempDir> s_dir;
    static std::unique_ptr<RtspServer> s_server;
};
std::unique_ptr<zvf_test::TempDir> RtspLive::s_dir;
std::unique_ptr<RtspServer> RtspLive::s_server;

} // namespace rtsp_live_test

using namespace rtsp_live_test;

TEST_F(RtspLive, SamplesAndStreamInformationMatchTheCamera)
{
    struct Case {
        const char* mount;
        int sub_type;
        // sub_type 0 is checked as H.264 and 1 as Motion JPEG below. format_type is compared only
        // as reported.
        int frame_rate; // Motion JPEG tells none: the default 1
        int format_type;
    };
    for (const Case& c : {Case{"h264", 0, 25, 1}, Case{"h264-sprop", 0, 25, 1}, Case{"mjpeg", 1, 1, 2}}) {
        SCOPED_TRACE(c.mount);
        Source source(s_server->source_url(c.mount));
        ASSERT_EQ(source.created(), 0);
        ASSERT_EQ(source.open(), 0) << source.log().text();
        ASSERT_EQ(start_video(source), 0) << source.log().text();

        __Zelvo_StreamInfo info{};
        ASSERT_EQ(Zelvo_GetStreamInfo(source.handle(), 0, &info), 0);
        EXPECT_EQ(info.type, 0);
        EXPECT_EQ(info.sub_type, c.sub_type);
        EXPECT_EQ(info.width, 320);
        EXPECT_EQ(info.height, 240);
        EXPECT_EQ(info.frame_rate, c.frame_rate);
        EXPECT_EQ(info.format_type, c.format_type);

        __Zelvo_Sample first{};
        ASSERT_EQ(source.read(first), 0);
        // Bit 0 of flags must be set on the first sample.
        EXPECT_EQ(first.flags & 1, 1);
        const std::string bytes = zvf_test::bytes_of(first);
        if (c.sub_type == 0) {
            // For H.264 both the first sample and the stream's format buffer must begin with the
            // start code and SPS byte. For Motion JPEG the sample must begin with FF D8, the JPEG
            // start-of-image marker, and no format buffer is given.
            EXPECT_EQ(bytes.substr(0, 5), kSpsStart) << "the first sample starts with the SPS";
            ASSERT_GT(info.format_size, 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.format_buffer), 5), kSpsStart);
        } else {
            EXPECT_EQ(bytes.substr(0, 2), "\xff\xd8");
            EXPECT_EQ(info.format_buffer, nullptr);
        }
        // Pictures keep coming, 40 ms apart.
        uint64_t previous = first.decode_time;
        ASSERT_EQ(read_next(source, first), 0) << "the held first sample, again";
        for (int i = 0; i < 10; ++i) {
            __Zelvo_Sample sample{};
            ASSERT_EQ(read_next(source, sample), 0) << source.log().text();
            EXPECT_GT(sample.size, 0);
            // The gap is checked as a whole multiple of 400000, not equal to it, so a skipped
            // picture still passes. With 40 ms per picture this counts time in 100 ns units.
            EXPECT_EQ((sample.decode_time - previous) % 400000, 0u);
            EXPECT_GT(sample.decode_time, previous);
            previous = sample.decode_time;
        }
    }
}

TEST(RtspLiveTls, RtspsWithASelfSignedCertificate)
{
    zvf_test::TempDir dir;
    RtspServer::Options options;
    options.tls = true;
    RtspServer server(dir.path(), options);
    Source source(server.source_url("h264"));
    ASSERT_EQ(source.open(), 0) << source.log().text();
    // The open line must show the rtsps scheme with the server's own host, port and path.
    EXPECT_TRUE(source.log().has("[ZelvoTunnelLive555::open] rtsps://127.0.0.1:" + std::to_string(server.port()) +
                                 "/h264."))
        << source.log().text();
    ASSERT_EQ(start_video(source), 0) << source.log().text();
    __Zelvo_StreamInfo info{};
    ASSERT_EQ(Zelvo_GetStreamInfo(source.handle(), 0, &info), 0);
    EXPECT_EQ(info.sub_type, 0);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
}

TEST(RtspLiveLogin, CamerasWhosePasswordsHoldUrlCharactersAreReached)
{
    zvf_test::TempDir dir;
    RtspServer::Options options;
    // "localhost" is a user whose name the resolver knows without asking
    // the network.
    options.logins = {{"viewer", "12/34"}, {"keeper", "pa/ss"}, {"guard", "pa?ss"}, {"localhost", "12/34"},
                      {"solo", ""}, {"plus", "a+b"}};
    RtspServer server(dir.path(), options);
    struct Case {
        std::string login; // as the stream URL carries it
        std::string password;
        bool let_in;
    };
    const Case cases[] = {
        {"viewer:12%2F34@", "12/34", true},
        {"keeper:pa%2Fss@", "pa/ss", true},
        {"guard:pa%3Fss@", "pa?ss", true},
        // Not encoded, as the host may write them.
        {"keeper:pa/ss@", "pa/ss", true},
        {"guard:pa?ss@", "pa?ss", true},
        // Digits and a "/" read as a port: the URL names the host
        // "localhost", port 12, where no camera is.
        {"localhost:12/34@", "12/34", false},
        // A login's "+" is itself, encoded or not.
        {"plus:a+b@", "a+b", true},
        {"plus:a%2Bb@", "a+b", true},
        // A user alone, for a camera whose password is empty.
        {"solo@", "", true},
        // The camera does check.
        {"viewer:12%2F35@", "12/35", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        // c.login is placed before the host in the URL that the server hands out.
        Source source(server.source_url("h264", c.login));
        ASSERT_EQ(source.created(), 0);
        if (c.let_in) {
            ASSERT_EQ(source.open(), 0) << source.log().text();
            EXPECT_TRUE(source.log().has("[ZelvoTunnelLive555::open] rtsp://127.0.0.1:" +
                                         std::to_string(server.port()) + "/h264."))
                << source.log().text();
        } else {
            EXPECT_NE(source.open(), 0) << source.log().text();
        }
        // Only a non-empty password is searched for, since find("") would match at position 0 in
        // any log.
        if (!c.password.empty()) {
            EXPECT_EQ(source.log().text().find(c.password), std::string::npos) << source.log().text();
        }
    }
}

TEST(RtspLiveLogin, TheLoginGoesOnlyWhereTheStandardReadingOfTheHostSays)
{
    // A percent-encoded octet of a host is data: "%3A" opens no port, and
    // "%5B", "%5D" and "%3A" make no IPv6 address.
    AskingCamera asking;
    zvf_test::TempDir dir;
    RtspServer::Options options;
    options.logins = {{"viewer", "Pw-host-4417"}};
    RtspServer camera(dir.path(), options);
    const std::string elsewhere = std::to_string(asking.port());
    const std::string own = std::to_string(camera.port());
    struct Case {
        std::string host;
        bool reached;
    };
    const Case cases[] = {
        {"127.0.0.1%3A" + elsewhere, false},
        {"localhost%3a" + elsewhere, false},
        {"%5B%3A%3A1%5D%3A" + elsewhere, false},
        {"%5B%3A%3A1%5D:" + elsewhere, false},
        // Decoded, it would name the camera itself.
        {"127.0.0.1%3A" + own, false},
        // A host only percent-encoded names the same host once decoded.
        {"127%2E0%2E0%2E1:" + own, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        // The login goes into the URL's authority ahead of the case's host, exactly as written,
        // with no encoding.
        Source source("zelvo:///rtsp___viewer:Pw-host-4417@" + c.host + "/h264");
        ASSERT_EQ(source.created(), 0);
        if (c.reached) {
            EXPECT_EQ(source.open(), 0) << source.log().text();
            EXPECT_TRUE(source.log().has("[ZelvoTunnelLive555::open] rtsp://127.0.0.1:" + own + "/h264."))
                << source.log().text();
        } else {
            EXPECT_NE(source.open(), 0) << source.log().text();
            EXPECT_TRUE(source.log().has("[ZelvoTunnelLive555::open] the URL names no host and port to connect to"))
                << source.log().text();
        }
        // The source is closed before its log is searched, so lines written while closing are
        // checked too.
        source.close();
        EXPECT_EQ(source.log().text().find("Pw-host-4417"), std::string::npos) << source.log().text();
    }
    EXPECT_EQ(asking.logins(), std::vector<std::string>{});
}

TEST(RtspLiveLogin, ACamerasRedirectTakesTheLoginNowhereElse)
{
    // Camera A sends the client to B, another host or its own on another
    // port, which asks every request for a login and records what it gets.
    zvf_test::TempDir dir;
    const zvf_test::TestCerts certs = zvf_test::TestCerts::make(dir.path());
    const std::string password = "Pw-moved-5530";
    struct Case {
        std::string status;
        bool asks_first; // A takes the login before it redirects
        bool tls;
        std::string redirected; // the request A redirects
        std::string b_address;
        bool b_digest;
        std::string location_login; // in the Location, before B's host
    };
    std::vector<Case> cases;
    for (const char* status : {"301", "302", "303", "307"}) {
        for (const bool asks_first : {true, false}) {
            for (const bool tls : {false, true})
                cases.push_back({status, asks_first, tls, "DESCRIBE", "127.0.0.2", false, ""});
        }
    }
    // The same host on another port is elsewhere too.
    cases.push_back({"302", true, false, "DESCRIBE", "127.0.0.1", false, ""});
    cases.push_back({"302", true, true, "DESCRIBE", "127.0.0.1", false, ""});
    // B's own challenge gets no answer either.
    cases.push_back({"302", true, false, "DESCRIBE", "127.0.0.2", true, ""});
    // A redirects the first request.
    cases.push_back({"302", false, false, "OPTIONS", "127.0.0.2", false, ""});
    // A repeats the login in its Location: the source's lines show none.
    cases.push_back({"302", true, false, "DESCRIBE", "127.0.0.2", false, "viewer:" + password + "@"});
    for (const Case& c : cases) {
        const std::string scheme = c.tls ? "rtsps" : "rtsp";
        SCOPED_TRACE(scheme + " " + c.status + " at " + c.redirected + (c.asks_first ? " after the login" : "") +
                     " to " + c.b_address + (c.b_digest ? " (Digest)" : "") + " " + c.location_login);
        ScriptedRtspPeer::Options b_options;
        b_options.address = c.b_address;
        ScriptedRtspPeer::Options a_options;
        if (c.tls) {
            b_options.cert = a_options.cert = certs.server_cert;
            b_options.key = a_options.key = certs.server_key;
        }
        // B is built first so that its address can go into A's Location.
        ScriptedRtspPeer b(b_options, c.b_digest ? &digest_challenge : &basic_challenge);
        ScriptedRtspPeer a(a_options,
                           redirecting(c.status, c.redirected, c.asks_first,
                                       scheme + "://" + c.location_login + b.where() + "/moved"));
        Source source("zelvo:///" + scheme + "___viewer:" + password + "@" + a.where() + "/h264");
        ASSERT_EQ(source.created(), 0);
        EXPECT_NE(source.open(), 0) << source.log().text();
        source.close();
        // Every reply from B is a challenge, so a single request to it counts as a failure, even
        // one without a login.
        for (const ScriptedRtspPeer::Request& request : b.requests())
            ADD_FAILURE() << "B got a request: " << request.text;
        // When A asks first, its last request must carry the Basic login. This proves the login
        // was given to A before the redirect that was not followed.
        if (c.asks_first) {
            ASSERT_FALSE(a.requests().empty());
            EXPECT_EQ(a.requests().back().authorization, "Basic " + zvf_test::base64("viewer:" + password));
        }
        // The source says where the camera sent it, without a login.
        const std::string told = "the camera redirected to " + b.where() + ";";
        bool said = false;
        // Lines that tell where the camera redirected may name B's host and port, but neither the
        // user nor an '@'. The password must appear nowhere in the log or in the last error
        // message.
        for (const auto& [level, line] : source.log().lines()) {
            if (line.find(told) == std::string::npos)
                continue;
            said = true;
            EXPECT_EQ(line.find("viewer"), std::string::npos) << line;
            EXPECT_EQ(line.find('@'), std::string::npos) << line;
        }
        EXPECT_TRUE(said) << source.log().text();
        EXPECT_EQ(source.log().text().find(password), std::string::npos) << source.log().text();
        EXPECT_EQ(std::string(Zelvo_GetLastErrorMsg()).find(password), std::string::npos);
    }

    // Within the camera, to its own host and port, the redirect is followed,
    // with the login.
    std::atomic<int> own_port{0};
    // OPTIONS passes, requests without a login get a challenge, and a logged-in request to
    // anything but /moved is redirected to /moved on the same host and port. /moved answers 404,
    // so the open fails only after the redirect was followed.
    ScriptedRtspPeer camera({}, [&](const ScriptedRtspPeer::Request& request) -> ScriptedRtspPeer::Reply {
        if (request.method == "OPTIONS")
            return {"200 OK", "", ""};
        if (request.authorization.empty())
            return ScriptedRtspPeer::basic_challenge("camera");
        if (request.uri.find("/moved") == std::string::npos)
            return {"302 Moved", "Location: rtsp://127.0.0.1:" + std::to_string(own_port.load()) + "/moved\r\n", ""};
        return {"404 Not Found", "", ""};
    });
    own_port = camera.port();
    Source source("zelvo:///rtsp___viewer:" + password + "@" + camera.where() + "/h264");
    EXPECT_NE(source.open(), 0);
    const auto requests = camera.requests();
    ASSERT_FALSE(requests.empty());
    // The last request must be the DESCRIBE of /moved, still carrying the login. No "the camera
    // redirected" line may appear, since that line is written only for a redirect that was
    // refused.
    EXPECT_EQ(requests.back().method + " " + requests.back().uri,
              "DESCRIBE rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/moved");
    EXPECT_EQ(requests.back().authorization, "Basic " + zvf_test::base64("viewer:" + password));
    EXPECT_FALSE(source.log().has("the camera redirected")) << source.log().text();
}

TEST(RtspLiveModule, TheHostsFFmpegLogSettingsStayTheHosts)
{
    // libavformat logs through one callback at one level for the whole
    // process, which only the host sets: a failed open and a redirect, the
    // module loaded after the host set them and before, leave them as they
    // were, and the host's own writes to standard error come through.
    ScriptedRtspPeer catcher([] {
        ScriptedRtspPeer::Options options;
        options.address = "127.0.0.2";
        return options;
    }(), &basic_challenge);
    ScriptedRtspPeer refusing({}, &basic_challenge);
    ScriptedRtspPeer moving({}, redirecting("302", "DESCRIBE", true,
                                            "rtsp://viewer:Pw-host-6120@" + catcher.where() + "/moved"));
    const std::vector<std::string> urls = {
        "zelvo:///rtsp___viewer:Pw-host-6120@" + refusing.where() + "/h264",
        "zelvo:///rtsp___viewer:Pw-host-6120@" + moving.where() + "/h264",
    };
    // A copy of the library and its module, which a child loads afresh.
    zvf_test::TempDir dir;
    const std::filesystem::path built(ZVF_SOURCE_LIBRARY);
    // The copy includes both of the library's neighbours, so the child finds the module beside the
    // copy it loads.
    for (const char* name : {"libZelvoSource.so", "libzelvo_p2p.so", "liblive555.so"})
        std::filesystem::copy_file(built.parent_path() / name, dir.path() / name);
    const std::string copy = (dir.path() / "libZelvoSource.so").string();
    const std::string errors = (dir.path() / "stderr").string();
    // Buffered stdio is flushed before fork so neither process writes the other's pending output a
    // second time.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's standard error goes to a file the parent reads afterwards. _exit skips the
        // child's exit handlers and destructors, which belong to the parent's copy of the test
        // state.
        const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (file < 0 || dup2(file, 2) < 0)
            _exit(9);
        _exit(ffmpeg_host::run(copy, urls));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "11: an open, 12: libavformat's lines went elsewhere, 13 and 16: the level "
                                         "changed, 14 and 17: the callback changed";
    std::ifstream written(errors);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // "host wrote: " appears only through source_line, so these lines prove that the module's
    // logging went through the host's logger.
    EXPECT_NE(text.find("host wrote: [ZelvoTunnelLive555::open] rtsp://" + refusing.where() + "/h264."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("host wrote: [ZelvoTunnelLive555::live555_log] [RtspModule::open] the camera redirected to " +
                        catcher.where()),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Pw-host-6120"), std::string::npos) << text;
    EXPECT_TRUE(catcher.requests().empty());
}

TEST_F(RtspLive, CloseReturnsPromptlyWhileFramesFlowOrTheCameraIsFrozen)
{
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen camera" : "frames flowing");
        Source source(s_server->source_url("h264"));
        ASSERT_EQ(source.open(), 0) << source.log().text();
        ASSERT_EQ(start_video(source), 0);
        if (frozen)
            s_server->pause();
        const auto closing = Clock::now();
        source.close();
        const auto took = Clock::now() - closing;
        s_server->resume();
        // The camera's silence must not hold the close for the module's
        // socket time-out (5 s); the benchmark measures the real figure.
        EXPECT_LT(took, 2s);
        EXPECT_TRUE(source.log().has("main loop exit")) << source.log().text();
    }
}

TEST(RtspLiveEnd, TheCameraGoingAwayEndsTheStream)
{
    zvf_test::TempDir dir;
    RtspServer server(dir.path(), RtspServer::Options{});
    Source source(server.source_url("mjpeg"));
    ASSERT_EQ(source.open(), 0) << source.log().text();
    ASSERT_EQ(start_video(source), 0);
    server.kill();
    __Zelvo_Sample sample{};
    int result = 0;
    const auto deadline = Clock::now() + 15s;
    // The reads go on while samples still arrive, whatever the deadline, and retry on 2 until the
    // deadline. The loop ends on the first other result, which must be 1.
    while ((result = source.read(sample)) == 0 || (result == 2 && Clock::now() < deadline))
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(result, 1) << source.log().text();
}

TEST(RtspLiveModule, TheTableOfTheModuleBesideTheLibrary)
{
    const __Live555Lib* lib = Live555Lib_get();
    ASSERT_NE(lib, nullptr);
    // Repeated calls must return the same table.
    EXPECT_EQ(lib, Live555Lib_get());
    const void* const slots[] = {
        reinterpret_cast<const void*>(lib->Live555Tunnel_Create), reinterpret_cast<const void*>(lib->Live555Tunnel_SetLogger),
        reinterpret_cast<const void*>(lib->Live555Tunnel_SetBlockCallback), reinterpret_cast<const void*>(lib->Live555Tunnel_Open),
        reinterpret_cast<const void*>(lib->Live555Tunnel_Loop), reinterpret_cast<const void*>(lib->Live555Tunnel_FreeBuffer),
        reinterpret_cast<const void*>(lib->Live555Tunnel_Close), reinterpret_cast<const void*>(lib->Live555Tunnel_GetLastError),
        reinterpret_cast<const void*>(lib->Live555Tunnel_GetLastErrorMsg), reinterpret_cast<const void*>(lib->Live555Tunnel_Destroy),
    };
    for (const void* slot : slots)
        EXPECT_NE(slot, nullptr);
    Live555Tunnel* tunnel = nullptr;
    ASSERT_EQ(lib->Live555Tunnel_Create(&tunnel), 0);
    lib->Live555Tunnel_Destroy(tunnel);
}

TEST(RtspLiveModule, WithoutAModuleBesideTheLibraryOpenGivesMinusTwo)
{
    // The library alone in a directory of its own, loaded in a child so that
    // this process's module table stays as it is.
    zvf_test::TempDir dir;
    const std::filesystem::path built(ZVF_SOURCE_LIBRARY);
    // liblive555.so is left out of the copy, so the copied library finds no module beside it.
    for (const char* name : {"libZelvoSource.so", "libzelvo_p2p.so"})
        std::filesystem::copy_file(built.parent_path() / name, dir.path() / name);
    const std::string copy = (dir.path() / "libZelvoSource.so").string();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            _exit(10);
        auto create = reinterpret_cast<decltype(&Zelvo_Create)>(dlsym(library, "Zelvo_Create"));
        auto open = reinterpret_cast<decltype(&Zelvo_Open)>(dlsym(library, "Zelvo_Open"));
        auto destroy = reinterpret_cast<decltype(&Zelvo_Destroy)>(dlsym(library, "Zelvo_Destroy"));
        auto get = reinterpret_cast<decltype(&Live555Lib_get)>(dlsym(library, "Live555Lib_get"));
        Zelvo_TunnelHandle handle = nullptr;
        if (create(&handle, "zelvo:///rtsp___127.0.0.1:8554/live") != 0 || handle == nullptr)
            _exit(11);
        if (open(handle) != -2)
            _exit(12);
        destroy(handle);
        Live555Tunnel* tunnel = nullptr;
        const __Live555Lib* lib = get();
        // Without the module, the table's Create gives -2 and leaves the tunnel null, and its Open
        // slot stays null.
        if (lib->Live555Tunnel_Create(&tunnel) != -2 || tunnel != nullptr || lib->Live555Tunnel_Open != nullptr)
            _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no load, 11: create, 12: open, 13: table";
}
