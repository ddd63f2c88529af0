/*
 * Runs the emulated printer on loopback. The constructor starts an accept thread. For each client
 * it builds a Connection and starts a serve() thread, which reads wire messages and passes them to
 * handle(). handle() answers hellos, AV starts and IO-controls, counts each message under m_mutex
 * and signals m_changed so the wait_for_ methods re-check. Each write to a connection waits its
 * turn on that connection's TurnLock, in first-come order. Teardown stops the acceptor before the
 * serve threads, and serve() marks a connection closed under write_turn before it closes the
 * socket, so no writer touches a closed fd.
 */
#include "DeviceEmulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "P2pWire.h"
#include "listen_socket.h"

namespace zvf_tools {

namespace wire = zelvo_p2p::wire;

namespace {

// IO-control types as the header names them: start video, stop video and tunnel request.
constexpr uint32_t kStartVideo = 0x1FF;
constexpr uint32_t kStopVideo = 0x2FF;
constexpr uint32_t kTunnelRequest = 0x3002;
// How long closing the sessions waits to say goodbye.
constexpr auto kByeWait = std::chrono::seconds(1);

// The hello carries exactly eight key bytes, so the expected key is cut or NUL-padded to eight:
// "abcdefghij" becomes "abcdefgh", and "abc" becomes "abc" plus five NULs.
std::string padded_key(const std::string& key)
{
    std::string padded = key.substr(0, 8);
    padded.resize(8, '\0');
    return padded;
}

} // namespace

struct DeviceEmulator::Connection {
    // A lock taken in the order it is asked for. A thread that streams frames
    // to a client whose TCP window is closed would otherwise win the socket
    // again and again, and an acknowledgement queued behind it would wait for
    // as long as the stream lasts.
    class TurnLock {
    public:
        // A ticket lock: callers holding tickets 0, 1, 2 are served in that order, whatever order
        // the scheduler wakes them in.
        void lock()
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            const uint64_t ticket = m_next++;
            m_turn.wait(guard, [&] { return m_serving == ticket; });
        }
        // false when the turn has not come by then; the turn then passes
        // this caller by.
        bool try_lock_until(std::chrono::steady_clock::time_point deadline)
        {
            std::unique_lock<std::mutex> guard(m_mutex);
            const uint64_t ticket = m_next++;
            if (m_turn.wait_until(guard, deadline, [&] { return m_serving == ticket; }))
                return true;
            // The abandoned ticket is recorded so unlock() can skip it; otherwise m_serving would
            // stop at a ticket nobody will release, and every later caller would wait forever.
            m_given_up.push_back(ticket);
            return false;
        }
        void unlock()
        {
            {
                std::lock_guard<std::mutex> guard(m_mutex);
                ++m_serving;
                // Skips the tickets that gave up: if ticket 3 unlocks and ticket 4 gave up,
                // m_serving moves on to 5.
                for (auto it = std::find(m_given_up.begin(), m_given_up.end(), m_serving); it != m_given_up.end();
                     it = std::find(m_given_up.begin(), m_given_up.end(), m_serving)) {
                    m_given_up.erase(it);
                    ++m_serving;
                }
            }
            // All waiters are woken because only the one holding the served ticket may proceed;
            // notify_one could wake a different waiter and leave the right one asleep.
            m_turn.notify_all();
        }

    private:
        std::mutex m_mutex;
        std::condition_variable m_turn;
        uint64_t m_next = 0;
        uint64_t m_serving = 0;
        std::vector<uint64_t> m_given_up;
    };

    int fd = -1;
    // Writers wait while the client takes nothing (TCP flow control); the
    // emulator never drops what it was asked to send.
    TurnLock write_turn;
    bool closed = false;     // no more writes (under write_turn)
    // Frame numbers start at 1, because send_frame_to() reads 0 as "take the next one".
    uint32_t next_frame = 1; // under write_turn
    std::mutex fd_mutex;
    bool fd_closed = false;  // serve() has closed fd (under fd_mutex)
    bool av_started = false; // under the emulator's mutex

    bool send(wire::Writer& message)
    {
        std::lock_guard<TurnLock> lock(write_turn);
        // closed is set under this same lock before the socket is closed, so a send that sees it
        // false still writes to a valid fd.
        return !closed && wire::send_message(fd, message) == wire::Sent::All;
    }
    // As send(), but given up at the deadline: behind a writer that waits
    // on a client that takes nothing, or on that client itself.
    bool send_until(wire::Writer& message, std::chrono::steady_clock::time_point deadline)
    {
        if (!write_turn.try_lock_until(deadline))
            return false;
        // try_lock_until already holds the turn; adopt_lock only makes the guard release it. The
        // deadline also bounds the write itself.
        std::lock_guard<TurnLock> lock(write_turn, std::adopt_lock);
        return !closed && wire::send_message(fd, message, deadline) == wire::Sent::All;
    }
    // Ends the connection; a writer waiting on the client wakes up.
    void shut_down()
    {
        // fd_closed keeps this from shutting down a descriptor number that serve() has already
        // closed and the system may have handed to another socket.
        std::lock_guard<std::mutex> lock(fd_mutex);
        if (!fd_closed)
            ::shutdown(fd, SHUT_RDWR);
    }
};

DeviceEmulator::DeviceEmulator(Options options)
    : m_options(std::move(options)), m_silent(m_options.silent), m_offline_left(m_options.offline_attempts)
{
    // The default handler echoes the request's sequence and its "req" back in a success reply,
    // with null when "req" is absent.
    m_handler = [](const nlohmann::json& request) {
        return std::vector<std::string>{
            reply_sample(0, request.value("sequence", 0u), request.contains("req") ? request["req"] : nullptr)};
    };
    std::string reason;
    m_listen_fd = zvf_tools::listen_tcp("127.0.0.1", 0, 16, m_port, reason);
    if (m_listen_fd < 0)
        throw std::runtime_error("device emulator: cannot listen on 127.0.0.1: " + reason);
    // The acceptor starts only after listening has succeeded; if the constructor throws, no
    // destructor runs, so no thread may exist yet.
    m_acceptor = std::thread(&DeviceEmulator::accept_loop, this);
}

DeviceEmulator::~DeviceEmulator()
{
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // stopping is set under m_mutex, so accept_loop cannot register a connection after the
        // list is copied here.
        m_stopping = true;
        connections = m_connections;
        m_changed.notify_all();
    }
    ::shutdown(m_listen_fd, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listen_fd);
    // Shutting down each connection wakes its serve() thread out of recv. The serve() threads then
    // close the sockets and remove themselves from m_connections.
    for (const auto& c : connections)
        c->shut_down();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The acceptor has been joined, so no thread can be added while these are joined.
        threads.swap(m_threads);
    }
    for (auto& t : threads)
        t.join();
}

std::string DeviceEmulator::map_line() const
{
    return m_options.device_id + " 127.0.0.1:" + std::to_string(m_port);
}

void DeviceEmulator::set_request_handler(RequestHandler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

void DeviceEmulator::accept_loop()
{
    for (;;) {
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Any other failure, such as the one the destructor's shutdown causes, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        const int one = 1;
        // Disables Nagle's delay so small replies and acknowledgements leave at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Checked under the lock the destructor takes, so a client accepted during teardown is
        // closed, not served.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        m_connections.push_back(connection);
        m_threads.emplace_back(&DeviceEmulator::serve, this, connection);
    }
}

void DeviceEmulator::serve(std::shared_ptr<Connection> connection)
{
    std::string payload;
    for (;;) {
        wire::Kind kind{};
        // Reading stops on an error or end of stream, or when handle() asks to end the connection
        // after a failed hello or a goodbye.
        if (wire::recv_message(connection->fd, kind, payload) != wire::Received::Message)
            break;
        if (!handle(*connection, static_cast<uint8_t>(kind), payload))
            break;
    }
    {
        // Waits for any write in progress, and makes every later one give up before the fd is
        // closed.
        std::lock_guard<Connection::TurnLock> lock(connection->write_turn);
        connection->closed = true;
    }
    {
        std::lock_guard<std::mutex> lock(connection->fd_mutex);
        connection->fd_closed = true;
        ::close(connection->fd);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(std::remove(m_connections.begin(), m_connections.end(), connection), m_connections.end());
    // Wakes the waiters, since a connection that had its AV channel up may be gone.
    m_changed.notify_all();
}

bool DeviceEmulator::handle(Connection& connection, uint8_t kind, const std::string& payload)
{
    wire::Reader in(payload);
    switch (static_cast<wire::Kind>(kind)) {
    case wire::Kind::Hello: {
        const std::string device = in.text();
        const std::string key = in.bytes(8);
        bool offline = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Offline hellos are counted too. With offline_attempts = 2, the first two hellos get
            // kOffline and the third is checked against the id and key.
            ++m_hellos;
            if (m_offline_left > 0) {
                --m_offline_left;
                offline = true;
            }
            m_changed.notify_all();
        }
        // Sleeps outside the lock so a slow hello does not stall other connections or the
        // counters.
        std::this_thread::sleep_for(m_options.hello_delay);
        int32_t status = wire::kAccepted;
        if (offline)
            status = wire::kOffline;
        else if (device != m_options.device_id || key != padded_key(m_options.authkey))
            status = wire::kWrongKey;
        wire::Writer reply(wire::Kind::HelloReply);
        reply.i32(status).u8(0).u32(0x01020304);
        connection.send(reply);
        // Any status other than accepted ends the session after its reply.
        return status == wire::kAccepted;
    }
    case wire::Kind::AvStart: {
        in.u8(); // channel
        const std::string account = in.text();
        const std::string password = in.text();
        const uint8_t resend = in.u8();
        // A payload too short to read fails ok() and counts as a wrong password.
        const bool accepted = in.ok() && account == "admin" && password == m_options.password;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_av_starts;
            // Per connection, and a rejected start clears an earlier accepted one.
            connection.av_started = accepted;
            m_changed.notify_all();
        }
        wire::Writer reply(wire::Kind::AvStartReply);
        reply.i32(accepted ? wire::kAccepted : wire::kWrongPassword).u8(resend).u8(0);
        connection.send(reply);
        return true;
    }
    case wire::Kind::IoCtrl: {
        const uint32_t sequence = in.u32();
        const uint32_t type = in.u32();
        // The body is whatever follows the sequence and type fields.
        IoControl control{type, std::string(in.here(), in.remaining())};
        RequestHandler handler;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before the acknowledgement switches are checked, so unacknowledged controls
            // still appear in io_controls().
            m_io_controls.push_back(control);
            // The handler is copied under the lock and called outside it, so set_request_handler()
            // may run at the same time.
            handler = m_handler;
            m_changed.notify_all();
        }
        // Skipping the acknowledgement also skips the video frames and tunnel replies.
        if (!m_options.acknowledge_io_controls || (type == kStopVideo && !m_options.acknowledge_stop))
            return true;
        wire::Writer ack(wire::Kind::IoCtrlAck);
        ack.u32(sequence).i32(0);
        connection.send(ack);
        if (type == kStartVideo) {
            for (const VideoFrame& frame : m_options.video)
                send_frame_to(connection, frame.bytes, frame.key, frame.timestamp_ms, FrameState::Whole, 0);
        } else if (type == kTunnelRequest) {
            // Parsing without exceptions turns invalid JSON into a discarded value, which is not
            // an object, so the handler is not called.
            const nlohmann::json request = nlohmann::json::parse(control.body, nullptr, false);
            std::vector<std::string> samples;
            try {
                if (request.is_object())
                    samples = handler(request);
            } catch (const std::exception&) {
                // A request the handler cannot read gets no answer, as from a printer.
            }
            // Each sample goes out as its own frame: not a key frame, timestamp 0.
            for (const std::string& sample : samples)
                send_frame_to(connection, sample, false, 0, FrameState::Whole, 0);
        }
        return true;
    }
    case wire::Kind::AvStop: {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_av_stops;
        connection.av_started = false;
        m_changed.notify_all();
        return true;
    }
    case wire::Kind::Bye: {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_byes;
        m_changed.notify_all();
        return false;
    }
    default:
        // Unknown message kinds are ignored and the session goes on.
        return true;
    }
}

bool DeviceEmulator::send_frame_to(Connection& connection, const std::string& bytes, bool key, uint32_t timestamp_ms,
                                   FrameState state, uint32_t number)
{
    // A silent device reports failure without touching the connection.
    if (m_silent)
        return false;
    unsigned char info[wire::kFrameInfoSize] = {};
    // The key flag sits at offset 2 and the timestamp at offset 12, copied in the host's byte
    // order.
    info[2] = key ? 1 : 0;
    std::memcpy(info + 12, &timestamp_ms, sizeof(timestamp_ms));
    std::lock_guard<Connection::TurnLock> lock(connection.write_turn);
    if (connection.closed)
        return false;
    // An explicit number also resets the counter: sending number 10 makes the next automatic frame
    // 11.
    if (number == 0)
        number = connection.next_frame;
    connection.next_frame = number + 1;
    wire::Writer frame(wire::Kind::Frame);
    frame.bytes(info, sizeof(info)).u32(number).u8(static_cast<uint8_t>(state)).bytes(bytes.data(), bytes.size());
    // No deadline here: the write waits as long as the client's TCP window stays closed.
    return wire::send_message(connection.fd, frame) == wire::Sent::All;
}

std::shared_ptr<DeviceEmulator::Connection> DeviceEmulator::av_client() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Searched from the back, so the most recently accepted client with its AV channel up wins.
    for (auto it = m_connections.rbegin(); it != m_connections.rend(); ++it) {
        if ((*it)->av_started)
            return *it;
    }
    return nullptr;
}

bool DeviceEmulator::send_frame(const std::string& bytes, bool key, uint32_t timestamp_ms, FrameState state,
                                uint32_t number)
{
    const auto connection = av_client();
    return connection && send_frame_to(*connection, bytes, key, timestamp_ms, state, number);
}

bool DeviceEmulator::notify(int cmdtype, const nlohmann::json& notify, const std::string& payload)
{
    const nlohmann::json header = {{"cmdtype", cmdtype}, {"sequence", 0}, {"notify", notify}};
    return send_frame(header.dump() + "\n\n" + payload);
}

std::string DeviceEmulator::reply_sample(int result, uint32_t sequence, const nlohmann::json& reply)
{
    const nlohmann::json header = {{"result", result}, {"sequence", sequence}, {"reply", reply}};
    return header.dump() + "\n\n";
}

void DeviceEmulator::close_sessions()
{
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections = m_connections;
    }
    // A client that has stopped reading gets no goodbye; its connection
    // ends all the same, and a writer waiting on it wakes up.
    const auto deadline = std::chrono::steady_clock::now() + kByeWait;
    for (const auto& c : connections) {
        wire::Writer bye(wire::Kind::Bye);
        c->send_until(bye, deadline);
        // Shutting down the connection wakes its serve() thread, which closes the socket even when
        // the goodbye was not sent.
        c->shut_down();
    }
}

void DeviceEmulator::break_sessions()
{
    std::vector<std::shared_ptr<Connection>> connections;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        connections = m_connections;
    }
    for (const auto& c : connections) {
        // The turn is held so no write is mid-message when the socket is set to reset.
        std::lock_guard<Connection::TurnLock> lock(c->write_turn);
        if (c->closed)
            continue;
        // With a zero linger the close that ends serve() is a reset; the
        // shutdown of the receiving side only wakes serve(), sending nothing.
        const linger abort{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
        // Later writers see closed and give up before serve() closes the fd.
        c->closed = true;
        ::shutdown(c->fd, SHUT_RD);
    }
}

std::vector<DeviceEmulator::IoControl> DeviceEmulator::io_controls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_io_controls;
}

bool DeviceEmulator::wait_for_io_control(uint32_t type, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // m_changed is signalled on every IO-control, so each arrival re-checks the type.
    return m_changed.wait_for(lock, timeout, [&] {
        return std::any_of(m_io_controls.begin(), m_io_controls.end(),
                           [type](const IoControl& c) { return c.type == type; });
    });
}

bool DeviceEmulator::wait_for_av_client(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
        return std::any_of(m_connections.begin(), m_connections.end(),
                           [](const std::shared_ptr<Connection>& c) { return c->av_started; });
    });
}

int DeviceEmulator::hellos() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hellos;
}

int DeviceEmulator::av_starts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_av_starts;
}

int DeviceEmulator::av_stops() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_av_stops;
}

int DeviceEmulator::byes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_byes;
}

int DeviceEmulator::open_connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_connections.size());
}

void write_device_map(const std::string& path, const std::vector<std::string>& lines)
{
    // An open failure also leaves the stream failed, so it throws below just like a failed write.
    std::ofstream out(path, std::ios::trunc);
    for (const auto& line : lines)
        out << line << '\n';
    if (!out)
        throw std::runtime_error("cannot write the device map " + path);
}

} // namespace zvf_tools
