/*
 * Serves the camera protocol from one background thread: the constructor loads the certificate and
 * key, listens, then starts run(), which polls the listening socket and hands each accepted socket
 * to serve(), one at a time. serve() does the TLS handshake, then loops: it writes what send()
 * queued, waits briefly for input, reads one framed message, records it and lets answer() reply or
 * end the connection. Counters, queues and the open socket are shared with the test's threads
 * under m_mutex, and m_changed wakes the waiting methods when a message arrives or a connection
 * closes.
 */
#include "LanCameraPrinter.h"
#include "listen_socket.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace zvf_test {

namespace lan_camera_printer {

constexpr int32_t kStreamControl = 0x3000;
constexpr int32_t kTunnelRequest = 0x3002;
// read_message refuses payloads above 64 MiB, so a corrupt header cannot make it allocate without
// bound.
constexpr int32_t kLargestMessage = 64 << 20;
// Each poll waits at most this long, so stop, drop and queued messages are noticed within about 20
// ms.
constexpr int kPollMs = 20;

// SSL_read may return fewer bytes than asked for, so it loops until size bytes are in; any error
// or close gives false.
bool read_exact(SSL* tls, char* to, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const int n = SSL_read(tls, to + done, static_cast<int>(size - done));
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The header is read as four int32 values in the machine's byte order; a negative or oversized
// size gives false, which ends the connection.
bool read_message(SSL* tls, LanCameraPrinter::Message& message)
{
    int32_t header[4];
    if (!read_exact(tls, reinterpret_cast<char*>(header), sizeof(header)))
        return false;
    message.size = header[0];
    message.type = header[1];
    message.flags = header[2];
    message.reserved = header[3];
    if (message.size < 0 || message.size > kLargestMessage)
        return false;
    message.payload.resize(static_cast<size_t>(message.size));
    return read_exact(tls, message.payload.data(), message.payload.size());
}

// Header and payload go out in one SSL_write, which counts as success only if every byte is
// written; the header's size is sent as stored, not taken from the payload.
bool write_message(SSL* tls, const LanCameraPrinter::Message& message)
{
    const int32_t header[4] = {message.size, message.type, message.flags, message.reserved};
    std::string bytes(reinterpret_cast<const char*>(header), sizeof(header));
    bytes += message.payload;
    return SSL_write(tls, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
}

} // namespace lan_camera_printer

using namespace lan_camera_printer;

LanCameraPrinter::LanCameraPrinter(Options options) : m_options(std::move(options))
{
    m_context = SSL_CTX_new(TLS_server_method());
    // The context is freed on each failure path because a throwing constructor runs no destructor.
    if (m_context == nullptr ||
        SSL_CTX_use_certificate_file(m_context, m_options.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_context, m_options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(m_context);
        throw std::runtime_error("LanCameraPrinter: certificate or key not usable");
    }
    std::string reason;
    m_listen = zvf_tools::listen_tcp("127.0.0.1", m_options.port, 5, m_port, reason);
    if (m_listen < 0) {
        SSL_CTX_free(m_context);
        throw std::runtime_error("LanCameraPrinter: cannot listen on port " + std::to_string(m_options.port) + ": " +
                                 reason);
    }
    // The thread starts last, once the context and listening socket it uses exist.
    m_thread = std::thread(&LanCameraPrinter::run, this);
}

LanCameraPrinter::~LanCameraPrinter()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // Wakes a handshake or a write that waits on the client.
        if (m_current >= 0)
            shutdown(m_current, SHUT_RDWR);
    }
    // Joined before the socket and context are released, since the thread still uses both until it
    // returns.
    m_thread.join();
    ::close(m_listen);
    SSL_CTX_free(m_context);
}

std::string LanCameraPrinter::credentials(const std::string& user, const std::string& password)
{
    // string::copy writes at most 32 bytes and no terminator, so the rest stays zero: user "bblp"
    // fills bytes 0-3 and bytes 4-31 stay zero.
    std::string block(64, '\0');
    user.copy(&block[0], 32);
    password.copy(&block[32], 32);
    return block;
}

LanCameraPrinter::Message LanCameraPrinter::message(int32_t type, int32_t flags, std::string payload)
{
    Message m;
    m.size = static_cast<int32_t>(payload.size());
    m.type = type;
    m.flags = flags;
    m.payload = std::move(payload);
    return m;
}

std::vector<LanCameraPrinter::Message> LanCameraPrinter::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_received;
}

bool LanCameraPrinter::wait_received(size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_received.size() >= count; });
}

int LanCameraPrinter::connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

int LanCameraPrinter::refused_starts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refused;
}

bool LanCameraPrinter::wait_idle(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_current < 0; });
}

void LanCameraPrinter::send(Message message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_outgoing.push_back(std::move(message));
}

void LanCameraPrinter::disconnect()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_drop = true;
    if (m_current >= 0)
        shutdown(m_current, SHUT_RDWR);
}

std::vector<LanCameraPrinter::Message> LanCameraPrinter::take_outgoing()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::move(m_outgoing);
}

void LanCameraPrinter::run()
{
    // A client that resets the connection must not end the test process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocked in this thread only, so a write to a reset socket fails with EPIPE instead of
    // raising a signal.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
        }
        pollfd p{m_listen, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0)
            continue;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        // serve() returns only when the connection ends, so later clients wait in the listen
        // backlog.
        if (fd >= 0)
            serve(fd);
    }
}

void LanCameraPrinter::serve(int fd)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_current = fd;
        m_drop = false;
        ++m_connections;
        // Messages queued for an earlier connection are discarded, and a drop request from it does
        // not end the new one.
        m_outgoing.clear();
    }
    SSL* tls = SSL_new(m_context);
    // A failed handshake skips the loop, but the connection is still counted.
    bool open = tls != nullptr && SSL_set_fd(tls, fd) == 1 && SSL_accept(tls) == 1;
    while (open) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop || m_drop)
                break;
        }
        for (const Message& m : take_outgoing())
            open = open && write_message(tls, m);
        if (!open)
            break;
        // Bytes OpenSSL has already decrypted no longer show on the socket, so polling alone could
        // wait while a message is ready.
        if (SSL_pending(tls) == 0) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, kPollMs) <= 0)
                continue;
        }
        Message m;
        // Blocks until a whole message is in; only the shutdown from disconnect() or the
        // destructor ends a stalled read.
        if (!read_message(tls, m))
            break;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Recorded before answer() runs, so a refused start is still in received().
            m_received.push_back(m);
        }
        m_changed.notify_all();
        open = answer(tls, m);
    }
    SSL_free(tls);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ::close(fd);
        // Closed under the mutex so disconnect() or the destructor never shuts down a descriptor
        // number after it was closed.
        m_current = -1;
    }
    m_changed.notify_all();
}

bool LanCameraPrinter::answer(SSL* tls, const Message& m)
{
    // A stop message has no payload and falls through to the final return true, recorded only.
    if (m.type == kStreamControl && m.size == 64) {
        if (m.payload != credentials(m_options.user, m_options.password)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_refused;
            return false;
        }
        for (const Message& frame : m_options.frames) {
            if (!write_message(tls, frame))
                return false;
        }
        return true;
    }
    if (m.type == kTunnelRequest)
        return write_message(tls, message(kTunnelRequest, 0, "reply:" + m.payload));
    return true;
}

} // namespace zvf_test
