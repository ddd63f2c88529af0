/*
 * Serves RTSP on a loopback address with replies chosen by a script. The constructor loads the TLS
 * context when a certificate is given, starts listening, and starts the accept thread last.
 * accept_loop polls every 50 ms and starts one serve thread for each accepted socket. serve splits
 * the incoming bytes into requests at each blank line, records every request, asks the script for
 * a reply and writes it back with the request's CSeq. m_mutex guards the stop flag, the open
 * sockets, the threads, the recorded requests and the connection count. The destructor stops the
 * loop, shuts the open sockets down and joins every thread.
 */
#include "ScriptedRtspPeer.h"
#include "listen_socket.h"

#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace zvf_test {

namespace scripted_rtsp_peer {

// A header's value in a request ("" when missing); names compared without
// regard to case, as RTSP's are.
std::string header_of(const std::string& request, const std::string& name)
{
    // Starts after the first CR LF, so the request line is never taken for a header. A name
    // matches only when the colon sits right after it: for "CSeq", the line "CSeq: 3" gives "3",
    // but "CSeq-X: 3" does not match.
    for (size_t at = request.find("\r\n"); at != std::string::npos;) {
        const size_t begin = at + 2;
        const size_t end = std::min(request.find("\r\n", begin), request.size());
        const std::string line = request.substr(begin, end - begin);
        const size_t colon = line.find(':');
        if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
            const size_t value = line.find_first_not_of(' ', colon + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
        // When a line runs to the end of the text, it was the last one, and the loop stops.
        at = end < request.size() ? end : std::string::npos;
    }
    return "";
}

// Reads and writes the connection, over TLS when it has a session.
struct Connection {
    int fd;
    SSL* tls;

    long receive(char* to, size_t size) const
    {
        // SSL_read and recv report an end or an error the same way, with a result of 0 or less, so
        // callers only test for > 0.
        return tls != nullptr ? SSL_read(tls, to, static_cast<int>(size)) : recv(fd, to, size, 0);
    }
    bool send_all(const std::string& bytes) const
    {
        // Partial writes are resumed at the offset reached; MSG_NOSIGNAL makes a closed plain peer
        // show up as an error instead of SIGPIPE.
        for (size_t at = 0; at < bytes.size();) {
            const long sent = tls != nullptr
                                  ? SSL_write(tls, bytes.data() + at, static_cast<int>(bytes.size() - at))
                                  : ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            at += static_cast<size_t>(sent);
        }
        return true;
    }
};

} // namespace scripted_rtsp_peer

using namespace scripted_rtsp_peer;

ScriptedRtspPeer::ScriptedRtspPeer(Options options, Script script)
    : m_options(std::move(options)), m_script(std::move(script))
{
    // No certificate leaves m_tls null, and every connection is then plain.
    if (!m_options.cert.empty()) {
        m_tls = SSL_CTX_new(TLS_server_method());
        if (m_tls == nullptr || SSL_CTX_use_certificate_chain_file(m_tls, m_options.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_tls, m_options.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            // SSL_CTX_free accepts null, so this covers a failed SSL_CTX_new as well. The
            // destructor does not run after a constructor throws, so the context is freed here.
            SSL_CTX_free(m_tls);
            throw std::runtime_error("ScriptedRtspPeer: certificate or key not usable");
        }
    }
    std::string reason;
    m_listen = zvf_tools::listen_tcp(m_options.address, 0, 16, m_port, reason);
    if (m_listen < 0) {
        SSL_CTX_free(m_tls);
        throw std::runtime_error("ScriptedRtspPeer: cannot listen on " + m_options.address + ": " + reason);
    }
    // Started last, once everything the thread reads has been set.
    m_acceptor = std::thread(&ScriptedRtspPeer::accept_loop, this);
}

ScriptedRtspPeer::~ScriptedRtspPeer()
{
    {
        // Setting m_stop under the same lock that accept_loop holds around accepting means no
        // socket can be added after this loop has shut the open ones down.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        // Wakes a handshake or a read that waits on the client.
        for (const int fd : m_open)
            shutdown(fd, SHUT_RDWR);
    }
    // The acceptor is joined first, so m_threads no longer grows while the loop below walks it.
    m_acceptor.join();
    for (std::thread& thread : m_threads)
        thread.join();
    ::close(m_listen);
    SSL_CTX_free(m_tls);
}

std::vector<ScriptedRtspPeer::Request> ScriptedRtspPeer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

int ScriptedRtspPeer::connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections;
}

ScriptedRtspPeer::Reply ScriptedRtspPeer::basic_challenge(const std::string& realm)
{
    // The header line ends in CR LF as Reply requires; with no body, no Content-Length is sent.
    return {"401 Unauthorized", "WWW-Authenticate: Basic realm=\"" + realm + "\"\r\n", ""};
}

void ScriptedRtspPeer::accept_loop()
{
    for (;;) {
        pollfd p{m_listen, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for this loop to see m_stop.
        const int ready = poll(&p, 1, 50);
        // The lock is held through accept4 and the thread's creation, so every new socket is in
        // m_open before the destructor can look at it.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stop)
            return;
        if (ready <= 0)
            continue;
        const int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted on accept, so a connection whose TLS handshake fails still counts.
        ++m_connections;
        m_open.push_back(fd);
        m_threads.emplace_back(&ScriptedRtspPeer::serve, this, fd);
    }
}

void ScriptedRtspPeer::serve(int fd)
{
    // A client gone while TLS writes to it raises SIGPIPE on this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // Blocks SIGPIPE for this thread only; SSL_write has no flag like MSG_NOSIGNAL.
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* tls = m_tls != nullptr ? SSL_new(m_tls) : nullptr;
    // A failed handshake leaves ready false: nothing is read, and the socket is closed below.
    const bool ready = m_tls == nullptr || (tls != nullptr && SSL_set_fd(tls, fd) == 1 && SSL_accept(tls) == 1);
    const Connection connection{fd, tls};
    std::string pending;
    char bytes[4096];
    // Ends when the client closes, on an error, or when the destructor's shutdown wakes a blocked
    // read.
    for (long got = 0; ready && (got = connection.receive(bytes, sizeof(bytes))) > 0;) {
        pending.append(bytes, static_cast<size_t>(got));
        bool open = true;
        // One read can hold several requests or part of one; each complete one is handled in turn,
        // and the rest waits in pending.
        for (size_t end; open && (end = pending.find("\r\n\r\n")) != std::string::npos;) {
            Request request;
            request.text = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            const size_t space = request.text.find(' ');
            request.method = request.text.substr(0, space);
            if (space != std::string::npos)
                request.uri = request.text.substr(space + 1, request.text.find(' ', space + 1) - space - 1);
            request.authorization = header_of(request.text, "Authorization");
            {
                // The lock is released before the script runs, so a script can call requests()
                // without deadlocking.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_requests.push_back(request);
            }
            const Reply reply = m_script(request);
            // The headers are appended as given, so each must end in CR LF. A body of "v=0\r\n"
            // adds "Content-Length: 5".
            std::string answer = "RTSP/1.0 " + reply.status + "\r\nCSeq: " + header_of(request.text, "CSeq") +
                                 "\r\n" + reply.headers;
            if (!reply.body.empty())
                answer += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            // A failed send stops both loops, and the connection is closed.
            open = connection.send_all(answer + "\r\n" + reply.body);
        }
        if (!open)
            break;
    }
    SSL_free(tls);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The socket leaves m_open under the lock before it is closed, so the destructor never shuts
    // down a number that has been closed and maybe reused.
    m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
    ::close(fd);
}

} // namespace zvf_test
