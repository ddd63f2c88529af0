#include "printer/LocalClient.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/CallStop.h"
#include "core/Logging.h"
#include "core/SigpipeBlock.h"

namespace ZVF {

const int LocalClient::PRO_EXTRA_SIZE = 6;

namespace bind_frame {

using Clock = std::chrono::steady_clock;

constexpr unsigned char kHead = 0xA5;
constexpr unsigned char kTail = 0xA7;
constexpr int kRecvTimeoutSeconds = 2;
constexpr int kMaxReads = 20;
constexpr auto kEmptyReadPause = std::chrono::milliseconds(200);
// However the printer paces its bytes, one frame read ends by then: a
// printer that sends a byte just within each read's time-out would hold
// the binding for minutes per frame.
constexpr auto kFrameReadLimit = std::chrono::seconds(5);

// How often a connect or a read in progress looks whether its call was
// asked to stop.
constexpr int kStopSliceMs = 200;

// A blocking connect that ends as soon as the host call it runs in is asked
// to stop (the agent being destroyed); otherwise it waits as long as the
// system's TCP connect time-out allows. 0 connected, -1 not.
int connect_unless_stopped(int sock, const sockaddr_in& addr)
{
    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0)
        return -1;
    int result = ::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    if (result != 0 && errno == EINPROGRESS) {
        result = -1;
        while (!CallStop::requested()) {
            pollfd pfd{sock, POLLOUT, 0};
            const int ready = ::poll(&pfd, 1, kStopSliceMs);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0) {
                int error = 0;
                socklen_t length = sizeof(error);
                if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                    result = 0;
                break;
            }
        }
    }
    if (result == 0 && fcntl(sock, F_SETFL, flags) != 0)
        result = -1;
    return result;
}

// Waits until the socket has something to read (bytes, an end or an
// error, which the read then tells); false once `until` has passed or the
// host call it runs in is asked to stop.
bool wait_readable(int sock, Clock::time_point until)
{
    for (;;) {
        if (CallStop::requested())
            return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd pfd{sock, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, kStopSliceMs)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// The socket is non-blocking while a frame is read, so that a TLS read
// cannot wait inside the library for the rest of a trickled record.
class NonBlocking {
public:
    explicit NonBlocking(int sock) : m_sock(sock), m_flags(sock >= 0 ? fcntl(sock, F_GETFL, 0) : -1)
    {
        if (m_flags >= 0 && !(m_flags & O_NONBLOCK))
            fcntl(m_sock, F_SETFL, m_flags | O_NONBLOCK);
    }
    ~NonBlocking()
    {
        if (m_flags >= 0 && !(m_flags & O_NONBLOCK))
            fcntl(m_sock, F_SETFL, m_flags);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int m_sock;
    int m_flags;
};

int16_t frame_length(const unsigned char* at)
{
    return static_cast<int16_t>(static_cast<uint16_t>(at[0] | (at[1] << 8)));
}

} // namespace bind_frame

LocalClient::LocalClient(bool use_ssl, std::string ca_file) : m_use_ssl(use_ssl), m_ca_file(std::move(ca_file))
{
}

LocalClient::~LocalClient()
{
    close_all();
}

void LocalClient::close_all()
{
    if (m_ssl) {
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_ssl_ctx) {
        SSL_CTX_free(m_ssl_ctx);
        m_ssl_ctx = nullptr;
    }
    if (m_sock >= 0) {
        ::close(m_sock);
        m_sock = -1;
    }
    // Nothing of a failed handshake may linger for the next TLS user of this thread.
    ERR_clear_error();
}

int LocalClient::connect(std::string ip, int port)
{
    // A new connection replaces one still open.
    close_all();
    auto log = get_logger();
    m_sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_sock < 0) {
        log->error("login_bind: create socket failed!");
        return -1;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool address_ok = port > 0 && port <= 0xFFFF && inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1;

    timeval timeout{};
    timeout.tv_sec = bind_frame::kRecvTimeoutSeconds;
    setsockopt(m_sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    if (!address_ok || bind_frame::connect_unless_stopped(m_sock, addr) != 0) {
        log->error("login_bind: connect failed!");
        close_all();
        return -1;
    }
    if (!m_use_ssl)
        return 0;

    if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) != 1) {
        log->error("login_bind: SSL_library_init failed!");
        close_all();
        return -1;
    }
    m_ssl_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ssl_ctx) {
        log->error("login_bind: SSL_CTX_new failed!");
        close_all();
        return -1;
    }
    SSL_CTX_set_options(m_ssl_ctx, SSL_OP_NO_SSLv3);
    // The printer's chain must lead to its CA; without that file nothing is
    // trusted and the handshake fails.
    SSL_CTX_set_verify(m_ssl_ctx, SSL_VERIFY_PEER, nullptr);
    if (m_ca_file.empty() || SSL_CTX_load_verify_locations(m_ssl_ctx, m_ca_file.c_str(), nullptr) != 1)
        log->error("login_bind: cannot read the printer CA file {}", m_ca_file);
    m_ssl = SSL_new(m_ssl_ctx);
    if (!m_ssl || SSL_set_fd(m_ssl, m_sock) != 1) {
        log->error("login_bind: SSL_set_fd failed!");
        close_all();
        return -1;
    }
    SigpipeBlock no_sigpipe;
    if (SSL_connect(m_ssl) != 1) {
        log->error("login_bind: SSL_connect failed!");
        close_all();
        return -1;
    }
    return 0;
}

int LocalClient::publish(std::string payload)
{
    if (payload.size() > static_cast<size_t>(kMaxSendPayload)) {
        get_logger()->info("login_bind: payload too long to frame, length = {}", payload.size());
        return -1;
    }
    unsigned char frame[kMaxSendPayload + 6];
    const size_t n = payload.size();
    const size_t total = n + static_cast<size_t>(PRO_EXTRA_SIZE);
    frame[0] = bind_frame::kHead;
    frame[1] = bind_frame::kHead;
    frame[2] = static_cast<unsigned char>(total & 0xFF);
    frame[3] = static_cast<unsigned char>((total >> 8) & 0xFF);
    std::memcpy(frame + 4, payload.data(), n);
    frame[4 + n] = bind_frame::kTail;
    frame[5 + n] = bind_frame::kTail;
    return send(reinterpret_cast<const char*>(frame), static_cast<unsigned int>(total));
}

int LocalClient::send(const char* data, unsigned int length)
{
    if (!m_use_ssl)
        return m_sock < 0 ? -1 : static_cast<int>(::send(m_sock, data, length, MSG_NOSIGNAL));
    if (!m_ssl)
        return -1;
    int written = 0;
    {
        SigpipeBlock no_sigpipe;
        written = SSL_write(m_ssl, data, static_cast<int>(length));
    }
    if (written <= 0) {
        get_logger()->info("send failed: {}\n", SSL_get_error(m_ssl, written));
        ERR_clear_error();
        return -1;
    }
    if (static_cast<unsigned int>(written) < length) {
        get_logger()->info("send length wrong: {}, should be {}.\n", written, length);
        return -1;
    }
    return written;
}

int LocalClient::read_some(char* buffer, int length, std::chrono::steady_clock::time_point deadline)
{
    // Each read waits for the receive time-out at most, and never past the frame's deadline.
    const auto until =
        std::min(deadline, bind_frame::Clock::now() + std::chrono::seconds(bind_frame::kRecvTimeoutSeconds));
    for (;;) {
        if (!m_use_ssl) {
            if (m_sock < 0)
                return -1;
            const ssize_t n = ::recv(m_sock, buffer, static_cast<size_t>(length), 0);
            if (n >= 0)
                return static_cast<int>(n);
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                return -1;
        } else {
            if (!m_ssl)
                return -1;
            // A read may answer the peer (an alert), which may have gone.
            SigpipeBlock no_sigpipe;
            const int n = SSL_read(m_ssl, buffer, length);
            if (n > 0)
                return n;
            const int error = SSL_get_error(m_ssl, n);
            ERR_clear_error();
            // A closed peer, with or without its close notification, is "nothing more".
            if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && n == 0))
                return 0;
            if (error != SSL_ERROR_WANT_READ)
                return -1;
        }
        if (!bind_frame::wait_readable(m_sock, until))
            return -1;
    }
}

int LocalClient::recv(std::string& payload, std::string& error)
{
    auto log = get_logger();
    unsigned char buffer[kRecvBufferSize];
    int have = 0;
    int want = PRO_EXTRA_SIZE;
    bool header_seen = false;
    int reads = 0;
    // Once the peer has closed, its empty reads (and their pauses) end the
    // frame instead: no byte can come that the deadline would wait for.
    bool peer_closed = false;
    const auto deadline = bind_frame::Clock::now() + bind_frame::kFrameReadLimit;
    bind_frame::NonBlocking non_blocking(m_sock);
    while (have < want) {
        // Past the frame's deadline, or asked to stop: the read has timed out.
        const bool over = CallStop::requested() || (!peer_closed && bind_frame::Clock::now() >= deadline);
        const int n = over ? -1 : read_some(reinterpret_cast<char*>(buffer) + have, want - have, deadline);
        ++reads;
        if (n < 0) {
            error = "recv error = " + std::to_string(n);
            log->info("login_bind: recv error = {}", n);
            return -1;
        }
        if (n == 0) {
            peer_closed = true;
            if (reads > bind_frame::kMaxReads) {
                log->info("login_bind: retry_count = {}", reads);
                return -1;
            }
            std::this_thread::sleep_for(bind_frame::kEmptyReadPause);
            continue;
        }
        have += n;
        if (!header_seen && have >= PRO_EXTRA_SIZE) {
            header_seen = true;
            const int length = bind_frame::frame_length(buffer + 2);
            // A frame larger than the buffer is refused unread; a length
            // below the header's own size asks for nothing more and fails
            // in the scan below.
            if (length > kRecvBufferSize) {
                log->info("login_bind: invalid msg_len = {}", length);
                return -1;
            }
            if (length > want)
                want = length;
        }
    }

    for (int at = 0; at + 1 < have; at += 2) {
        if (buffer[at] != bind_frame::kHead || buffer[at + 1] != bind_frame::kHead) {
            log->info("login_bind: header is not match, buf 0/1 = {}, {}",
                      static_cast<int>(static_cast<signed char>(buffer[at])),
                      static_cast<int>(static_cast<signed char>(buffer[at + 1])));
            continue;
        }
        if (at + 4 > have)
            break;
        const int length = bind_frame::frame_length(buffer + at + 2);
        log->trace("login_bind: parse msg_len = {}", length);
        if (length < PRO_EXTRA_SIZE || length > have - at) {
            log->info("login_bind: invalid msg_len = {}", length);
            continue;
        }
        if (buffer[at + length - 2] == bind_frame::kTail && buffer[at + length - 1] == bind_frame::kTail) {
            payload.assign(reinterpret_cast<const char*>(buffer) + at + 4,
                           static_cast<size_t>(length - PRO_EXTRA_SIZE));
            return 0;
        }
        log->info("login_bind: invalid proto format");
    }
    return -1;
}

int LocalClient::disconnect()
{
    int result = 0;
    if (m_ssl) {
        SigpipeBlock no_sigpipe;
        // One close notification; the peer's own seldom arrives in time, so
        // -1 is the ordinary result here.
        result = SSL_shutdown(m_ssl) == 1 ? 0 : -1;
    }
    close_all();
    return result;
}

} // namespace ZVF
