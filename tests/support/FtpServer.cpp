/*
 * Runs vsftpd as a child process for FTP tests. The constructor gives a root directory to an
 * unprivileged login and writes passwd, shadow and PAM files. The child bind-mounts those files
 * over the system ones in a private mount namespace, then starts the server on a free port, and
 * the constructor retries when it does not come up. With drops_off_after_upload, a Relay stands in
 * front of the control port, and port() reports the relay's port. The server's log file is the
 * shared state: tests read connections and messages from it, and the relay watches it for the end
 * of an upload. kill, freeze and thaw act on the whole process tree found through /proc.
 */
#include "FtpServer.h"

#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fstream>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Mosquitto.h"
#include "Eventually.h"
#include "PipedChild.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "listen_socket.h"

namespace zvf_test {

namespace {

// The login's account: nobody's ids, so that the uploads belong to no real user.
constexpr int kLoginUid = 65534;
constexpr int kLoginGid = 65534;

// Hashes with `openssl passwd -6`. The password goes in single quotes, and each embedded quote
// becomes '\'', so the shell passes the text unchanged: a'b becomes 'a'\''b'. Throws when the
// command cannot run or prints no "$6$" hash.
std::string sha512_crypt(const std::string& password)
{
    std::string quoted = "'";
    for (char c : password)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    FILE* pipe = popen(("printf '%s' " + quoted + " | openssl passwd -6 -stdin").c_str(), "r");
    if (!pipe)
        throw std::runtime_error("cannot run openssl passwd");
    char line[256] = {};
    // Only the first output line is read; its line ending is stripped below.
    const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
    pclose(pipe);
    std::string hash = read ? line : "";
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r'))
        hash.pop_back();
    if (hash.rfind("$6$", 0) != 0)
        throw std::runtime_error("openssl passwd gave no hash");
    return hash;
}

// The process and all its descendants, parents first.
std::vector<pid_t> process_tree(pid_t root)
{
    // Every (pid, parent) pair is read from /proc once, then the tree is built from this snapshot.
    std::vector<std::pair<pid_t, pid_t>> parents; // (pid, parent)
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        // Only numeric entries in /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
        const std::string stat = read_file(entry.path() / "stat");
        // The last ')' is taken, so a ')' inside the name is not mistaken for its end.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2)
            parents.emplace_back(static_cast<pid_t>(std::stoi(name)), static_cast<pid_t>(parent));
    }
    std::vector<pid_t> tree{root};
    // The tree grows while it is walked, so descendants added in one round are searched in later
    // ones; an index is used because push_back invalidates iterators. Example: root 10, child 11,
    // grandchild 12 gives 10, 11, 12.
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == tree[i])
                tree.push_back(pid);
        }
    }
    return tree;
}

} // namespace

// In front of the server for drops_off_after_upload: each client's control
// connection is passed on both ways until the server has logged the end of
// an upload, which it does before it answers it; from then on the client's
// bytes are dropped. The data connections go to the server directly.
class FtpServer::Relay {
public:
    // Listens on a free loopback port. upload_ended is checked on every chunk that arrives from a
    // client.
    Relay(int server_port, std::function<bool()> upload_ended)
        : m_server_port(server_port), m_upload_ended(std::move(upload_ended))
    {
        std::string reason;
        m_listen_fd = zvf_tools::listen_tcp("127.0.0.1", 0, 8, m_port, reason);
        if (m_listen_fd < 0)
            throw std::runtime_error("cannot listen for the FTP relay: " + reason);
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~Relay()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Setting m_stopping and shutting down every listed socket wakes each pump's poll, so
            // the joins below can finish.
            m_stopping = true;
            for (int fd : m_open_fds)
                ::shutdown(fd, SHUT_RDWR);
        }
        ::shutdown(m_listen_fd, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listen_fd);
        for (auto& t : m_pumps)
            t.join();
    }

    int port() const { return m_port; }
    // An atomic flag that the pump threads set.
    bool dropped() const { return m_dropped; }

private:
    void accept_loop()
    {
        for (;;) {
            // The lock is taken only after accept4 returns, so blocking never holds m_mutex.
            const int client = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard<std::mutex> lock(m_mutex);
            if (client < 0) {
                if (errno == EINTR && !m_stopping)
                    continue;
                return;
            }
            if (m_stopping) {
                ::close(client);
                return;
            }
            // Each client gets its own pump thread and its own connection to the real server.
            m_open_fds.push_back(client);
            m_pumps.emplace_back([this, client] { pump(client); });
        }
    }

    void pump(int client)
    {
        // Connects to the server's own control port on loopback.
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_server_port));
        bool open = server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        if (open) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open_fds.push_back(server);
            // If the destructor set m_stopping before this socket was listed, it never shut this
            // socket down; the pump quits instead of blocking in poll.
            open = !m_stopping;
        }
        char buffer[16384];
        while (open) {
            // Index 0 is the client and 1 the server, so 1 - from is the other side. With no
            // timeout, only data, a close or a shutdown wakes poll.
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                open = errno == EINTR;
                continue;
            }
            for (int from = 0; from < 2 && open; ++from) {
                if (fds[from].revents == 0)
                    continue;
                const ssize_t n = ::recv(fds[from].fd, buffer, sizeof(buffer), 0);
                // A close (recv returns 0) or an error on either side ends both directions.
                open = n > 0;
                if (!open)
                    break;
                // Once the log shows an upload's end, client bytes are read and thrown away while
                // server replies still pass. The client sees silence, not a close.
                if (from == 0 && m_upload_ended()) {
                    m_dropped = true;
                    continue;
                }
                open = send_all(fds[1 - from].fd, buffer, static_cast<size_t>(n));
            }
        }
        // Both sockets are unlisted and closed under the lock, so the destructor never shuts down
        // a reused number. server is -1 when socket() failed.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int fd : {client, server}) {
            if (fd < 0)
                continue;
            m_open_fds.erase(std::remove(m_open_fds.begin(), m_open_fds.end(), fd), m_open_fds.end());
            ::close(fd);
        }
    }

    // Retries after EINTR and partial sends. MSG_NOSIGNAL turns a closed peer into a false return
    // instead of SIGPIPE.
    static bool send_all(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    const int m_server_port;
    const std::function<bool()> m_upload_ended;
    int m_listen_fd = -1;
    int m_port = 0;
    std::thread m_acceptor;
    std::mutex m_mutex;
    bool m_stopping = false;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_pumps;
    std::atomic<bool> m_dropped{false};
};

FtpServer::FtpServer(std::filesystem::path dir, Options options)
    : m_dir(std::move(dir)), m_root(m_dir / "root"), m_options(std::move(options))
{
    std::filesystem::create_directories(m_root);
    // The "empty" directory becomes vsftpd's secure_chroot_dir.
    std::filesystem::create_directories(m_dir / "empty");
    if (chown(m_root.c_str(), kLoginUid, kLoginGid) != 0)
        throw std::runtime_error("cannot hand the FTP root to the login (root needed)");
    // The login must reach its directory through the test's private ones.
    const std::filesystem::path temp = std::filesystem::temp_directory_path();
    // Adds search permission for group and others on m_dir and each parent, stopping before the
    // temp directory or the filesystem root.
    for (std::filesystem::path p = m_dir; p.has_parent_path() && p != temp && p != p.root_path(); p = p.parent_path())
        std::filesystem::permissions(p, std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                     std::filesystem::perm_options::add);
    write_files();
    // vsftpd cannot take port 0: pick a free port, and pick again if the
    // server finds it taken meanwhile.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // A new free port on each attempt. A launch that fails because the port was taken in
        // between moves on to the next attempt.
        m_port = free_tcp_port();
        if (launch()) {
            if (!m_options.drops_off_after_upload)
                return;
            try {
                // The server logs an upload's end before it answers the upload.
                m_relay = std::make_unique<Relay>(m_port,
                                                  [this] { return log().find("OK UPLOAD:") != std::string::npos; });
            } catch (...) {
                // The destructor does not run when the constructor throws, so the started server
                // is killed here.
                kill();
                throw;
            }
            return;
        }
    }
    // After five failed launches, vsftpd's captured output is put into the error.
    throw std::runtime_error("vsftpd did not start: " + read_file(m_dir / "vsftpd.out"));
}

FtpServer::~FtpServer()
{
    // The relay goes first: its pumps call log() on this object and talk to the server, so they
    // must stop before either goes away.
    m_relay.reset();
    kill();
}

int FtpServer::port() const
{
    // When a relay is present, clients must go through it to be cut off after an upload.
    return m_relay ? m_relay->port() : m_port;
}

bool FtpServer::dropped_after_upload() const
{
    return m_relay && m_relay->dropped();
}

void FtpServer::write_files()
{
    {
        std::ofstream passwd(m_dir / "passwd");
        // The system accounts are copied and the login is appended with m_root as its home, so
        // inside the namespace both kinds resolve.
        passwd << read_file("/etc/passwd") << m_options.user << ":x:" << kLoginUid << ":" << kLoginGid
               << "::" << m_root.string() << ":/bin/sh\n";
    }
    {
        std::ofstream shadow(m_dir / "shadow");
        // Same for shadow, with the login's SHA-512 hash appended.
        shadow << read_file("/etc/shadow") << m_options.user << ":" << sha512_crypt(m_options.password)
               << ":19000:0:99999:7:::\n";
    }
    // Owner read and write only, as for a shadow file.
    std::filesystem::permissions(m_dir / "shadow", std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write);
    // The login alone decides; a failed one is answered at once.
    std::ofstream(m_dir / "pam") << "auth required pam_unix.so nodelay\n"
                                    "account required pam_permit.so\n"
                                    "session required pam_permit.so\n";
}

bool FtpServer::launch()
{
    {
        std::ofstream conf(m_dir / "vsftpd.conf");
        // background=NO keeps vsftpd in the forked child itself, so m_pid is the server. The log
        // goes to vsftpd.log, the file that log(), connections() and the relay read.
        conf << "listen=YES\nlisten_address=127.0.0.1\nlisten_port=" << m_port
             << "\nbackground=NO\nanonymous_enable=NO\nlocal_enable=YES\nwrite_enable=YES\nlocal_umask=022\n"
                "local_root="
             << m_root.string() << "\ncheck_shell=NO\npam_service_name=vsftpd\nseccomp_sandbox=NO\nsecure_chroot_dir="
             << (m_dir / "empty").string()
             << "\ndelay_failed_login=0\ndelay_successful_login=0\nlog_ftp_protocol=YES\nxferlog_enable=YES\n"
                "xferlog_std_format=NO\nvsftpd_log_file="
             << (m_dir / "vsftpd.log").string() << "\n";
        // A max_rate of zero or less leaves the limit out of the config.
        if (m_options.max_rate > 0)
            conf << "local_max_rate=" << m_options.max_rate << "\n";
        if (m_options.certs) {
            // Implicit TLS for control and data, with the test server certificate.
            conf << "ssl_enable=YES\nimplicit_ssl=YES\nrsa_cert_file=" << m_options.certs->server_cert.string()
                 << "\nrsa_private_key_file=" << m_options.certs->server_key.string()
                 << "\nforce_local_logins_ssl=YES\nforce_local_data_ssl=YES\nrequire_ssl_reuse=NO\nssl_ciphers=HIGH\n";
        }
    }
    // Everything the child needs, made before fork.
    const std::string conf = (m_dir / "vsftpd.conf").string();
    const std::string out = (m_dir / "vsftpd.out").string();
    const std::string passwd = (m_dir / "passwd").string();
    const std::string shadow = (m_dir / "shadow").string();
    const std::string pam = (m_dir / "pam").string();
    m_pid = fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        // The server and the sessions it forks form a group of their own,
        // ended together; they go with the test even when a sanitizer or a
        // time-out ends it early.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // stdout and stderr go to vsftpd.out, which the constructor quotes when every launch
        // fails.
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // The bind mounts are made in a private namespace, and MS_PRIVATE is applied recursively
        // to / first. Only the server and its children then see the substituted passwd, shadow and
        // PAM files, and the mounts do not spread back to the host.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0 ||
            mount(pam.c_str(), "/etc/pam.d/vsftpd", nullptr, MS_BIND, nullptr) != 0) {
            static const char message[] = "cannot set up the mount namespace (root and vsftpd needed)\n";
            (void)!write(2, message, sizeof(message) - 1);
            _exit(126);
        }
        // The config path is the only argument; execlp finds vsftpd on PATH.
        execlp("vsftpd", "vsftpd", conf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // setpgid is also called in the parent, so the group exists whichever side runs first;
    // kill(-m_pid) depends on it.
    setpgid(m_pid, m_pid);
    // The server counts as up once listens() sees the child on m_port. Otherwise it is killed, and
    // false lets the constructor try another port.
    if (wait_until_up(m_pid, [&] { return listens(m_pid, m_port); }))
        return true;
    kill();
    return false;
}

// vsftpd's sessions leave the server's process group, so the tree is
// walked: a session goes with the server, stopped or not.
void FtpServer::kill()
{
    // Nothing is running, or it was already killed.
    if (m_pid <= 0)
        return;
    for (pid_t pid : process_tree(m_pid))
        ::kill(pid, SIGKILL);
    ::kill(-m_pid, SIGKILL);
    // Reaps the server so that it leaves no zombie. m_pid = -1 then turns later kill, freeze and
    // thaw into no-ops.
    waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

// SIGSTOP goes to every process in the tree, sessions included. The sockets stay open but nothing
// answers until thaw sends SIGCONT.
void FtpServer::freeze()
{
    if (m_pid > 0) {
        for (pid_t pid : process_tree(m_pid))
            ::kill(pid, SIGSTOP);
    }
}

void FtpServer::thaw()
{
    if (m_pid > 0) {
        for (pid_t pid : process_tree(m_pid))
            ::kill(pid, SIGCONT);
    }
}

std::string FtpServer::log() const
{
    // Reads the whole file on each call; what it returns is whatever vsftpd has written so far.
    return read_file(m_dir / "vsftpd.log");
}

size_t FtpServer::connections() const
{
    size_t n = 0;
    // Counts the log lines that contain "CONNECT: Client".
    for (const auto& line : read_lines(m_dir / "vsftpd.log"))
        n += line.find("CONNECT: Client") != std::string::npos ? 1 : 0;
    return n;
}

bool FtpServer::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const
{
    // Polls every 10 ms through eventually, rereading the whole log each time.
    return eventually([&] { return log().find(text) != std::string::npos; }, timeout);
}

// The error_code overloads turn a missing or unreadable path into false instead of an exception.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(a, ec) || !std::filesystem::is_regular_file(b, ec))
        return false;
    return read_file(a) == read_file(b);
}

} // namespace zvf_test
