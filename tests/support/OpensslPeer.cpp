/*
 * Runs the openssl tool as a child through start_piped and keeps its pid and both pipe ends. send
 * writes the tool's standard input, and receive and drain read its standard output. kill and
 * wait_exit reap it and store its resource use in m_usage. A moved-from peer has a pid and
 * descriptors of -1, so its destructor neither kills nor closes anything the new owner holds.
 */
#include "OpensslPeer.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Mosquitto.h"
#include "PipedChild.h"
#include "TempDir.h"

namespace zvf_test {

OpensslPeer OpensslPeer::server(const std::filesystem::path& dir, const std::filesystem::path& cert,
                                const std::filesystem::path& key, const std::vector<std::string>& extra)
{
    // s_server cannot report an ephemeral port in quiet mode: pick a free
    // one, and pick again when the tool finds it taken meanwhile.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A peer from a failed attempt is destroyed at the end of the iteration. Its destructor
        // kills its process and closes its pipes before the next port is tried.
        OpensslPeer peer;
        peer.m_port = free_tcp_port();
        std::vector<std::string> args{"s_server", "-quiet", "-4", "-accept", "127.0.0.1:" + std::to_string(peer.m_port),
                                      "-cert", cert.string(), "-key", key.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        // The port in the log name keeps each attempt's standard error apart.
        peer.launch(args, dir / ("s_server." + std::to_string(peer.m_port) + ".log"));
        if (wait_until_up(peer.m_pid, [&] { return listens(peer.m_pid, peer.m_port); }))
            return peer;
    }
    throw std::runtime_error("openssl s_server did not start");
}

// Returns as soon as the tool is started, without waiting for the TLS connection.
OpensslPeer OpensslPeer::client(const std::filesystem::path& dir, int port, const std::vector<std::string>& extra)
{
    OpensslPeer peer;
    peer.m_port = port;
    std::vector<std::string> args{"s_client", "-quiet", "-connect", "127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    peer.launch(args, dir / ("s_client." + std::to_string(port) + ".log"));
    return peer;
}

void OpensslPeer::launch(const std::vector<std::string>& args, const std::filesystem::path& log_path)
{
    m_log = log_path;
    std::vector<std::string> argv{"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    const PipedChild child = start_piped(argv, log_path);
    m_pid = child.pid;
    m_stdin = child.input;
    m_stdout = child.output;
}

OpensslPeer::OpensslPeer(OpensslPeer&& other) noexcept
    : m_pid(other.m_pid), m_stdin(other.m_stdin), m_stdout(other.m_stdout), m_port(other.m_port),
      m_log(std::move(other.m_log)), m_usage(other.m_usage)
{
    other.m_pid = -1;
    other.m_stdin = -1;
    other.m_stdout = -1;
}

OpensslPeer::~OpensslPeer()
{
    kill();
    if (m_stdin >= 0)
        close(m_stdin);
    if (m_stdout >= 0)
        close(m_stdout);
}

// Loops because a pipe write may take only part of the bytes. An interrupted write is retried, and
// any other failure or a write of zero bytes throws.
void OpensslPeer::send(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(m_stdin, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error("openssl's input is closed");
        done += static_cast<size_t>(n);
    }
}

void OpensslPeer::close_input()
{
    if (m_stdin >= 0)
        close(m_stdin);
    m_stdin = -1;
}

std::string OpensslPeer::receive(size_t size, std::chrono::milliseconds timeout)
{
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Returns fewer than size bytes when the deadline passes or the output ends. Each read asks
    // only for the bytes still missing, so nothing beyond size is taken from the pipe. For
    // example, with size 10 and 4 bytes read so far, the next read takes at most 6.
    while (got.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{m_stdout, POLLIN, 0};
        // A poll time-out or interruption goes round again, and the deadline check above ends the
        // loop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buffer[65536];
        const ssize_t n = read(m_stdout, buffer, std::min(sizeof(buffer), size - got.size()));
        if (n <= 0)
            break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

size_t OpensslPeer::drain(size_t size)
{
    std::vector<char> sink(1 << 16);
    size_t done = 0;
    while (done < size) {
        // Blocking reads with no time-out: returns only after size bytes or at the end of output.
        const ssize_t n = read(m_stdout, sink.data(), std::min(sink.size(), size - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return done;
}

std::string OpensslPeer::log() const
{
    return read_file(m_log);
}

void OpensslPeer::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    // wait4 rather than waitpid, to record the child's resource use for usage().
    wait4(m_pid, nullptr, 0, &m_usage);
    m_pid = -1;
}

bool OpensslPeer::wait_exit(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_pid > 0) {
        // Polls without blocking every 2 ms until the child is reaped or the deadline passes; a
        // peer already reaped returns true at once.
        if (wait4(m_pid, nullptr, WNOHANG, &m_usage) == m_pid) {
            m_pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace zvf_test
