/*
 * Runs a mosquitto broker as a child process of the test. The constructor fills the password file,
 * then picks ports, writes the config and launches, and tries again with new ports when the broker
 * does not come up. start later relaunches with the same config and ports. m_pid alone records a
 * running broker: kill, stop and a failed launch reap the child and set it to -1, which running(),
 * the destructor and the signal methods check. The log helpers read the one log file the broker
 * writes to.
 */
#include "Mosquitto.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Eventually.h"
#include "MqttPeer.h"
#include "PipedChild.h"
#include "TempDir.h"
#include "TestCerts.h"

namespace zvf_test {

// Binding to port 0 on loopback makes the kernel choose an unused port, which getsockname reads
// back. The socket is closed before returning, so the port is known to be free only at that
// moment.
int free_tcp_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

Mosquitto::Mosquitto(std::filesystem::path dir, Options options) : m_dir(std::move(dir)), m_options(std::move(options))
{
    const auto passwd = m_dir / "passwd";
    // Creates the password file empty, or empties an old one, before each user is added to it, so
    // only the users in m_options remain.
    std::ofstream(passwd).close();
    for (const auto& [user, password] : m_options.users) {
        const std::string cmd = "mosquitto_passwd -b " + passwd.string() + " '" + user + "' '" + password + "'";
        if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("mosquitto_passwd failed");
    }
    // mosquitto cannot take port 0: pick free ports, and pick again if the
    // broker finds one taken meanwhile.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A TLS port given in the options is kept on every attempt; only the plain port is picked
        // anew.
        m_tls_port = m_options.tls_port > 0 ? m_options.tls_port : free_tcp_port();
        m_plain_port = free_tcp_port();
        write_config();
        if (launch())
            return;
    }
    throw std::runtime_error("mosquitto did not start: " + log());
}

Mosquitto::~Mosquitto()
{
    if (m_pid > 0)
        kill();
}

void Mosquitto::write_config()
{
    std::ofstream conf(m_dir / "mosquitto.conf");
    // A log file is flushed line by line; stdout into a file would not be.
    conf << "per_listener_settings true\npersistence false\nuser root\n"
         << (m_options.quiet ? "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n"
                             : "log_type all\n")
         << "log_dest file "
         << (m_dir / "mosquitto.log").string() << "\n";
    if (m_options.plain_listener)
        conf << "\nlistener " << m_plain_port << " 127.0.0.1\nallow_anonymous true\n";
    if (m_options.certs) {
        conf << "\nlistener " << m_tls_port << " 127.0.0.1\nallow_anonymous false\npassword_file "
             << (m_dir / "passwd").string() << "\ncafile " << m_options.certs->ca_cert.string() << "\ncertfile "
             << m_options.certs->server_cert.string() << "\nkeyfile " << m_options.certs->server_key.string() << "\n";
    }
}

bool Mosquitto::launch()
{
    const std::string conf = (m_dir / "mosquitto.conf").string();
    const std::string log_path = (m_dir / "mosquitto.log").string();
    m_pid = fork();
    if (m_pid == 0) {
        // The broker goes with the test, even when a sanitizer or a time-out
        // ends the test without running destructors.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Appended, not truncated: after a restart the log still holds the earlier runs' lines,
        // which count_in_log and the keep-alive check also see.
        const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
        // Reached only when exec fails; the exit lets wait_until_up see the child end and fail at
        // once instead of waiting out its time-out.
        _exit(127);
    }
    // listens requires the broker itself to hold each socket, so another process that took a
    // picked port does not pass for this broker.
    if (wait_until_up(m_pid, [&] {
            return (!m_options.certs || listens(m_pid, m_tls_port)) &&
                   (!m_options.plain_listener || listens(m_pid, m_plain_port));
        }))
        return true;
    // When wait_until_up has already reaped an exited child, m_pid is -1 and kill does nothing.
    kill();
    return false;
}

void Mosquitto::start()
{
    if (m_pid > 0)
        return;
    // Relaunches with the config last written, so the ports stay the ones the tests already use.
    // Fifty tries 100 ms apart add about five seconds to the launch waits.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (launch())
            return;
        // The old ports may still be held for a moment after a kill.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw std::runtime_error("mosquitto did not restart: " + log());
}

void Mosquitto::stop()
{
    if (m_pid <= 0)
        return;
    // A stopped process keeps SIGTERM pending without acting on it, so without thawing first the
    // waitpid below would block.
    if (m_frozen)
        thaw();
    ::kill(m_pid, SIGTERM);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

void Mosquitto::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
    // SIGKILL also ends a stopped process, so the broker is no longer frozen.
    m_frozen = false;
}

void Mosquitto::freeze()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGSTOP);
        m_frozen = true;
    }
}

void Mosquitto::thaw()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGCONT);
        m_frozen = false;
    }
}

std::string Mosquitto::log() const
{
    return read_file(m_dir / "mosquitto.log");
}

bool Mosquitto::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const
{
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

size_t Mosquitto::count_in_log(const std::string& text) const
{
    size_t n = 0;
    // Counts lines, not occurrences: a line holding text twice adds one.
    for (const auto& line : read_lines(m_dir / "mosquitto.log"))
        n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
}

bool Mosquitto::dropped_a_client_for_its_keep_alive() const
{
    const std::string a_peer = std::string("Client ") + MqttPeer::kClientIdPrefix;
    for (const auto& line : read_lines(m_dir / "mosquitto.log")) {
        // A timeout line naming a client whose id starts with the peers' prefix, such as "Client
        // test-peer-42 has exceeded timeout", is skipped.
        if (line.find("has exceeded timeout") != std::string::npos && line.find(a_peer) == std::string::npos)
            return true;
    }
    return false;
}

} // namespace zvf_test
