/*
 * Runs a scripted fake printer on a bind port. The constructor optionally loads a TLS context,
 * starts listening, installs the default accepting("T123") script and starts an acceptor thread.
 * Each accepted connection gets a worker thread that runs a copy of the script current at accept
 * time, so set_script affects only later connections. Workers record frame payloads under m_mutex
 * and signal m_changed, the same condition that wait_requests, trickles and pauses wait on. The
 * destructor sets m_stopping, shuts down every open socket and the listener, and joins the
 * acceptor before the workers.
 */
#include "FakeBindPrinter.h"
#include "listen_socket.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

namespace zvf_test {

namespace {

constexpr unsigned char kFrameHead = 0xA5;
constexpr unsigned char kFrameTail = 0xA7;

} // namespace

// One accepted connection, plain or TLS.
struct FakeBindPrinter::Connection {
    // The accepted socket. ssl is set only when the printer has a TLS context, and then all reads
    // and writes go through it.
    int fd = -1;
    SSL* ssl = nullptr;

    // Loops until all n bytes are out, because send and SSL_write may take fewer than asked.
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE on the plain path.
    bool write(const char* data, size_t n)
    {
        while (n > 0) {
            const long sent = ssl ? SSL_write(ssl, data, static_cast<int>(n)) : ::send(fd, data, n, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            data += sent;
            n -= static_cast<size_t>(sent);
        }
        return true;
    }
    // Fills exactly n bytes; false when the peer closed or failed first.
    bool read_exact(char* data, size_t n)
    {
        while (n > 0) {
            const long got = ssl ? SSL_read(ssl, data, static_cast<int>(n)) : ::recv(fd, data, n, 0);
            if (got <= 0)
                return false;
            data += got;
            n -= static_cast<size_t>(got);
        }
        return true;
    }
};

// Plain TCP on the fixed bind port of 127.0.0.1.
FakeBindPrinter::FakeBindPrinter() : FakeBindPrinter(Options{"127.0.0.1", 3000, "", ""}) {}

FakeBindPrinter::FakeBindPrinter(Options options) : m_address(options.address)
{
    // TLS only when both files are given; otherwise m_tls stays null and serve speaks plain TCP.
    if (!options.cert_file.empty() && !options.key_file.empty()) {
        m_tls = SSL_CTX_new(TLS_server_method());
        if (!m_tls || SSL_CTX_use_certificate_chain_file(m_tls, options.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            // SSL_CTX_free accepts null, so this also covers a failed SSL_CTX_new.
            SSL_CTX_free(m_tls);
            throw std::runtime_error("fake bind printer: cannot load its certificate");
        }
    }
    std::string reason;
    // m_port receives the port actually bound, which differs from options.port when that is 0.
    m_listen_fd = zvf_tools::listen_tcp(m_address, options.port, 16, m_port, reason);
    if (m_listen_fd < 0) {
        // The context is freed here because the destructor does not run when the constructor
        // throws.
        SSL_CTX_free(m_tls);
        throw std::runtime_error("fake bind printer cannot listen on " + m_address + ":" +
                                 std::to_string(options.port) + ": " + reason);
    }
    // The default script is in place before the acceptor starts, so even the first connection has
    // one.
    m_script = accepting("T123");
    m_acceptor = std::thread([this] { accept_loop(); });
}

FakeBindPrinter::~FakeBindPrinter()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Under the lock, so pauses and trickles waiting on m_changed see it, and accept_loop
        // closes anything accepted after this.
        m_stopping = true;
        // shutdown rather than close: each worker still owns and closes its fd, and shutdown only
        // makes its blocked read or write return.
        for (int fd : m_open_fds)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_changed.notify_all();
    ::shutdown(m_listen_fd, SHUT_RDWR);
    // Joined before the workers, because accept_loop is the only code that appends to m_workers;
    // after this the vector no longer changes.
    m_acceptor.join();
    ::close(m_listen_fd);
    for (auto& worker : m_workers)
        worker.join();
    // Freed last, once no worker holds an SSL object made from it.
    SSL_CTX_free(m_tls);
}

void FakeBindPrinter::accept_loop()
{
    for (;;) {
        // The lock is taken only after accept4 returns, so the blocking wait never holds m_mutex.
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard<std::mutex> lock(m_mutex);
        if (fd < 0) {
            // EINTR is retried unless stopping; any other failure, such as the destructor's
            // shutdown of the listener, ends the loop.
            if (errno == EINTR && !m_stopping)
                continue;
            return;
        }
        if (m_stopping) {
            ::close(fd);
            return;
        }
        // Counts every accepted connection, including ones that have since closed.
        ++m_connections;
        m_open_fds.push_back(fd);
        // The script is copied by value here, so later set_script calls leave this connection's
        // script unchanged.
        m_workers.emplace_back([this, fd, script = m_script] { serve(fd, script); });
    }
}

void FakeBindPrinter::serve(int fd, Script script)
{
    // The plug-in may close first; a write then must not end the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask covers SSL_write too, which has no MSG_NOSIGNAL of its own.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    const int one = 1;
    // Without Nagle's delay, trickled single bytes go out as separate segments.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));

    Connection c;
    c.fd = fd;
    bool open = true;
    if (m_tls) {
        c.ssl = SSL_new(m_tls);
        // A failed handshake leaves open false, so the script is skipped and the connection is
        // cleaned up.
        open = c.ssl && SSL_set_fd(c.ssl, fd) == 1 && SSL_accept(c.ssl) == 1;
    }
    bool closing = false;
    for (const Step& step : script) {
        if (!open || closing)
            break;
        switch (step.kind) {
        case Step::Kind::ReadFrame: {
            unsigned char head[4];
            // The header is two head bytes and a 16-bit little-endian total that counts header,
            // payload and tail. A 10-byte payload gives total 16, so 12 more bytes are read.
            open = c.read_exact(reinterpret_cast<char*>(head), sizeof(head)) && head[0] == kFrameHead &&
                   head[1] == kFrameHead;
            const size_t total = open ? static_cast<size_t>(head[2] | (head[3] << 8)) : 0;
            // A total below 6 cannot hold header and tail; rejecting it also keeps total - 4 from
            // wrapping.
            open = open && total >= 6;
            std::string rest(open ? total - 4 : 0, '\0');
            open = open && c.read_exact(rest.data(), rest.size());
            if (open) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The last two bytes are dropped as the tail, leaving the payload.
                m_requests.push_back(rest.substr(0, rest.size() - 2));
                m_changed.notify_all();
            }
            break;
        }
        case Step::Kind::Send:
            if (!step.trickle) {
                open = c.write(step.bytes.data(), step.bytes.size());
                break;
            }
            for (size_t i = 0; open && i < step.bytes.size(); ++i) {
                open = c.write(step.bytes.data() + i, 1);
                // A slow trickle still ends with the printer; one without
                // pauses only looks, so that it writes as fast as it can.
                std::unique_lock<std::mutex> lock(m_mutex);
                if (step.delay.count() == 0)
                    open = open && !m_stopping;
                else
                    open = open && !m_changed.wait_for(lock, step.delay, [this] { return m_stopping; });
            }
            break;
        case Step::Kind::Pause: {
            std::unique_lock<std::mutex> lock(m_mutex);
            // wait_for returns true when m_stopping is set, so a pause cut short by the destructor
            // ends the connection; a full wait leaves it open.
            open = !m_changed.wait_for(lock, step.delay, [this] { return m_stopping; });
            break;
        }
        case Step::Kind::Close:
            // Ends the script at once; the socket is closed below without the silent drain.
            closing = true;
            break;
        }
    }
    // Silent until the plug-in closes.
    if (open && !closing) {
        // Reads and discards input, so the plug-in sees an open, silent peer. The loop ends on the
        // peer's close or the destructor's shutdown.
        char sink[256];
        while (c.ssl ? SSL_read(c.ssl, sink, sizeof(sink)) > 0 : ::recv(fd, sink, sizeof(sink), 0) > 0) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Removed before close, so the destructor never shuts down a descriptor number that
        // another socket has reused.
        m_open_fds.erase(std::remove(m_open_fds.begin(), m_open_fds.end(), fd), m_open_fds.end());
    }
    if (c.ssl) {
        // close_notify is sent before the SSL object is freed and the fd closed.
        SSL_shutdown(c.ssl);
        SSL_free(c.ssl);
    }
    ::close(fd);
}

void FakeBindPrinter::set_script(Script script)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_script = std::move(script);
}

FakeBindPrinter::Step FakeBindPrinter::read_frame()
{
    Step step;
    step.kind = Step::Kind::ReadFrame;
    return step;
}

FakeBindPrinter::Step FakeBindPrinter::send(std::string bytes, bool trickle, std::chrono::milliseconds between)
{
    Step step;
    step.kind = Step::Kind::Send;
    step.bytes = std::move(bytes);
    step.trickle = trickle;
    step.delay = between;
    return step;
}

FakeBindPrinter::Step FakeBindPrinter::send_frame(const std::string& payload)
{
    return send(frame(payload));
}

FakeBindPrinter::Step FakeBindPrinter::pause(std::chrono::milliseconds delay)
{
    Step step;
    step.kind = Step::Kind::Pause;
    step.delay = delay;
    return step;
}

FakeBindPrinter::Step FakeBindPrinter::close()
{
    Step step;
    step.kind = Step::Kind::Close;
    return step;
}

std::string FakeBindPrinter::frame(const std::string& payload)
{
    // Example: a 10-byte payload gives total 16, written as the bytes 0x10 0x00.
    const size_t total = payload.size() + 6;
    std::string out;
    out += static_cast<char>(kFrameHead);
    out += static_cast<char>(kFrameHead);
    out += static_cast<char>(total & 0xFF);
    out += static_cast<char>((total >> 8) & 0xFF);
    out += payload;
    out += static_cast<char>(kFrameTail);
    out += static_cast<char>(kFrameTail);
    return out;
}

std::string FakeBindPrinter::login_report(const std::string& status, const std::string& ticket,
                                          const std::string& reason)
{
    nlohmann::json login = {{"command", "login_report"}, {"status", status}};
    if (!ticket.empty())
        login["ticket"] = ticket;
    if (!reason.empty())
        login["reason"] = reason;
    return nlohmann::json{{"login", login}}.dump();
}

FakeBindPrinter::Script FakeBindPrinter::accepting(const std::string& ticket)
{
    return {read_frame(), send_frame(login_report("wait_auth", ticket)), send_frame(login_report("SUCCESS"))};
}

std::vector<std::string> FakeBindPrinter::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

size_t FakeBindPrinter::connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

bool FakeBindPrinter::wait_requests(size_t n, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns the predicate's value, so false means the timeout passed with fewer than n frames.
    // The count spans all connections, and serve notifies after each one it records.
    return m_changed.wait_for(lock, timeout, [&] { return m_requests.size() >= n; });
}

} // namespace zvf_test
