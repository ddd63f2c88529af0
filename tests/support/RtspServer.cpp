/*
 * Runs the RTSP server script as a child process and talks to it over pipes. The child gets port 0
 * and reports the port it bound with a "READY <port>" line on standard output, which the
 * constructor waits for. With report_keyframes it later writes "KEY <ns>" lines, which
 * key_frame_times reads, and read_line keeps any partial line between calls. pause and resume stop
 * and continue the process with signals, and kill ends and reaps it. The destructor kills the
 * child before it closes the pipe ends.
 */
#include "RtspServer.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "PipedChild.h"
#include "TempDir.h"

namespace zvf_test {

namespace rtsp_server_detail {

constexpr const char* kPython = "/usr/bin/python3";
// Bounds the wait for the READY line; a first start that has to load its plug-ins can take a
// while.
constexpr auto kStartTimeout = std::chrono::seconds(30);

void make_self_signed(const std::filesystem::path& cert, const std::filesystem::path& key)
{
    const std::string command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                                " -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                                key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    // A nonzero exit status throws before any child has been started.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make the RTSP server's certificate");
}

} // namespace rtsp_server_detail

RtspServer::RtspServer(const std::filesystem::path& dir, const Options& options) : m_options(options)
{
    using namespace rtsp_server_detail;
    // Port 0 leaves the port choice to the script, which reports it back in its READY line.
    std::vector<std::string> args{kPython,
                                  std::string(ZVF_SOURCE_DIR) + "/tests/support/rtsp_server.py",
                                  "--port", "0",
                                  "--width", std::to_string(options.width),
                                  "--height", std::to_string(options.height),
                                  "--fps", std::to_string(options.fps),
                                  "--key-interval", std::to_string(options.key_interval),
                                  "--bitrate", std::to_string(options.bitrate_kbit),
                                  "--pattern", options.pattern};
    if (options.tls) {
        const auto cert = dir / "rtsp_cert.pem";
        const auto key = dir / "rtsp_key.pem";
        make_self_signed(cert, key);
        args.insert(args.end(), {"--tls-cert", cert.string(), "--tls-key", key.string()});
    }
    if (options.report_keyframes)
        args.emplace_back("--report-keyframes");
    // Each login becomes its own "--login user:password" argument.
    for (const auto& [user, password] : options.logins)
        args.insert(args.end(), {"--login", user + ":" + password});
    m_log = dir / "rtsp_server.log";

    // The child's stdin and stdout are kept for the object's whole life, and its standard error
    // goes to the log file that log() reads.
    const PipedChild child = start_piped(args, m_log);
    m_pid = child.pid;
    m_stdin = child.input;
    m_stdout = child.output;

    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    std::string line;
    while (read_line(line, deadline)) {
        // rfind at position 0 only tests for the prefix; for "READY 40123", atoi past the six
        // prefix characters gives 40123.
        if (line.rfind("READY ", 0) == 0) {
            m_port = std::atoi(line.c_str() + 6);
            return;
        }
    }
    // The log is read before kill so that the exception carries what the server wrote before it
    // failed.
    const std::string why = log();
    kill();
    throw std::runtime_error("the GStreamer RTSP server did not start (scripts/install-deps.sh installs it): " + why);
}

RtspServer::~RtspServer()
{
    kill();
    if (m_stdin >= 0)
        close(m_stdin);
    if (m_stdout >= 0)
        close(m_stdout);
}

std::string RtspServer::url(const std::string& mount) const
{
    return std::string(m_options.tls ? "rtsps" : "rtsp") + "://127.0.0.1:" + std::to_string(m_port) + "/" + mount;
}

std::string RtspServer::source_url(const std::string& mount, const std::string& login) const
{
    return std::string("zelvo:///") + (m_options.tls ? "rtsps" : "rtsp") + "___" + login + "127.0.0.1:" +
           std::to_string(m_port) + "/" + mount;
}

void RtspServer::pause()
{
    // m_paused makes a second pause a no-op, so SIGSTOP is sent once; the flag changes only when
    // the signal was delivered.
    if (m_pid > 0 && !m_paused && ::kill(m_pid, SIGSTOP) == 0)
        m_paused = true;
}

void RtspServer::resume()
{
    if (m_pid > 0 && m_paused && ::kill(m_pid, SIGCONT) == 0)
        m_paused = false;
}

// SIGKILL also ends a process stopped by pause. waitpid reaps the child, retrying on EINTR, and
// m_pid = -1 turns later kill, pause and resume calls into no-ops.
void RtspServer::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

bool RtspServer::read_line(std::string& line, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Whole lines already buffered are handed out first, without touching the pipe.
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos) {
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            return true;
        }
        if (m_stdout < 0)
            return false;
        // Past the deadline, only what is already there is read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{m_stdout, POLLIN, 0};
        // A deadline that has passed gives poll a timeout of 0, so the call only takes data
        // already in the pipe and then returns false.
        const int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        // Both a timeout and a poll error end the read with false; any partial line stays in
        // m_pending.
        if (ready <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(m_stdout, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false; // the server ended
        m_pending.append(buffer, static_cast<size_t>(n));
    }
}

std::vector<int64_t> RtspServer::key_frame_times(std::chrono::milliseconds timeout)
{
    std::vector<int64_t> times;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (read_line(line, deadline)) {
        // Lines other than KEY are consumed and dropped; "KEY 123456789" yields 123456789.
        if (line.rfind("KEY ", 0) == 0)
            times.push_back(std::atoll(line.c_str() + 4));
        // Once one arrived, take only what is already there.
        if (!times.empty())
            deadline = std::chrono::steady_clock::now();
    }
    // Empty when no key frame came within the timeout.
    return times;
}

std::string RtspServer::log() const
{
    return read_file(m_log);
}

} // namespace zvf_test
