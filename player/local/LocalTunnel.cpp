/*
 * Carries length-prefixed messages over TLS on TCP, for tunnels that connect out and for tunnels
 * taken from a listening server. Each message is a 16-byte header of four int32 values, the first
 * being the payload size, followed by that many payload bytes. Tunnel sockets are non-blocking, so
 * Open, Read and Write never wait: they advance the connect, handshake and message state kept in
 * LocalTunnel, and return 2 when they must be called again with the same arguments. Errors come
 * back as negated errno values, which fail_with also leaves in errno.
 */
#include "zelvo_local_tunnel.h"

#include "LocalServerWait.h"
#include "SSLWrapper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <new>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

struct LocalTunnel {
    int socket = -1;
    SSL* tls = nullptr;
    bool tcp_connected = false;
    bool tls_ready = false;

    // read_progress counts header and payload bytes received so far, and read_target pins the
    // caller's buffer for the whole message.
    int32_t read_header[4] = {};
    char* read_target = nullptr;
    int read_progress = 0;

    // A copy of the caller's header taken when a message starts; write_progress counts header plus
    // payload bytes already sent.
    int32_t write_header[4] = {};
    const char* write_source = nullptr;
    int write_progress = 0;
    // A message has begun going out; it must be finished with the same
    // payload before another may start.
    bool writing = false;
    // Header and payload lie back to back in the caller's memory and go out
    // as one piece.
    bool write_joined = false;

    char error_text[256] = {};
};

struct LocalServer {
    int socket = -1;
};

namespace local_tunnel {

constexpr int kHeaderBytes = 16;
// Null handles and buffers swapped in the middle of a message.
constexpr int kBadHandle = -EFAULT;
static_assert(kBadHandle == -14, "callers test for -14");

// errno is set too, so LocalTunnel_GetLastError reports the same failure.
int fail_with(int error)
{
    errno = error;
    return -error;
}

// Accepts only a dotted IPv4 address and a port from 0 to 65535; out is zeroed even when parsing
// fails.
bool parse_endpoint(const char* address, int port, sockaddr_in& out)
{
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    if (address == nullptr || port < 0 || port > 65535 || inet_pton(AF_INET, address, &out.sin_addr) != 1)
        return false;
    out.sin_port = htons(static_cast<uint16_t>(port));
    return true;
}

void reset_progress(LocalTunnel* t)
{
    t->read_target = nullptr;
    t->read_progress = 0;
    t->write_source = nullptr;
    t->write_progress = 0;
    t->writing = false;
    t->write_joined = false;
}

// The code of a failed TLS call; the error queue is left empty.
int tls_failure(LocalTunnel* t, int r)
{
    // Through Ssl_Error a would-block call becomes 2, a system-call error a negated errno, and
    // other TLS errors the negated error kind.
    const int code = Ssl_Error(t->tls, r);
    SslPrintError();
    return code;
}

// One step of the handshake, then the peer check: 0 once ready.
int continue_handshake(LocalTunnel* t)
{
    const int r = SSL_do_handshake(t->tls);
    if (r != 1)
        return tls_failure(t, r);
    const int certified = SslCertify(t->tls);
    if (certified == 0)
        t->tls_ready = true;
    return certified;
}

// Brings a connecting tunnel forward without waiting: TCP connect, then
// the TLS handshake, then the peer check. 0 once ready, 2 while pending.
int ready_check(LocalTunnel* t)
{
    if (t->socket < 0 || t->tls == nullptr)
        return fail_with(ENOTCONN);
    pollfd p{};
    p.fd = t->socket;
    // POLLOUT marks the non-blocking connect as finished; after that POLLIN is asked for too,
    // since the handshake waits on the peer's data.
    p.events = static_cast<short>(POLLOUT | (t->tcp_connected ? POLLIN : 0));
    const int n = poll(&p, 1, 0);
    if (n < 0)
        return errno == EINTR ? 2 : fail_with(errno);
    if (n == 0)
        return 2;
    if ((p.revents & POLLNVAL) != 0)
        return fail_with(EBADF);
    // A hang-up or error with no pending socket error falls through to the handshake, whose TLS
    // call then reports it.
    if ((p.revents & (POLLERR | POLLHUP)) != 0) {
        int error = 0;
        socklen_t length = sizeof(error);
        if (getsockopt(t->socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
            return fail_with(error);
    }
    if (!t->tcp_connected && (p.revents & POLLOUT) != 0)
        t->tcp_connected = true;
    if (!t->tcp_connected)
        return 2;
    return continue_handshake(t);
}

// 0 when the tunnel can carry a message now, else the code to return.
int usable(LocalTunnel* t, const int32_t* header)
{
    if (t == nullptr || header == nullptr)
        return kBadHandle;
    return t->tls_ready ? 0 : ready_check(t);
}

int receive_failure(LocalTunnel* t, int r)
{
    // A read that returns 0 gives 1, kept apart from 2 for would-block and from negative errors.
    if (r == 0) {
        SslPrintError();
        return 1;
    }
    return tls_failure(t, r);
}

} // namespace local_tunnel

extern "C" {

int LocalTunnel_Create(LocalTunnel** out)
{
    if (out == nullptr)
        return local_tunnel::kBadHandle;
    *out = new (std::nothrow) LocalTunnel;
    return *out != nullptr ? 0 : -ENOMEM;
}

int LocalTunnel_Open(LocalTunnel* tunnel, const char* address, int port)
{
    if (tunnel == nullptr)
        return local_tunnel::kBadHandle;
    // Any earlier connection is closed first, so one tunnel object can be reopened.
    LocalTunnel_Close(tunnel);
    sockaddr_in peer{};
    if (!local_tunnel::parse_endpoint(address, port, peer))
        return local_tunnel::fail_with(EINVAL);
    SSL_CTX* context = SslClientContext();
    if (context == nullptr)
        return -1;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return local_tunnel::fail_with(errno);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer)) == 0) {
        tunnel->tcp_connected = true;
    } else if (errno != EINPROGRESS) {
        const int error = errno;
        close(fd);
        return local_tunnel::fail_with(error);
    }
    tunnel->socket = fd;
    tunnel->tls = SslNewConnection(context, fd);
    if (tunnel->tls == nullptr)
        return -1;
    SSL_set_connect_state(tunnel->tls);
    const int r = local_tunnel::ready_check(tunnel);
    // A pending connect or handshake counts as success; Read and Write return 2 until the peer
    // check passes.
    return r == 2 ? 0 : r;
}

int LocalTunnel_Read(LocalTunnel* tunnel, int32_t header[4], char* buffer)
{
    if (const int r = local_tunnel::usable(tunnel, header); r != 0)
        return r;
    if (tunnel->read_target == nullptr)
        tunnel->read_target = buffer;
    else if (tunnel->read_target != buffer)
        return local_tunnel::kBadHandle;

    char* const received = reinterpret_cast<char*>(tunnel->read_header);
    while (tunnel->read_progress < local_tunnel::kHeaderBytes) {
        const int n = SSL_read(tunnel->tls, received + tunnel->read_progress,
                               local_tunnel::kHeaderBytes - tunnel->read_progress);
        if (n <= 0)
            return local_tunnel::receive_failure(tunnel, n);
        tunnel->read_progress += n;
    }
    // No sender means a negative or giant size: stop before it sizes a
    // buffer or an offset. The tunnel stays in this state until closed.
    const int32_t size = tunnel->read_header[0];
    if (size < 0 || size > LOCAL_TUNNEL_MAX_MESSAGE)
        return local_tunnel::fail_with(EPROTO);
    // On entry header[0] holds the buffer's capacity; with a null buffer only an empty message
    // fits.
    const int32_t capacity = buffer != nullptr ? header[0] : 0;
    if (capacity < size) {
        // The received header is kept and read_progress stays at 16, so a call with a larger
        // buffer resumes at the payload: a 200-byte message against a 128-byte buffer returns 3.
        tunnel->read_target = nullptr;
        return 3;
    }
    while (tunnel->read_progress < size + local_tunnel::kHeaderBytes) {
        // With size 100 and read_progress 40, offset is 24 and up to 76 more bytes are asked for.
        const int offset = tunnel->read_progress - local_tunnel::kHeaderBytes;
        const int n = SSL_read(tunnel->tls, buffer + offset, size - offset);
        if (n <= 0)
            return local_tunnel::receive_failure(tunnel, n);
        tunnel->read_progress += n;
    }
    std::memcpy(header, tunnel->read_header, sizeof(tunnel->read_header));
    tunnel->read_progress = 0;
    tunnel->read_target = nullptr;
    return 0;
}

int LocalTunnel_Write(LocalTunnel* tunnel, const int32_t header[4], const char* payload)
{
    if (const int r = local_tunnel::usable(tunnel, header); r != 0)
        return r;
    // A resumed message must come with the same payload pointer; its header contents are no longer
    // used.
    if (!tunnel->writing) {
        const int32_t size = header[0];
        if (size < 0)
            return local_tunnel::fail_with(EINVAL);
        if (size > LOCAL_TUNNEL_MAX_MESSAGE)
            return local_tunnel::fail_with(EMSGSIZE);
        if (size > 0 && payload == nullptr)
            return local_tunnel::kBadHandle;
        std::memcpy(tunnel->write_header, header, sizeof(tunnel->write_header));
        tunnel->write_source = payload;
        // Payload lying right after the 16 header bytes lets each SSL_write cover both from the
        // caller's memory.
        tunnel->write_joined = size > 0 && payload == reinterpret_cast<const char*>(header) + local_tunnel::kHeaderBytes;
        tunnel->write_progress = 0;
        tunnel->writing = true;
    } else if (payload != tunnel->write_source) {
        return local_tunnel::kBadHandle;
    }

    // With size 100, total is 116: unjoined, the header goes first from the copy, and after 10
    // header bytes the next write sends the other 6.
    const int total = tunnel->write_header[0] + local_tunnel::kHeaderBytes;
    while (tunnel->write_progress < total) {
        const int done = tunnel->write_progress;
        const char* from;
        int length;
        if (tunnel->write_joined) {
            from = tunnel->write_source - local_tunnel::kHeaderBytes + done;
            length = total - done;
        } else if (done < local_tunnel::kHeaderBytes) {
            from = reinterpret_cast<const char*>(tunnel->write_header) + done;
            length = local_tunnel::kHeaderBytes - done;
        } else {
            from = tunnel->write_source + (done - local_tunnel::kHeaderBytes);
            length = total - done;
        }
        const int n = SSL_write(tunnel->tls, from, length);
        if (n <= 0)
            return local_tunnel::tls_failure(tunnel, n);
        tunnel->write_progress += n;
    }
    tunnel->writing = false;
    tunnel->write_joined = false;
    tunnel->write_source = nullptr;
    tunnel->write_progress = 0;
    return 0;
}

void LocalTunnel_Close(LocalTunnel* tunnel)
{
    if (tunnel == nullptr)
        return;
    if (tunnel->tls != nullptr) {
        // A close during the handshake has nothing to shut down.
        if (SSL_is_init_finished(tunnel->tls))
            SSL_shutdown(tunnel->tls);
        SSL_free(tunnel->tls);
        tunnel->tls = nullptr;
        SslPrintError();
    }
    if (tunnel->socket >= 0) {
        close(tunnel->socket);
        tunnel->socket = -1;
    }
    tunnel->tcp_connected = false;
    tunnel->tls_ready = false;
    local_tunnel::reset_progress(tunnel);
}

int LocalTunnel_GetLastError(LocalTunnel*)
{
    // Reports whatever errno holds now, so it is read before any other call changes errno.
    return -errno;
}

const char* LocalTunnel_GetLastErrorMsg(LocalTunnel* tunnel)
{
    const int error = errno;
    if (tunnel == nullptr)
        return "no tunnel";
    // The GNU strerror_r may return a static string instead of filling the buffer; that string is
    // copied in, cut to 255 characters and terminated.
    const char* text = strerror_r(error, tunnel->error_text, sizeof(tunnel->error_text));
    if (text != tunnel->error_text) {
        std::strncpy(tunnel->error_text, text, sizeof(tunnel->error_text) - 1);
        tunnel->error_text[sizeof(tunnel->error_text) - 1] = '\0';
    }
    return tunnel->error_text;
}

void LocalTunnel_Destroy(LocalTunnel* tunnel)
{
    LocalTunnel_Close(tunnel);
    delete tunnel;
}

int LocalServer_Create(LocalServer** out, const char* address, int port)
{
    if (out == nullptr)
        return local_tunnel::kBadHandle;
    sockaddr_in local{};
    if (!local_tunnel::parse_endpoint(address, port, local))
        return local_tunnel::fail_with(EINVAL);
    // The listening socket stays blocking; local_server_wait bounds the wait for a client.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return local_tunnel::fail_with(errno);
    const int on = 1;
    // A failure that leaves errno at 0 is reported as EIO.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 || listen(fd, 5) != 0) {
        const int error = errno != 0 ? errno : EIO;
        close(fd);
        return local_tunnel::fail_with(error);
    }
    *out = new (std::nothrow) LocalServer;
    if (*out == nullptr) {
        close(fd);
        return local_tunnel::fail_with(ENOMEM);
    }
    (*out)->socket = fd;
    return 0;
}

int LocalServer_Accept(LocalServer* server, LocalTunnel* tunnel)
{
    if (server == nullptr || tunnel == nullptr)
        return local_tunnel::kBadHandle;
    LocalTunnel_Close(tunnel);
    // Without a certificate no handshake can succeed: fail before taking a
    // client's connection.
    SSL_CTX* context = SslServerContext();
    if (context == nullptr)
        return -1;
    int fd;
    do {
        fd = accept4(server->socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return local_tunnel::fail_with(errno);
    tunnel->socket = fd;
    tunnel->tcp_connected = true;
    tunnel->tls = SslNewConnection(context, fd);
    if (tunnel->tls == nullptr)
        return -1;
    SSL_set_accept_state(tunnel->tls);
    // Only one handshake step is taken, usually giving 2; Read and Write carry it on through
    // usable.
    return local_tunnel::continue_handshake(tunnel);
}

void LocalServer_Destroy(LocalServer* server)
{
    if (server == nullptr)
        return;
    if (server->socket >= 0)
        close(server->socket);
    delete server;
}

} // extern "C"

int local_server_wait(LocalServer* server, int timeout_ms)
{
    if (server == nullptr)
        return local_tunnel::kBadHandle;
    pollfd p{};
    p.fd = server->socket;
    p.events = POLLIN;
    const int n = poll(&p, 1, timeout_ms);
    // An interrupted wait counts as no client yet.
    if (n < 0)
        return errno == EINTR ? 0 : local_tunnel::fail_with(errno);
    if (n > 0 && (p.revents & POLLNVAL) != 0)
        return local_tunnel::fail_with(EBADF);
    return n > 0 ? 1 : 0;
}

bool local_tunnel_writing(const LocalTunnel* tunnel, const char* payload)
{
    // The pointer is compared, not the bytes: another buffer holding the same payload does not
    // count.
    return tunnel != nullptr && tunnel->writing && tunnel->write_source == payload;
}
