// Our P2P platform layer over TCP (see zelvo_p2p.h and P2pWire.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StartThread.h"
#include "P2pWire.h"
#include "zelvo_p2p.h"

// Each call compares a caller's record_size field with these sizeof values and rejects any
// mismatch, so these checks stop a build whose record layouts drift from what callers pass.
static_assert(sizeof(ZelvoP2pConnectParams) == 20, "connect record");
static_assert(sizeof(ZelvoP2pSessionInfo) == 156, "session information record");
static_assert(sizeof(ZelvoAvClientStartIn) == 56, "AV start record");
static_assert(sizeof(ZelvoAvClientStartOut) == 24, "AV start result record");

namespace zelvo_p2p {

using Clock = std::chrono::steady_clock;

// Session ids and AV channel indices are positions in Platform's fixed arrays, so these bound what
// IOTC_Get_SessionID and avClientStartEx can hand out.
constexpr int kMaxSessions = 64;
constexpr int kMaxChannels = 256;
// avSendIOCtrl rejects a longer body with ZP2P_INVALID_ARGUMENT before anything is sent.
constexpr int kMaxIoCtrlBody = 64 * 1024;
// Counted from the moment the IO-control message was written; past it avSendIOCtrl answers
// ZP2P_TIMED_OUT unless the acknowledgement arrived meanwhile.
constexpr auto kIoCtrlAckTimeout = std::chrono::seconds(10);
// Bound of every write: a device that stops reading must not hold a caller,
// nor IOTC_Session_Close behind it, for good.
constexpr auto kSendTimeout = std::chrono::seconds(5);
// Frames wait in a queue until the reader takes them. Once it holds
// kMaxQueuedFrames frames or kHoldQueuedBytes, the receive thread takes
// nothing more off the socket, so that TCP flow control slows the device
// instead of frames being lost, and it goes on once the reader has taken
// half. Replies travel behind the frames, so while a caller awaits one the
// thread reads on; only past kMaxQueuedBytes are frames dropped (and
// reported once as lost).
constexpr size_t kMaxQueuedFrames = 1024;
// 16 MiB. The receive thread resumes once the queue is down to 8 MiB and 512 frames
// (queue_half_empty_locked).
constexpr size_t kHoldQueuedBytes = 16u << 20;
// 32 MiB. The queue only grows past kHoldQueuedBytes while a reply is awaited; a frame that would
// push it past this bound becomes part of a lost marker instead.
constexpr size_t kMaxQueuedBytes = 32u << 20;
// The socket's buffers, which the kernel would otherwise let grow to many
// megabytes. The receive buffer bounds what lies between a held queue and an
// awaited reply, and so how long the reply takes and how far the queue grows
// for it. Only control messages go out (an IO-control body is 64 KB at
// most), and a fixed send buffer stays full once the device stops reading,
// rather than growing while it trickles in, so the time-out sees the stall.
constexpr int kReceiveBuffer = 512 * 1024;
// Both sizes are applied in tcp_connect before connect().
constexpr int kSendBuffer = 128 * 1024;

// One queued frame. A state other than kFrameWhole makes avRecvFrameData2 return an error code
// with the frame's number and no data.
struct Frame {
    std::string bytes;
    char info[wire::kFrameInfoSize];
    uint32_t number = 0;
    uint8_t state = wire::kFrameWhole;
};

// What a queued frame counts against the queue's bounds, small ones included.
size_t queued_cost(const Frame& frame)
{
    // Adding sizeof(Frame) means many empty frames still fill the byte bound: 1000 frames of 0
    // bytes count 1000 * sizeof(Frame), not 0.
    return frame.bytes.size() + sizeof(Frame);
}

// Shared by the platform tables, the receive thread and each call in progress. The shared pointer
// keeps it alive for a call that began before IOTC_Session_Close emptied its slot.
struct Session {
    // Guards every member below but fd (write_mutex) and receiver (teardown_mutex).
    std::mutex mutex;
    // Notified by the receive thread after every message and by close, stop and exit calls; every
    // waiting call re-checks its own predicate.
    std::condition_variable changed;

    bool connected = false;   // the device accepted the hello
    bool closing = false;     // IOTC_Session_Close has begun
    // Set when the device sent Bye or the connection ended other than by a failure; ended_code
    // tells it apart from broken.
    bool remote_closed = false;
    bool broken = false;      // the connection failed, or a write to it timed out
    bool link_ending = false; // end_link has begun: the receive thread leaves

    std::string device_id;
    std::string remote_ip;
    uint16_t remote_port = 0;
    int8_t nat_type = 0;
    uint32_t device_version = 0;

    bool hello_replied = false;
    bool hello_cut = false; // the reply was shorter than its record
    int32_t hello_status = 0;
    // Counts AV start calls still awaiting their reply; while above zero a full queue does not
    // hold the receive thread, so the reply can arrive behind the frames.
    int av_starts_pending = 0;
    bool av_replied = false;
    bool av_cut = false;
    int32_t av_status = 0;
    uint8_t av_resend = 0;
    uint8_t av_two_way = 0;

    // The channel this session holds in Platform::channels, or -1. Calls by index check it still
    // matches, so an index stopped or closed meanwhile is refused.
    int av_index = -1;
    uint64_t exit_generation = 0; // raised by avSendIOCtrlExit and avClientStop
    uint32_t next_sequence = 1;
    // Only sequences in awaited get an entry in acks, so an acknowledgement arriving after its
    // call gave up is dropped.
    std::set<uint32_t> awaited;
    std::map<uint32_t, int> acks; // sequence -> the call's result

    std::deque<Frame> frames;
    size_t queued_bytes = 0;      // the sum of the frames' queued_cost
    // Lets wake_receiver_locked skip the notification when the thread is not waiting.
    bool receiver_held = false;   // the receive thread waits on room
    std::condition_variable room;

    // Held across a whole message so two callers' bytes never interleave, and while fd is shut
    // down or closed.
    std::mutex write_mutex;
    int fd = -1;

    // Serialises starting the receive thread in IOTC_Connect_ByUIDEx with joining it in end_link.
    std::mutex teardown_mutex;
    std::thread receiver;

    bool ended_locked() const { return remote_closed || broken; }

    bool queue_full_locked() const { return frames.size() >= kMaxQueuedFrames || queued_bytes >= kHoldQueuedBytes; }
    bool queue_half_empty_locked() const
    {
        // Hysteresis: a thread held at 1024 frames goes on only once the reader has taken them
        // down to 512 and the bytes to 8 MiB, not after each single frame.
        return frames.size() <= kMaxQueuedFrames / 2 && queued_bytes <= kHoldQueuedBytes / 2;
    }
    // A caller waits for the hello's reply (until the device accepts it), an
    // AV start's reply or an IO-control's acknowledgement.
    bool reply_awaited_locked() const { return !connected || av_starts_pending > 0 || !awaited.empty(); }
    // Called after a change that may let a held receive thread go on.
    void wake_receiver_locked()
    {
        if (receiver_held)
            room.notify_one();
    }
};

// A session's pointer sits in sessions at its id and, after a successful AV start, in channels at
// its av_index as well.
struct Platform {
    std::mutex mutex;
    bool initialised = false;
    // 0 until avInitialize and again after avDeInitialize; avClientStartEx refuses while it is 0
    // and searches for a free channel only below it.
    int max_channels = 0;
    int region = 0;
    std::array<std::shared_ptr<Session>, kMaxSessions> sessions;
    std::array<std::shared_ptr<Session>, kMaxChannels> channels;
};

// Never destroyed: receive threads and late callers may outlive static
// destruction at process exit.
Platform& platform()
{
    // Allocated once and leaked on purpose, so the mutex and tables stay valid for any thread
    // still running at exit.
    static Platform* p = new Platform;
    return *p;
}

// Returns a copy of the pointer taken under the platform lock, so the session outlives a
// concurrent close; null for an id out of range or an empty slot.
std::shared_ptr<Session> session_at(int session_id)
{
    if (session_id < 0 || session_id >= kMaxSessions)
        return nullptr;
    Platform& p = platform();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.sessions[session_id];
}

std::shared_ptr<Session> channel_at(int av_index)
{
    if (av_index < 0 || av_index >= kMaxChannels)
        return nullptr;
    Platform& p = platform();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.channels[av_index];
}

// ---- Device map ------------------------------------------------------------

// One line without its '\n'; false at the end of the file.
bool read_line(std::FILE* in, std::string& line)
{
    // Reads character by character; a last line without '\n' is still returned, so "a\nb" yields
    // "a", then "b", then false.
    line.clear();
    int c = 0;
    while ((c = std::getc(in)) != EOF && c != '\n')
        line.push_back(static_cast<char>(c));
    return c == '\n' || !line.empty();
}

// The file named by the environment variable holds lines "id host:port" with '#' starting a
// comment. The first line whose id matches decides: a malformed target there returns false without
// looking further. The host must be a literal IPv4 address; names are not resolved.
bool find_device(const std::string& device_id, sockaddr_in& address)
{
    const char* path = std::getenv(ZELVO_P2P_DEVICE_MAP_ENV);
    if (path == nullptr || *path == '\0')
        return false;
    // "e": close-on-exec from the open, so a child the host spawns meanwhile
    // inherits nothing of ours.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path, "re"), &std::fclose);
    if (!in)
        return false;
    std::string line;
    // Stops after 100000 lines, so a huge or endless file cannot hold the connecting caller for
    // long.
    for (int lines = 0; lines < 100000 && read_line(in.get(), line); ++lines) {
        const size_t hash = line.find('#');
        if (hash != std::string::npos)
            line.resize(hash);
        std::istringstream fields(line);
        std::string id, target;
        if (!(fields >> id >> target) || id != device_id)
            continue;
        // rfind takes the last colon, so a target ending in ":7000" gives port 7000 and everything
        // before that colon as the host.
        const size_t colon = target.rfind(':');
        if (colon == std::string::npos)
            return false;
        const std::string host = target.substr(0, colon);
        char* end = nullptr;
        const long port = std::strtol(target.c_str() + colon + 1, &end, 10);
        // Rejects trailing text such as "7000x" and an empty port, for which strtol returns 0.
        if (*end != '\0' || port < 1 || port > 65535)
            return false;
        std::memset(&address, 0, sizeof(address));
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        return inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
    }
    return false;
}

// A connected TCP socket, or a negative result code.
int tcp_connect(const sockaddr_in& address, Clock::time_point deadline)
{
    // Non-blocking so the connect can be bounded by the caller's deadline; blocking mode is
    // restored once it succeeded.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return ZP2P_CONNECTION_FAILED;
    // Before connecting: the window scale is agreed on in the handshake.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof(kSendBuffer));
    int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    if (result != 0 && errno == EINPROGRESS) {
        pollfd pfd{fd, POLLOUT, 0};
        // A deadline already passed polls with 0, so the connect still gets one immediate check.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        result = ::poll(&pfd, 1, left > 0 ? static_cast<int>(left) : 0);
        if (result == 0) {
            ::close(fd);
            return ZP2P_TIMED_OUT;
        }
        int error = 0;
        socklen_t length = sizeof(error);
        // SO_ERROR holds the outcome of the asynchronous connect; it is put into errno so the
        // shared failure path below maps it like a synchronous failure.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        errno = error;
        result = error == 0 ? 0 : -1;
    }
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        // Nobody listens: the device is offline for now.
        return error == ECONNREFUSED ? ZP2P_NOT_REACHABLE_NOW : ZP2P_CONNECTION_FAILED;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int one = 1;
    // Control messages are small; without TCP_NODELAY the kernel could delay them while it waits
    // to coalesce them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
}

// ---- Receiving ---------------------------------------------------------------

void queue_frame(Session& s, Frame&& frame)
{
    // A single lost marker stands for a whole run of dropped frames, and its number follows the
    // latest frame dropped. The marker's own cost is counted, so queued_bytes can exceed
    // kMaxQueuedBytes by one sizeof(Frame).
    if (s.queued_bytes + queued_cost(frame) > kMaxQueuedBytes) {
        if (s.frames.empty() || s.frames.back().state != wire::kFrameLost) {
            Frame lost;
            lost.state = wire::kFrameLost;
            std::memset(lost.info, 0, sizeof(lost.info));
            s.queued_bytes += queued_cost(lost);
            s.frames.push_back(std::move(lost));
        }
        s.frames.back().number = frame.number;
        return;
    }
    s.queued_bytes += queued_cost(frame);
    s.frames.push_back(std::move(frame));
}

// Holds the receive thread while the frame queue is full and no caller
// awaits a reply. False once the link is ending.
bool wait_for_room(Session& s)
{
    std::unique_lock<std::mutex> lock(s.mutex);
    // Callers that begin to await a reply call wake_receiver_locked, so a thread held here goes on
    // reading and the reply is not stuck behind the frames.
    if (s.queue_full_locked() && !s.reply_awaited_locked()) {
        s.receiver_held = true;
        s.room.wait(lock, [&] { return s.link_ending || s.reply_awaited_locked() || s.queue_half_empty_locked(); });
        s.receiver_held = false;
    }
    return !s.link_ending;
}

// The result of an IO-control call from its acknowledgement.
void take_ack(Session& s, wire::Reader& in)
{
    const uint32_t sequence = in.u32();
    // Read before the status: an acknowledgement cut after its sequence still ends its own call,
    // with ZP2P_PROTOCOL_ERROR.
    const bool has_sequence = in.ok();
    const int32_t status = in.i32();
    const int result = in.ok() && status == 0 ? ZP2P_OK : ZP2P_PROTOCOL_ERROR;
    if (has_sequence) {
        if (s.awaited.count(sequence))
            s.acks[sequence] = result;
        return;
    }
    // Cut before its sequence: it cannot be told which call it ends, so none
    // of them can count on theirs.
    for (const uint32_t awaited : s.awaited)
        s.acks[awaited] = ZP2P_PROTOCOL_ERROR;
}

// One thread per connection, holding its own reference to the session. recv_message runs without
// the mutex so callers are never held by a slow read.
void receive(std::shared_ptr<Session> session, int fd)
{
    pthread_setname_np(pthread_self(), "zelvo-p2p-recv");
    Session& s = *session;
    std::string payload;
    for (;;) {
        if (!wait_for_room(s))
            return;
        wire::Kind kind{};
        const wire::Received r = wire::recv_message(fd, kind, payload);
        std::lock_guard<std::mutex> lock(s.mutex);
        // A partial message, a read failure, an orderly end and Bye all end the thread; only
        // Broken sets broken, every other case sets remote_closed.
        if (r != wire::Received::Message || kind == wire::Kind::Bye) {
            if (r == wire::Received::Broken)
                s.broken = true;
            else
                s.remote_closed = true;
            s.changed.notify_all();
            return;
        }
        wire::Reader in(payload);
        switch (kind) {
        case wire::Kind::HelloReply:
            // Fields are read in order; a payload shorter than the record makes the reader not ok,
            // which hello_cut turns into ZP2P_PROTOCOL_ERROR in IOTC_Connect_ByUIDEx.
            s.hello_status = in.i32();
            s.nat_type = static_cast<int8_t>(in.u8());
            s.device_version = in.u32();
            s.hello_cut = !in.ok();
            s.hello_replied = true;
            break;
        case wire::Kind::AvStartReply:
            s.av_status = in.i32();
            s.av_resend = in.u8();
            s.av_two_way = in.u8();
            s.av_cut = !in.ok();
            s.av_replied = true;
            break;
        case wire::Kind::IoCtrlAck:
            take_ack(s, in);
            break;
        case wire::Kind::Frame: {
            Frame frame;
            const std::string info = in.bytes(wire::kFrameInfoSize);
            std::memset(frame.info, 0, sizeof(frame.info));
            std::memcpy(frame.info, info.data(), info.size());
            frame.number = in.u32();
            frame.state = in.u8();
            // A frame whose header is cut is dropped without a lost marker.
            if (!in.ok())
                break;
            // Everything after the header is the frame's data.
            frame.bytes.assign(in.here(), in.remaining());
            queue_frame(s, std::move(frame));
            break;
        }
        default:
            break; // unknown kinds are skipped: a newer device may send more
        }
        // Notified after every message, frames included, so waiters re-check their predicates.
        s.changed.notify_all();
    }
}

// Ends the connection of a session: the receive thread is joined and the
// socket closed. Safe to call more than once and from several threads.
void end_link(Session& s)
{
    // The order matters: mark link_ending and wake a held thread, shut the socket down so a
    // blocked read returns, join, and only then close. Closing before the join could let the
    // descriptor number be reused by the host while the receive thread still reads from it.
    std::lock_guard<std::mutex> teardown(s.teardown_mutex);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.link_ending = true;
        s.wake_receiver_locked();
    }
    {
        std::lock_guard<std::mutex> write(s.write_mutex);
        if (s.fd >= 0)
            ::shutdown(s.fd, SHUT_RDWR);
    }
    if (s.receiver.joinable())
        s.receiver.join();
    std::lock_guard<std::mutex> write(s.write_mutex);
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
}

// A write that times out may have left part of a message on the wire: the
// link carries nothing more, and the receive thread ends with it.
bool send_to(Session& s, wire::Writer& message)
{
    // On a time-out the socket is shut down as well, which also ends the receive thread's read.
    std::lock_guard<std::mutex> lock(s.write_mutex);
    {
        std::lock_guard<std::mutex> state(s.mutex);
        if (s.broken)
            return false;
    }
    if (s.fd < 0)
        return false;
    const wire::Sent sent = wire::send_message(s.fd, message, Clock::now() + kSendTimeout);
    if (sent == wire::Sent::TimedOut) {
        {
            std::lock_guard<std::mutex> state(s.mutex);
            s.broken = true;
            s.changed.notify_all();
        }
        ::shutdown(s.fd, SHUT_RDWR);
    }
    return sent == wire::Sent::All;
}

int ended_code(const Session& s)
{
    return s.broken ? ZP2P_REMOTE_TIMEOUT : ZP2P_CLOSED_BY_REMOTE;
}

// Requires s.mutex held and a non-empty queue; wakes a held receive thread once the queue is down
// to half.
void pop_frame(Session& s)
{
    s.queued_bytes -= queued_cost(s.frames.front());
    s.frames.pop_front();
    if (s.queue_half_empty_locked())
        s.wake_receiver_locked();
}

// Clears only per-connection state: closing, av_index, exit_generation, next_sequence and awaited
// carry over, so a closed session stays closed.
void reset_link_state(Session& s)
{
    s.connected = false;
    s.remote_closed = s.broken = s.link_ending = false;
    s.hello_replied = s.av_replied = false;
    s.frames.clear();
    s.queued_bytes = 0;
}

} // namespace zelvo_p2p

using namespace zelvo_p2p;

extern "C" {

const char* IOTC_Get_Version_String(void)
{
    return "zelvo-p2p 1.0.0";
}

const char* avGetAVApiVersionString(void)
{
    return "zelvo-av 1.0.0";
}

int IOTC_Initialize2(int options)
{
    // Only options 0 are accepted.
    if (options != 0)
        return ZP2P_INVALID_ARGUMENT;
    Platform& p = platform();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.initialised = true;
    return ZP2P_OK;
}

int avInitialize(int max_channels)
{
    if (max_channels <= 0)
        return ZP2P_INVALID_ARGUMENT;
    Platform& p = platform();
    std::lock_guard<std::mutex> lock(p.mutex);
    // Clamped to the table size, and the effective count returned: avInitialize(1000) returns 256.
    p.max_channels = max_channels < kMaxChannels ? max_channels : kMaxChannels;
    return p.max_channels;
}

int TUTK_SDK_Set_Region(int region)
{
    // Accepts 0 through 4 and stores the value.
    if (region < 0 || region > 4)
        return ZP2P_INVALID_ARGUMENT;
    Platform& p = platform();
    std::lock_guard<std::mutex> lock(p.mutex);
    p.region = region;
    return ZP2P_OK;
}

int IOTC_Get_SessionID(void)
{
    Platform& p = platform();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (!p.initialised)
        return ZP2P_NOT_INITIALISED;
    // Takes the lowest free slot and creates its Session at once, so the id is valid for a connect
    // straight away.
    for (int i = 0; i < kMaxSessions; ++i) {
        if (!p.sessions[i]) {
            p.sessions[i] = std::make_shared<Session>();
            return i;
        }
    }
    return ZP2P_NO_FREE_SESSION;
}

int IOTC_Connect_ByUIDEx(const char* device_id, int session_id, const ZelvoP2pConnectParams* params)
{
    if (device_id == nullptr || *device_id == '\0' || std::strlen(device_id) >= 64 || params == nullptr ||
        params->record_size != sizeof(ZelvoP2pConnectParams) || params->auth_type != 0)
        return ZP2P_INVALID_ARGUMENT;
    const std::shared_ptr<Session> session = session_at(session_id);
    if (!session)
        return ZP2P_INVALID_SESSION;
    Session& s = *session;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Refuses a session being closed or already connected; the reset clears what an earlier
        // failed attempt left.
        if (s.closing || s.connected)
            return ZP2P_INVALID_SESSION;
        reset_link_state(s);
    }
    sockaddr_in address{};
    if (!find_device(device_id, address))
        return ZP2P_UNKNOWN_DEVICE;

    // Defaults to 20 s when timeout_s is 0 or less; the one deadline covers both the TCP connect
    // and the hello's reply.
    const auto deadline = Clock::now() + std::chrono::seconds(params->timeout_s > 0 ? params->timeout_s : 20);
    const int fd = tcp_connect(address, deadline);
    if (fd < 0)
        return fd;
    {
        // IOTC_Session_Close may have run during the TCP connect. end_link also takes
        // teardown_mutex, so either closing is seen here, or end_link finds this receiver and
        // joins it.
        std::lock_guard<std::mutex> teardown(s.teardown_mutex);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.closing) {
                ::close(fd);
                return ZP2P_INVALID_SESSION;
            }
        }
        // A joinable receiver means another connect on this session got this far first.
        if (s.receiver.joinable()) {
            ::close(fd);
            return ZP2P_INVALID_SESSION;
        }
        {
            std::lock_guard<std::mutex> write(s.write_mutex);
            s.fd = fd;
        }
        s.receiver = zvf_threads::start(receive, session, fd);
    }

    char key[8];
    std::memcpy(key, params->auth_key, sizeof(key));
    wire::Writer hello(wire::Kind::Hello);
    hello.text(device_id).bytes(key, sizeof(key));
    int result = ZP2P_CONNECTION_FAILED;
    if (send_to(s, hello)) {
        std::unique_lock<std::mutex> lock(s.mutex);
        // Bounded by the same deadline as the TCP connect.
        s.changed.wait_until(lock, deadline, [&] { return s.hello_replied || s.ended_locked() || s.closing; });
        if (s.closing)
            result = ZP2P_INVALID_SESSION;
        else if (!s.hello_replied)
            result = s.ended_locked() ? ZP2P_CONNECTION_FAILED : ZP2P_TIMED_OUT;
        else if (s.hello_cut)
            result = ZP2P_PROTOCOL_ERROR;
        else if (s.hello_status == wire::kAccepted)
            result = session_id;
        else if (s.hello_status == wire::kOffline)
            result = ZP2P_NOT_REACHABLE_NOW;
        else if (s.hello_status == wire::kWrongKey)
            result = ZP2P_WRONG_KEY;
        else
            result = ZP2P_CONNECTION_FAILED;
        // Only an accepted hello marks the session connected; every other result falls through to
        // end_link, which joins the thread and closes the socket before the state is reset.
        if (result == session_id) {
            s.connected = true;
            s.device_id = device_id;
            char ip[INET_ADDRSTRLEN] = {};
            inet_ntop(AF_INET, &address.sin_addr, ip, sizeof(ip));
            s.remote_ip = ip;
            s.remote_port = ntohs(address.sin_port);
            return result;
        }
    }
    end_link(s);
    std::lock_guard<std::mutex> lock(s.mutex);
    reset_link_state(s);
    return result;
}

int IOTC_Session_Check_Ex(int session_id, ZelvoP2pSessionInfo* info)
{
    if (info == nullptr || info->record_size != sizeof(ZelvoP2pSessionInfo))
        return ZP2P_INVALID_ARGUMENT;
    const std::shared_ptr<Session> session = session_at(session_id);
    if (!session)
        return ZP2P_INVALID_SESSION;
    std::lock_guard<std::mutex> lock(session->mutex);
    if (!session->connected || session->closing)
        return ZP2P_INVALID_SESSION;
    const uint32_t record_size = info->record_size;
    // Zeroes the whole record but keeps record_size; strncpy with one byte less leaves the
    // terminator from the memset even for long strings.
    std::memset(info, 0, sizeof(*info));
    info->record_size = record_size;
    std::strncpy(info->remote_ip, session->remote_ip.c_str(), sizeof(info->remote_ip) - 1);
    info->remote_port = session->remote_port;
    // A device reached through the map is always on a directly routed network.
    info->mode = ZP2P_MODE_LAN;
    info->nat_type = session->nat_type;
    info->device_version = session->device_version;
    std::strncpy(info->device_id, session->device_id.c_str(), sizeof(info->device_id) - 1);
    return ZP2P_OK;
}

int avClientStartEx(const ZelvoAvClientStartIn* in, ZelvoAvClientStartOut* out)
{
    if (in == nullptr || out == nullptr || in->record_size != sizeof(ZelvoAvClientStartIn) ||
        out->record_size != sizeof(ZelvoAvClientStartOut) || in->account == nullptr || in->password == nullptr)
        return ZP2P_INVALID_ARGUMENT;
    {
        Platform& p = platform();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (p.max_channels <= 0)
            return ZP2P_NOT_INITIALISED;
    }
    const std::shared_ptr<Session> session = session_at(in->session_id);
    if (!session)
        return ZP2P_INVALID_SESSION;
    Session& s = *session;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (!s.connected || s.closing)
            return ZP2P_INVALID_SESSION;
        // One AV channel per session: a second start while one is held is refused.
        if (s.av_index >= 0)
            return ZP2P_NO_FREE_CHANNEL;
        if (s.ended_locked())
            return ended_code(s);
        s.av_replied = false;
        // Counted and the receiver woken before the request goes out, so a held receive thread
        // reads on and the reply cannot be stuck behind a full queue.
        ++s.av_starts_pending;
        s.wake_receiver_locked();
    }
    wire::Writer start(wire::Kind::AvStart);
    start.u8(in->channel).text(in->account).text(in->password).u8(in->resend).u8(in->security_mode).u8(in->auth_type);
    const bool sent = send_to(s, start);
    // Defaults to 30 s when timeout_s is 0 or less.
    const auto deadline = Clock::now() + std::chrono::seconds(in->timeout_s > 0 ? in->timeout_s : 30);
    std::unique_lock<std::mutex> lock(s.mutex);
    if (sent)
        s.changed.wait_until(lock, deadline, [&] { return s.av_replied || s.ended_locked() || s.closing; });
    // Decremented on every path, sent or not, before any return.
    --s.av_starts_pending;
    if (!sent)
        return s.closing ? ZP2P_INVALID_SESSION : ended_code(s);
    if (s.closing)
        return ZP2P_INVALID_SESSION;
    if (!s.av_replied)
        return s.ended_locked() ? ended_code(s) : ZP2P_TIMED_OUT;
    if (s.av_cut)
        return ZP2P_PROTOCOL_ERROR;
    if (s.av_status == wire::kWrongPassword)
        return ZP2P_WRONG_PASSWORD;
    if (s.av_status != wire::kAccepted)
        return ZP2P_CONNECTION_FAILED;
    // The channel slot is chosen only after the device accepted, lowest free index below
    // max_channels; with none free the call returns ZP2P_NO_FREE_CHANNEL although the device
    // accepted.
    Platform& p = platform();
    std::lock_guard<std::mutex> table(p.mutex);
    for (int i = 0; i < p.max_channels; ++i) {
        if (!p.channels[i]) {
            p.channels[i] = session;
            s.av_index = i;
            std::memset(out->reserved, 0, sizeof(out->reserved));
            out->resend = s.av_resend;
            out->two_way_streaming = s.av_two_way;
            return i;
        }
    }
    return ZP2P_NO_FREE_CHANNEL;
}

// Never waits: an empty queue gives ZP2P_NO_FRAME_YET while the link lives, the end code only once
// frames queued before the end were all taken.
int avRecvFrameData2(int av_index, char* buffer, int capacity, int* frame_size, int* expected_size, char* frame_info,
                     int* frame_info_size, unsigned int* frame_number)
{
    if (capacity < 0 || (buffer == nullptr && capacity > 0))
        return ZP2P_INVALID_ARGUMENT;
    const std::shared_ptr<Session> session = channel_at(av_index);
    if (!session)
        return ZP2P_INVALID_CHANNEL;
    Session& s = *session;
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.closing || s.av_index != av_index)
        return ZP2P_INVALID_SESSION;
    if (s.frames.empty())
        return s.ended_locked() ? ended_code(s) : ZP2P_NO_FRAME_YET;
    Frame& front = s.frames.front();
    if (frame_number)
        *frame_number = front.number;
    // Lost and incomplete markers are removed as they are reported, with their number.
    if (front.state != wire::kFrameWhole) {
        const int code = front.state == wire::kFrameLost ? ZP2P_FRAME_LOST : ZP2P_FRAME_INCOMPLETE;
        pop_frame(s);
        return code;
    }
    const int size = static_cast<int>(front.bytes.size());
    if (expected_size)
        *expected_size = size;
    // The frame stays queued and expected_size tells the capacity needed, so the caller can retry
    // with a larger buffer.
    if (size > capacity) {
        if (frame_size)
            *frame_size = 0;
        return ZP2P_FRAME_TOO_LARGE;
    }
    if (size > 0)
        std::memcpy(buffer, front.bytes.data(), static_cast<size_t>(size));
    if (frame_size)
        *frame_size = size;
    if (frame_info)
        std::memcpy(frame_info, front.info, sizeof(front.info));
    if (frame_info_size)
        *frame_info_size = static_cast<int>(sizeof(front.info));
    pop_frame(s);
    return size;
}

int avSendIOCtrl(int av_index, unsigned int type, const char* body, int length)
{
    if (length < 0 || length > kMaxIoCtrlBody || (body == nullptr && length > 0))
        return ZP2P_INVALID_ARGUMENT;
    const std::shared_ptr<Session> session = channel_at(av_index);
    if (!session)
        return ZP2P_INVALID_CHANNEL;
    Session& s = *session;
    uint32_t sequence = 0;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.closing || s.av_index != av_index)
            return ZP2P_INVALID_SESSION;
        if (s.ended_locked())
            return ended_code(s);
        // Sequence and exit generation are taken, and the sequence registered as awaited, before
        // the message goes out, so an acknowledgement arriving at once is already accepted.
        sequence = s.next_sequence++;
        generation = s.exit_generation;
        s.awaited.insert(sequence);
        s.wake_receiver_locked();
    }
    wire::Writer message(wire::Kind::IoCtrl);
    message.u32(sequence).u32(type).bytes(body, static_cast<size_t>(length));
    const bool sent = send_to(s, message);
    std::unique_lock<std::mutex> lock(s.mutex);
    int result = ZP2P_OK;
    if (!sent) {
        result = s.closing ? ZP2P_INVALID_SESSION : ended_code(s);
    } else {
        const bool acked = s.changed.wait_for(lock, kIoCtrlAckTimeout, [&] {
            return s.acks.count(sequence) || s.exit_generation != generation || s.ended_locked() || s.closing;
        });
        // An acknowledgement that arrived wins, even when the wait also timed out or was aborted.
        const auto ack = s.acks.find(sequence);
        if (ack != s.acks.end())
            result = ack->second;
        else if (!acked)
            result = ZP2P_TIMED_OUT;
        else if (s.exit_generation != generation)
            result = ZP2P_IOCTRL_ABORTED;
        else
            result = s.closing ? ZP2P_INVALID_SESSION : ended_code(s);
    }
    // Both entries go on every path, so the set and map hold only calls still in progress.
    s.awaited.erase(sequence);
    s.acks.erase(sequence);
    return result;
}

int avSendIOCtrlExit(int av_index)
{
    const std::shared_ptr<Session> session = channel_at(av_index);
    if (!session)
        return ZP2P_INVALID_CHANNEL;
    std::lock_guard<std::mutex> lock(session->mutex);
    // Only calls waiting at this moment see the new generation and return ZP2P_IOCTRL_ABORTED;
    // later calls take the new value and are unaffected.
    ++session->exit_generation;
    session->changed.notify_all();
    return ZP2P_OK;
}

void avClientStop(int av_index)
{
    std::shared_ptr<Session> session;
    {
        Platform& p = platform();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (av_index < 0 || av_index >= kMaxChannels || !p.channels[av_index])
            return;
        // Removed from the table first, so a new call by this index gets ZP2P_INVALID_CHANNEL;
        // queued frames are dropped and a held receive thread woken. The AvStop message's outcome
        // is ignored.
        session = std::move(p.channels[av_index]);
    }
    {
        std::lock_guard<std::mutex> lock(session->mutex);
        session->av_index = -1;
        ++session->exit_generation;
        session->frames.clear();
        session->queued_bytes = 0;
        session->wake_receiver_locked();
        session->changed.notify_all();
    }
    wire::Writer stop(wire::Kind::AvStop);
    send_to(*session, stop);
}

void IOTC_Session_Close(int session_id)
{
    std::shared_ptr<Session> session;
    {
        Platform& p = platform();
        std::lock_guard<std::mutex> lock(p.mutex);
        if (session_id < 0 || session_id >= kMaxSessions || !p.sessions[session_id])
            return;
        // Removed from both tables under the platform lock so no new call can find it; closing
        // then releases every call waiting on changed.
        session = std::move(p.sessions[session_id]);
        for (auto& channel : p.channels) {
            if (channel == session)
                channel.reset();
        }
    }
    Session& s = *session;
    bool was_connected = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.closing = true;
        was_connected = s.connected && !s.ended_locked();
        s.av_index = -1;
        s.changed.notify_all();
    }
    // Bye is sent only over a link still up; end_link then joins the receive thread and closes the
    // socket.
    if (was_connected) {
        wire::Writer bye(wire::Kind::Bye);
        send_to(s, bye);
    }
    end_link(s);
}

int avDeInitialize(void)
{
    Platform& p = platform();
    std::vector<int> open;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        for (int i = 0; i < kMaxChannels; ++i) {
            if (p.channels[i])
                open.push_back(i);
        }
    }
    // Stopped outside the platform lock, since avClientStop takes that lock itself.
    for (int i : open)
        avClientStop(i);
    std::lock_guard<std::mutex> lock(p.mutex);
    p.max_channels = 0;
    return ZP2P_OK;
}

int IOTC_DeInitialize(void)
{
    Platform& p = platform();
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        // Cleared first, so IOTC_Get_SessionID hands out no new ids while the slots are being
        // closed.
        p.initialised = false;
    }
    for (int i = 0; i < kMaxSessions; ++i)
        IOTC_Session_Close(i);
    return ZP2P_OK;
}

} // extern "C"
