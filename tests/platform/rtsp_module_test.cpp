// Our RTSP module (liblive555.so over libavformat) on its own, against
// GStreamer's RTSP server on 127.0.0.1: which URLs it opens at all, how a
// camera's name is resolved, the shape of the pictures it hands out, and
// how a session ends. Small servers of the test's own stand for cameras
// that misbehave, and a resolver that never answers for a dead one.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "H264Units.h"
#include "RtspServer.h"
#include "TempDir.h"
#include "zelvo_rtsp_module.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvf_test::RtspServer;

namespace rtsp_module_test {

long long milliseconds(Clock::duration time)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(time).count();
}

using namespace h264_units;

const std::string kStartCode("\0\0\0\1", 4);

struct Received {
    Live555Block block;
    std::string bytes;
};

// One module session with its loop on a thread of the test. Buffers are
// given back from inside the block callback, except when kept.
class Session {
public:
    explicit Session(bool keep_buffers = false) : m_keep(keep_buffers)
    {
        EXPECT_EQ(Live555Tunnel_Create(&m_tunnel), 0);
        Live555Tunnel_SetLogger(m_tunnel, &Session::on_log, this);
        Live555Tunnel_SetBlockCallback(m_tunnel, &Session::on_block, this);
    }
    ~Session()
    {
        Live555Tunnel_Close(m_tunnel);
        end_loop();
        Live555Tunnel_Destroy(m_tunnel);
    }

    Live555Tunnel* tunnel() const { return m_tunnel; }
    int open(const std::string& url) { return Live555Tunnel_Open(m_tunnel, url.c_str()); }
    void start_loop()
    {
        m_loop = std::thread([this] {
            Live555Tunnel_Loop(m_tunnel, &m_stop);
            std::lock_guard<std::mutex> lock(m_mutex);
            m_loop_returned = true;
            m_changed.notify_all();
        });
    }
    void end_loop()
    {
        __atomic_store_n(&m_stop, 1, __ATOMIC_RELEASE);
        if (m_loop.joinable())
            m_loop.join();
    }
    bool wait_loop_returned(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_loop_returned; });
    }
    // The first n blocks, once they arrived.
    std::vector<Received> wait_blocks(size_t n, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_blocks.size() >= n; });
        return m_blocks;
    }
    std::vector<Received> blocks()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_blocks;
    }
    std::string log()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

private:
    static void on_block(void* context, const Live555Block* block)
    {
        auto* self = static_cast<Session*>(context);
        Received received{*block, {}};
        if (block->buffer != nullptr)
            received.bytes.assign(reinterpret_cast<const char*>(block->buffer), static_cast<size_t>(block->size));
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_blocks.push_back(received);
            self->m_changed.notify_all();
        }
        if (block->buffer != nullptr && !self->m_keep)
            Live555Tunnel_FreeBuffer(self->m_tunnel, block->buffer);
    }
    static void on_log(void* context, int level, const char* text)
    {
        auto* self = static_cast<Session*>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_log += std::to_string(level) + " " + text + "\n";
    }

    Live555Tunnel* m_tunnel = nullptr;
    bool m_keep;
    char m_stop = 0;
    std::thread m_loop;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> m_blocks;
    std::string m_log;
    bool m_loop_returned = false;
};

// A TCP listener on 127.0.0.1 that only counts who connects.
class Listener {
public:
    Listener()
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(m_fd, 8) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener");
        m_port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(m_fd); }
    int port() const { return m_port; }
    int fd() const { return m_fd; }
    // Accepts and at once closes every connection waiting now; how many.
    int take_connections(std::chrono::milliseconds wait)
    {
        int taken = 0;
        pollfd p{m_fd, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
            const int client = accept(m_fd, nullptr, nullptr);
            if (client < 0)
                break;
            ::close(client);
            ++taken;
            wait = 0ms;
        }
        return taken;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

// A server on 127.0.0.1 that runs its handler for each connection on a
// thread of its own until the server ends, which closes the connections.
class TcpPeer {
public:
    using Handler = std::function<void(int fd, const std::atomic<bool>& stop)>;

    explicit TcpPeer(Handler handler) : m_handler(std::move(handler)), m_thread([this] { accept_loop(); }) {}
    ~TcpPeer()
    {
        m_stop = true;
        m_thread.join();
        for (std::thread& connection : m_connections)
            connection.join();
    }
    std::string url(const std::string& path) const
    {
        return "rtsp://127.0.0.1:" + std::to_string(m_listener.port()) + "/" + path;
    }

private:
    void accept_loop()
    {
        while (!m_stop) {
            pollfd p{m_listener.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int fd = accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            m_connections.emplace_back([this, fd] {
                m_handler(fd, m_stop);
                ::close(fd);
            });
        }
    }

    Listener m_listener;
    Handler m_handler;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_connections;
    std::thread m_thread;
};

// Writes all bytes, unless the client goes or the server ends.
bool send_all(int fd, const std::string& bytes, const std::atomic<bool>& stop)
{
    size_t at = 0;
    while (at < bytes.size()) {
        pollfd p{fd, POLLOUT, 0};
        if (stop || poll(&p, 1, 100) < 0)
            return false;
        const ssize_t sent = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        at += sent > 0 ? static_cast<size_t>(sent) : 0;
    }
    return true;
}

// The next request of the client, up to its blank line, or "" when the
// client goes or the server ends.
std::string next_request(int fd, std::string& pending, const std::atomic<bool>& stop)
{
    for (;;) {
        const size_t end = pending.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::string request = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            return request;
        }
        pollfd p{fd, POLLIN, 0};
        if (stop || poll(&p, 1, 100) < 0)
            return "";
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            continue;
        char buffer[4096];
        const ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
        if (got <= 0)
            return "";
        pending.append(buffer, static_cast<size_t>(got));
    }
}

// Waits, or returns false early when the server ends.
bool idle(std::chrono::milliseconds time, const std::atomic<bool>& stop)
{
    for (auto until = Clock::now() + time; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
        if (stop)
            return false;
    }
    return true;
}

// The value of a header of a request ("" when missing).
std::string header_of(const std::string& request, const std::string& name)
{
    const size_t at = request.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "";
    const size_t begin = at + name.size() + 4;
    return request.substr(begin, request.find("\r\n", begin) - begin);
}

// Servers that never finish their answer to the first request.
namespace never_done {

const std::string kStatus = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n";

void drip(int fd, const std::atomic<bool>& stop)
{
    std::string pending;
    if (next_request(fd, pending, stop).empty())
        return;
    const std::string start = kStatus + "X-Drip: ";
    for (size_t i = 0; send_all(fd, std::string(1, i < start.size() ? start[i] : 'a'), stop); ++i) {
        if (!idle(500ms, stop))
            return;
    }
}

void header_flood(int fd, const std::atomic<bool>& stop)
{
    std::string pending;
    if (next_request(fd, pending, stop).empty() || !send_all(fd, kStatus, stop))
        return;
    std::string lines;
    for (int i = 0; lines.size() < 65536; ++i)
        lines += "X-Flood-" + std::to_string(i) + ": more\r\n";
    while (send_all(fd, lines, stop)) {
    }
}

// One header line that never ends: however fast the client reads it, only
// its deadline can end the open.
void long_header(int fd, const std::atomic<bool>& stop)
{
    std::string pending;
    if (next_request(fd, pending, stop).empty() || !send_all(fd, kStatus + "X-Long: ", stop))
        return;
    const std::string chunk(65536, 'a');
    while (send_all(fd, chunk, stop)) {
    }
}

// Each message of the client gets an HTTP status line, which the client
// takes for a request of the server's and answers with 501.
void wrong_status(int fd, const std::atomic<bool>& stop)
{
    std::string pending;
    while (!next_request(fd, pending, stop).empty()) {
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nCSeq: 1\r\n\r\n", stop))
            return;
    }
}

} // namespace never_done

// A camera that sets a session up plainly, then sends the access units it
// was given (each a list of NAL units) once, as RTP over the RTSP
// connection, 40 ms apart in RTP time. Its RTP time starts at 0, as some
// cameras' does, for which libavformat gives the first two pictures one
// timestamp.
class ScriptedCamera {
public:
    explicit ScriptedCamera(std::vector<std::vector<std::string>> pictures)
        : m_wire(wire(pictures)), m_peer([this](int fd, const std::atomic<bool>& stop) { serve(fd, stop); })
    {
    }
    std::string url() const { return m_peer.url("scripted"); }
    // True once the camera has sent every picture to count sessions.
    bool wait_sent(int count, std::chrono::milliseconds timeout)
    {
        return zvf_test::eventually([&] { return m_sent >= count; }, timeout);
    }

private:
    void serve(int fd, const std::atomic<bool>& stop)
    {
        std::string pending;
        for (std::string request = next_request(fd, pending, stop); !request.empty();
             request = next_request(fd, pending, stop)) {
            const std::string method = request.substr(0, request.find(' '));
            std::string reply = "RTSP/1.0 200 OK\r\nCSeq: " + header_of(request, "CSeq") + "\r\nSession: 5a5a\r\n";
            if (method == "DESCRIBE") {
                const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=scripted\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                        "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
                                        "a=fmtp:96 packetization-mode=1\r\na=control:track1\r\n";
                reply += "Content-Base: " + url() + "/\r\nContent-Type: application/sdp\r\nContent-Length: " +
                         std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
            } else if (method == "SETUP") {
                reply += "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
            } else {
                reply += "\r\n";
            }
            if (!send_all(fd, reply, stop))
                return;
            if (method == "PLAY") {
                for (const std::string& picture : m_wire) {
                    if (!send_all(fd, picture, stop))
                        return;
                }
                ++m_sent;
            }
        }
    }

    // One picture as interleaved RTP packets: its units aggregated (STAP-A)
    // up to 60000 bytes a packet, the last packet marked.
    static std::string packets(const std::vector<std::string>& units, uint32_t timestamp, uint16_t& sequence)
    {
        std::string out;
        for (size_t next = 0; next < units.size();) {
            std::string payload(1, '\x78');
            for (; next < units.size() && payload.size() + 2 + units[next].size() <= 60000; ++next) {
                payload += static_cast<char>(units[next].size() >> 8);
                payload += static_cast<char>(units[next].size() & 0xff);
                payload += units[next];
            }
            const bool last = next == units.size();
            const uint8_t header[] = {0x80,
                                      static_cast<uint8_t>((last ? 0x80 : 0) | 96),
                                      static_cast<uint8_t>(sequence >> 8),
                                      static_cast<uint8_t>(sequence & 0xff),
                                      static_cast<uint8_t>(timestamp >> 24),
                                      static_cast<uint8_t>(timestamp >> 16),
                                      static_cast<uint8_t>(timestamp >> 8),
                                      static_cast<uint8_t>(timestamp),
                                      0x5a,
                                      0x5a,
                                      0x5a,
                                      0x5a};
            ++sequence;
            std::string rtp(reinterpret_cast<const char*>(header), sizeof(header));
            rtp += payload;
            out += '$';
            out += '\0';
            out += static_cast<char>(rtp.size() >> 8);
            out += static_cast<char>(rtp.size() & 0xff);
            out += rtp;
        }
        return out;
    }

    // Every session gets the same packets, made once before any session: a
    // camera that makes tens of megabytes while it plays may, on a loaded
    // machine, stay silent past the module's socket time-out.
    static std::vector<std::string> wire(const std::vector<std::vector<std::string>>& pictures)
    {
        std::vector<std::string> made;
        uint16_t sequence = 0;
        for (size_t i = 0; i < pictures.size(); ++i)
            made.push_back(packets(pictures[i], static_cast<uint32_t>(i * 3600), sequence));
        return made;
    }

    const std::vector<std::string> m_wire;
    std::atomic<int> m_sent{0};
    TcpPeer m_peer;
};

int nal_type_at(const std::string& bytes, size_t header)
{
    return static_cast<unsigned char>(bytes[header]) & 0x1f;
}

// Header offsets of the NAL units behind four-byte start codes.
std::vector<size_t> unit_headers(const std::string& bytes)
{
    std::vector<size_t> headers;
    for (size_t at = bytes.find(kStartCode); at != std::string::npos; at = bytes.find(kStartCode, at + 4))
        headers.push_back(at + 4);
    return headers;
}

// What the process writes to its standard error (fd 2) while it lives: a
// host's stderr, where the module has nothing to say about a normal stream.
class StderrCapture {
public:
    StderrCapture()
    {
        std::fflush(stderr);
        char name[] = "/tmp/zvf_stderr.XXXXXX";
        m_file = mkstemp(name);
        if (m_file < 0)
            throw std::runtime_error("mkstemp failed");
        unlink(name);
        m_saved = dup(2);
        dup2(m_file, 2);
    }
    ~StderrCapture() { text(); }
    // Ends the capture; what was written.
    std::string text()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
            char buffer[4096];
            for (off_t at = 0;;) {
                const ssize_t got = pread(m_file, buffer, sizeof(buffer), at);
                if (got <= 0)
                    break;
                m_text.append(buffer, static_cast<size_t>(got));
                at += got;
            }
            ::close(m_file);
        }
        return m_text;
    }

private:
    int m_file = -1;
    int m_saved = -1;
    std::string m_text;
};

// Runs body on a thread of its own that first enters a network namespace
// of its own (only lo, which it brings up) and a mount namespace where
// /etc/hosts and /etc/resolv.conf hold the texts given: how the camera's
// name resolves is the test's, and no lookup leaves the namespace. The
// namespaces apply to that thread and the threads and processes it
// starts. Needs root. The reason it could not, or an empty text.
std::string with_own_names(const std::string& hosts, const std::string& resolv_conf, const std::function<void()>& body)
{
    zvf_test::TempDir dir;
    const std::pair<std::string, const std::string&> files[] = {{"/etc/hosts", hosts},
                                                                {"/etc/resolv.conf", resolv_conf}};
    for (const auto& [path, text] : files)
        std::ofstream(dir.path() / std::filesystem::path(path).filename()) << text;
    std::string error;
    std::thread runner([&] {
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            error = std::string("no namespaces of its own (root needed): ") + std::strerror(errno);
            return;
        }
        for (const auto& [path, text] : files) {
            const std::string ours = (dir.path() / std::filesystem::path(path).filename()).string();
            if (mount(ours.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                error = "cannot mount over " + path + ": " + std::strerror(errno);
                return;
            }
        }
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) != 0 &&
                        ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
        ::close(fd);
        if (!up) {
            error = "cannot bring lo up";
            return;
        }
        body();
    });
    runner.join();
    return error;
}

class RtspModuleLive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<zvf_test::TempDir>();
        RtspServer::Options options;
        options.key_interval = 5;
        s_server = std::make_unique<RtspServer>(s_dir->path(), options);
    }
    static void TearDownTestSuite()
    {
        s_server.reset();
        s_dir.reset();
    }
    static std::unique_ptr<zvf_test::TempDir> s_dir;
    static std::unique_ptr<RtspServer> s_server;
};
std::unique_ptr<zvf_test::TempDir> RtspModuleLive::s_dir;
std::unique_ptr<RtspServer> RtspModuleLive::s_server;

} // namespace rtsp_module_test

using namespace rtsp_module_test;

TEST(RtspModule, OpensOnlyRtspUrls)
{
    Listener listener;
    const std::string where = "127.0.0.1:" + std::to_string(listener.port());
    for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "http://" + where + "/x", "tcp://" + where, "tls://" + where,
                                  "rtp://" + where, "subfile,,0,10,:rtsp://" + where + "/x", ""}) {
        SCOPED_TRACE(url);
        Session session;
        EXPECT_LT(session.open(url), 0);
        EXPECT_EQ(listener.take_connections(100ms), 0);
        EXPECT_NE(session.log().find("only rtsp:// and rtsps://"), std::string::npos) << session.log();
    }
    // The same listener does see an RTSP client (which fails, as nothing answers).
    Session session;
    std::thread taker([&] { EXPECT_EQ(listener.take_connections(5000ms), 1); });
    EXPECT_LT(session.open("rtsp://" + where + "/x"), 0);
    taker.join();

    EXPECT_LT(Live555Tunnel_Open(nullptr, "rtsp://127.0.0.1/x"), 0);
    EXPECT_LT(Live555Tunnel_Open(session.tunnel(), nullptr), 0);
    EXPECT_LT(Live555Tunnel_Create(nullptr), 0);
}

TEST(RtspModule, RefusedConnectionFailsOpenAndLoopReturnsAtOnce)
{
    int port = 0;
    {
        Listener closed;
        port = closed.port();
    }
    Session session;
    const int result = session.open("rtsp://127.0.0.1:" + std::to_string(port) + "/live");
    EXPECT_LT(result, 0);
    EXPECT_EQ(Live555Tunnel_GetLastError(session.tunnel()), result);
    EXPECT_STRNE(Live555Tunnel_GetLastErrorMsg(session.tunnel()), "");
    session.start_loop();
    EXPECT_TRUE(session.wait_loop_returned(5s));
    EXPECT_TRUE(session.blocks().empty());
}

TEST_F(RtspModuleLive, DeliversWholePicturesInTheSourcesShape)
{
    for (const char* mount : {"h264", "h264-sprop", "mjpeg"}) {
        SCOPED_TRACE(mount);
        const bool jpeg = std::strcmp(mount, "mjpeg") == 0;
        Session session;
        ASSERT_EQ(session.open(s_server->url(mount)), 0) << session.log();
        session.start_loop();
        const auto blocks = session.wait_blocks(12);
        ASSERT_GE(blocks.size(), 12u) << session.log();
        int keys = 0;
        for (size_t i = 0; i < blocks.size(); ++i) {
            const Live555Block& block = blocks[i].block;
            const std::string& bytes = blocks[i].bytes;
            SCOPED_TRACE(i);
            ASSERT_NE(block.buffer, nullptr) << "result " << block.result;
            keys += block.flags & 1;
            if (i > 0) {
                // 25 pictures a second: timestamps 40 ms apart (100-ns units).
                const uint64_t step = block.timestamp - blocks[i - 1].block.timestamp;
                EXPECT_TRUE(block.timestamp > blocks[i - 1].block.timestamp && step % 400000 == 0) << step;
            }
            if (jpeg) {
                EXPECT_EQ(block.flags & 1, 1);
                EXPECT_EQ(bytes.substr(0, 2), "\xff\xd8");
                EXPECT_EQ(bytes.substr(bytes.size() - 2), "\xff\xd9");
                continue;
            }
            const auto headers = unit_headers(bytes);
            ASSERT_FALSE(headers.empty());
            EXPECT_EQ(headers.front(), 4u) << "no four-byte start code in front";
            EXPECT_NE(nal_type_at(bytes, headers.front()), 9) << "a delimiter in front";
            int pictures = 0;
            bool pps_before_slice = false;
            for (size_t header : headers) {
                const int type = nal_type_at(bytes, header);
                pps_before_slice = pps_before_slice || (type == 8 && pictures == 0);
                // A slice whose first_mb_in_slice is 0 starts a picture.
                if (type >= 1 && type <= 5 && (static_cast<unsigned char>(bytes[header + 1]) & 0x80) != 0)
                    ++pictures;
            }
            EXPECT_EQ(pictures, 1) << "one whole access unit per block";
            if (block.flags & 1) {
                EXPECT_EQ(nal_type_at(bytes, headers.front()), 7) << "key frames begin with the SPS";
                EXPECT_TRUE(pps_before_slice);
            }
        }
        // Key frames every five pictures: later ones are checked too (the
        // sprop mount sends its parameter sets with the first one only).
        EXPECT_GE(keys, 2);
    }
}

TEST_F(RtspModuleLive, ANormalStreamPrintsNothingOnTheHostsStderr)
{
    // Sessions closed while pictures flow, one closed right behind an
    // access unit delimiter, and one whose camera went away: what the
    // module has to say goes to its own logger, the host's stderr stays as
    // it was.
    StderrCapture stderr_text;
    for (const char* mount : {"h264", "h264-sprop"}) {
        Session session;
        ASSERT_EQ(session.open(s_server->url(mount)), 0) << session.log();
        session.start_loop();
        ASSERT_GE(session.wait_blocks(3).size(), 3u) << session.log();
        Live555Tunnel_Close(session.tunnel());
        session.end_loop();
    }
    {
        ScriptedCamera camera({{aud(), sps(0), pps(), idr()}, {aud(), idr()}, {aud()}});
        Session session;
        ASSERT_EQ(session.open(camera.url()), 0) << session.log();
        session.start_loop();
        ASSERT_GE(session.wait_blocks(2).size(), 2u) << session.log();
        Live555Tunnel_Close(session.tunnel());
        session.end_loop();
    }
    {
        zvf_test::TempDir dir;
        RtspServer server(dir.path(), RtspServer::Options{});
        Session session;
        ASSERT_EQ(session.open(server.url("h264")), 0) << session.log();
        session.start_loop();
        ASSERT_GE(session.wait_blocks(3).size(), 3u);
        server.kill();
        EXPECT_TRUE(session.wait_loop_returned(10s)) << session.log();
    }
    EXPECT_EQ(stderr_text.text(), "");
}

TEST_F(RtspModuleLive, CloseEndsTheLoopOfAFrozenCameraWithoutAResult)
{
    Session session(/*keep_buffers=*/true);
    ASSERT_EQ(session.open(s_server->url("h264")), 0) << session.log();
    session.start_loop();
    ASSERT_GE(session.wait_blocks(3).size(), 3u);
    s_server->pause();
    const auto closed_at = Clock::now();
    Live555Tunnel_Close(session.tunnel());
    // Far below the module's socket time-out of 5 s.
    const bool returned = session.wait_loop_returned(2500ms);
    const auto took = Clock::now() - closed_at;
    s_server->resume();
    ASSERT_TRUE(returned) << "the loop waited for the silent camera";
    EXPECT_LT(took, 2500ms);
    for (const Received& received : session.blocks())
        EXPECT_NE(received.block.buffer, nullptr) << "a close is no failure of the stream";
    // Buffers never given back are the module's to free at Destroy; one
    // given back twice, or one it never lent, is ignored.
    const Live555Block first = session.blocks().front().block;
    Live555Tunnel_FreeBuffer(session.tunnel(), first.buffer);
    Live555Tunnel_FreeBuffer(session.tunnel(), first.buffer);
    char foreign = 0;
    Live555Tunnel_FreeBuffer(session.tunnel(), &foreign);
}

TEST(RtspModule, ReportsTheEndWhenTheCameraGoes)
{
    zvf_test::TempDir dir;
    RtspServer server(dir.path(), RtspServer::Options{});
    Session session;
    ASSERT_EQ(session.open(server.url("h264")), 0) << session.log();
    session.start_loop();
    ASSERT_GE(session.wait_blocks(2).size(), 2u);
    server.kill();
    EXPECT_TRUE(session.wait_loop_returned(10s)) << session.log();
    const auto blocks = session.blocks();
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.back().block.buffer, nullptr);
    EXPECT_EQ(blocks.back().block.result, 1) << session.log();
}

TEST(RtspModule, OpenEndsWithinItsDeadlineWhateverTheServerSends)
{
    struct Case {
        const char* name;
        TcpPeer::Handler server;
    };
    const Case cases[] = {
        {"one byte every half second", never_done::drip},
        {"header lines without end", never_done::header_flood},
        {"a header line without end", never_done::long_header},
        {"HTTP status lines, a 501 ping-pong", never_done::wrong_status},
    };
    struct Outcome {
        std::mutex mutex;
        std::condition_variable done;
        bool returned = false;
        int result = 0;
        Clock::duration took{};
        std::string log;
    };
    // Each open takes the module's whole deadline: they run side by side.
    std::vector<std::unique_ptr<TcpPeer>> servers;
    std::vector<std::unique_ptr<Outcome>> outcomes;
    std::vector<std::thread> opens;
    for (const Case& c : cases) {
        servers.push_back(std::make_unique<TcpPeer>(c.server));
        outcomes.push_back(std::make_unique<Outcome>());
        opens.emplace_back([url = servers.back()->url("live"), &outcome = *outcomes.back()] {
            Session session;
            const auto start = Clock::now();
            const int result = session.open(url);
            std::lock_guard<std::mutex> lock(outcome.mutex);
            outcome.took = Clock::now() - start;
            outcome.result = result;
            outcome.log = session.log();
            outcome.returned = true;
            outcome.done.notify_all();
        });
    }
    const auto until = Clock::now() + 30s;
    for (size_t i = 0; i < opens.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        Outcome& outcome = *outcomes[i];
        std::unique_lock<std::mutex> lock(outcome.mutex);
        if (!outcome.done.wait_until(lock, until, [&] { return outcome.returned; })) {
            ADD_FAILURE() << "open still running";
            continue;
        }
        // From the open call: the deadline's 15 s, give or take.
        EXPECT_GE(milliseconds(outcome.took), 14000);
        EXPECT_LE(milliseconds(outcome.took), 18000);
        EXPECT_LT(outcome.result, 0);
        EXPECT_NE(outcome.log.find("no session within 15 s"), std::string::npos) << outcome.log;
    }
    // Ending the servers ends any open still running.
    servers.clear();
    for (std::thread& open : opens)
        open.join();
}

TEST(RtspModule, HugeParameterSetsAreNotPutInFrontOfLaterKeyFrames)
{
    // One key frame with 255 picture sets of 50 KB that its slice does not
    // name: 12.8 MB that each later 12-byte key frame would carry, and a
    // paused reader hold many times over.
    std::vector<std::string> first{sps(0), pps()};
    for (uint32_t id = 1; id < 256; ++id)
        first.push_back(pps(id) + std::string(50000, '\x5a'));
    first.push_back(idr());
    ScriptedCamera camera({first, {idr()}, {idr()}, {idr()}});
    Session session;
    ASSERT_EQ(session.open(camera.url()), 0) << session.log();
    session.start_loop();
    const auto blocks = session.wait_blocks(3);
    ASSERT_GE(blocks.size(), 3u) << session.log();
    EXPECT_GT(blocks[0].block.size, 12 * 1000 * 1000) << "the camera's own key frame goes out as it came";
    for (size_t i = 1; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(blocks[i].block.buffer, nullptr) << "result " << blocks[i].block.result;
        EXPECT_EQ(blocks[i].block.flags & 1, 1);
        const std::string expected = kStartCode + sps(0) + kStartCode + pps() + kStartCode + idr();
        EXPECT_EQ(blocks[i].bytes.size(), expected.size());
        EXPECT_TRUE(blocks[i].bytes == expected);
    }
    const std::string log = session.log();
    const std::string told = "255 parameter sets of more than 4096 bytes dropped";
    EXPECT_NE(log.find(told), std::string::npos) << log;
    EXPECT_EQ(log.find("parameter sets of more than", log.find(told) + told.size()), std::string::npos)
        << "said once: " << log;
}

TEST(RtspModule, TheOpenDeadlineCoversResolvingTheCamerasName)
{
    // The camera is named, and its resolver never answers (a UDP socket that
    // reads nothing). The C library's resolver waits for it as long as
    // resolv.conf says, here 30 s; the open must end with its deadline.
    const std::string resolv_conf = "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    const std::string error = with_own_names("127.0.0.1 localhost\n", resolv_conf, [] {
        const int resolver = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(53);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(resolver, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
        Session session;
        const auto start = Clock::now();
        const int result = session.open("rtsp://camera.zelvo.test:554/live");
        const long long took = milliseconds(Clock::now() - start);
        EXPECT_GE(took, 14000);
        EXPECT_LE(took, 18000);
        EXPECT_LT(result, 0);
        EXPECT_NE(session.log().find("no session within 15 s"), std::string::npos) << session.log();
        char query[512];
        EXPECT_GT(recv(resolver, query, sizeof(query), MSG_DONTWAIT), 0) << "the resolver was never asked";
        ::close(resolver);
    });
    EXPECT_EQ(error, "");
}

TEST(RtspModule, ACameraNamedByItsHostName)
{
    // The name stands for an IPv6 and an IPv4 address, and the camera
    // listens on the IPv4 one alone: where the resolver puts ::1 first, as
    // it does with IPv6 on lo, the open moves on to the next address.
    const std::string error = with_own_names("::1 camera.zelvo.test\n127.0.0.1 camera.zelvo.test\n",
                                             "nameserver 127.0.0.1\n", [] {
        zvf_test::TempDir dir;
        RtspServer server(dir.path(), RtspServer::Options{});
        const std::string where = "camera.zelvo.test:" + std::to_string(server.port()) + "/h264";
        addrinfo* found = nullptr;
        ASSERT_EQ(getaddrinfo("camera.zelvo.test", nullptr, nullptr, &found), 0);
        const bool ipv6_first = found->ai_family == AF_INET6;
        freeaddrinfo(found);

        struct Case {
            std::string url;
            bool opens;
            const char* told; // a line of the log
        };
        const Case cases[] = {
            {"rtsp://" + where, true, ipv6_first ? "address 1 of 2 failed" : "h264 video"},
            // The host follows the login's last '@'.
            {"rtsp://viewer:pa@ss@" + where, true, "h264 video"},
            {"rtsp://[::ffff:127.0.0.1]:" + std::to_string(server.port()) + "/h264", true, "h264 video"},
            {"rtsp://nowhere.zelvo.test:" + std::to_string(server.port()) + "/h264", false, "does not resolve"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.url);
            Session session;
            const auto start = Clock::now();
            EXPECT_EQ(session.open(c.url) == 0, c.opens) << session.log();
            EXPECT_LT(milliseconds(Clock::now() - start), 10000);
            EXPECT_NE(session.log().find(c.told), std::string::npos) << session.log();
            if (c.opens) {
                session.start_loop();
                EXPECT_FALSE(session.wait_blocks(1).empty()) << session.log();
            }
        }
    });
    EXPECT_EQ(error, "");
}

TEST(RtspModule, APictureOfMoreThan32MegabytesIsDropped)
{
#if defined(__SANITIZE_THREAD__)
    // The camera of this test, in this process, sends 32 MB: under the
    // thread sanitizer it is slower than the module's socket time-out. The
    // case is about size, not threads; the other builds run it.
    GTEST_SKIP() << "too slow under the thread sanitizer";
#endif
    // The RTP payloads of one timestamp make one picture, and a camera may
    // send them without end: past 32 MB the picture goes, not the stream.
    std::vector<std::string> endless{sps(0), pps(), idr()};
    const std::string filler = idr(0, 1) + std::string(59000, '\x5a'); // later slices of the picture
    for (size_t bytes = 0; bytes <= (size_t{32} << 20); bytes += filler.size())
        endless.push_back(filler);
    ScriptedCamera camera({{sps(0), pps(), idr()}, endless, {idr()}, {idr()}, {idr()}});
    Session session;
    ASSERT_EQ(session.open(camera.url()), 0) << session.log();
    session.start_loop();
    const auto blocks = session.wait_blocks(3);
    ASSERT_GE(blocks.size(), 3u) << session.log();
    const std::string whole = kStartCode + sps(0) + kStartCode + pps() + kStartCode + idr();
    for (const Received& received : blocks) {
        ASSERT_NE(received.block.buffer, nullptr) << "result " << received.block.result;
        EXPECT_EQ(received.block.size, static_cast<int32_t>(whole.size()));
    }
    EXPECT_NE(session.log().find("a picture of more than 33554432 bytes dropped"), std::string::npos) << session.log();
}

TEST(RtspModule, AnAccessUnitOfManySequenceParameterSets)
{
    // 490 kB of short, distinct sequence parameter sets of one size in one
    // key frame, the stream's own last; the key frames behind it bring none.
    std::vector<std::string> many;
    for (uint32_t i = 0; i < 44500; ++i) // ids, then levels, then constraint flags: no two alike
        many.push_back(sps(3 + i % 28, (i / 28) % 256, (i / 7168) << 3));
    many.insert(many.end(), {sps(0), pps(), idr()});
    ScriptedCamera camera({many, {idr()}, {idr()}});
    {
        Session session;
        ASSERT_EQ(session.open(camera.url()), 0) << session.log();
        session.start_loop();
        const auto blocks = session.wait_blocks(2, 60s);
        ASSERT_GE(blocks.size(), 2u) << session.log();
        const Received& later = blocks[1];
        ASSERT_NE(later.block.buffer, nullptr) << "result " << later.block.result;
        EXPECT_EQ(later.block.flags & 1, 1);
        // One set of each id in front, the stream's own first (id 0).
        const auto headers = unit_headers(later.bytes);
        ASSERT_FALSE(headers.empty());
        int sequence_sets = 0;
        int picture_sets = 0;
        for (size_t header : headers) {
            sequence_sets += nal_type_at(later.bytes, header) == 7 ? 1 : 0;
            picture_sets += nal_type_at(later.bytes, header) == 8 ? 1 : 0;
        }
        EXPECT_LE(sequence_sets, 32);
        EXPECT_LE(picture_sets, 256);
        EXPECT_EQ(later.bytes.compare(0, 4 + sps(0).size(), kStartCode + sps(0)), 0);
        EXPECT_EQ(nal_type_at(later.bytes, headers.back()), 5);
        EXPECT_EQ(picture_sets + sequence_sets + 1, static_cast<int>(headers.size()));
    }
    {
        // Closed while its loop takes that key frame in: the loop ends
        // without working through it for long (the bound is generous for
        // sanitizers on a loaded machine).
        Session session;
        ASSERT_EQ(session.open(camera.url()), 0) << session.log();
        session.start_loop();
        ASSERT_TRUE(camera.wait_sent(2, 20s));
        // The key frame has arrived, and is being taken in.
        std::this_thread::sleep_for(200ms);
        const auto closed_at = Clock::now();
        Live555Tunnel_Close(session.tunnel());
        session.end_loop();
        EXPECT_LT(milliseconds(Clock::now() - closed_at), 10000);
    }
}
