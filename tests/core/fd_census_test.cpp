// The descriptors that the plug-in and the libraries it brings in open in
// the host's process, and whether a child the host starts without closing
// descriptors (system(), popen(), posix_spawn, fork and exec without a close
// loop) would inherit them. A host (tests/core/fd_census_host.cpp) loads the
// plug-in and takes every kind of descriptor it opens through the kinds of
// work a slicer asks for, against a world of real peers in network, mount
// and IPC namespaces of its own (root needed); it takes the census itself,
// reading each descriptor's FD_CLOEXEC as it appears (see there).
//
// Each kind below must appear at least once, and none may lack the flag but
// those that the libraries open without it and give no hook for: the MQTT
// library's sockets, libcurl's socket pairs, and a CA file while OpenSSL
// reads it.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FtpServer.h"
#include "LocalWorld.h"
#include "SharingCloud.h"
#include "TempDir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zvf_example::LocalWorld;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The sanitizers' runtimes open files of their own in the process without
// the flag (the process's memory map, the libraries as they symbolise, a
// pipe to test whether memory can be read): in their trees, the census
// holds only the kinds it names to the flag.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRuntimesOpenFiles = true;
#else
constexpr bool kRuntimesOpenFiles = false;
#endif

struct Kind {
    const char* name;
    bool must_appear;
    // Opened by a library without the flag, with no hook to set it.
    bool may_lack_the_flag;
};

const Kind kKinds[] = {
    {"the log file", true, false},
    {"the configuration's temporary file", true, false},
    {"the configuration file", false, false},
    {"the tracking archive", true, false},
    {"a tracking file being stored", false, false},
    {"the tracking folder", false, false},
    {"a 3MF being uploaded", true, false},
    {"a G-code file being uploaded", true, false},
    {"a photo being uploaded", true, false},
    {"a CA file that TLS reads", true, true},
    {"the cloud MQTT socket", true, true},
    {"the LAN MQTT socket", true, true},
    {"libcurl's socket pair", true, true},
    {"an FTPS control socket", true, false},
    {"an FTPS data socket", true, false},
    {"an HTTPS socket", false, false},
    {"the P2P device map", true, false},
    {"a P2P socket", false, false},
    // What libraries read or open for a moment in our name, with no hook to
    // set the flag: OpenSSL's configuration (once, as it first initialises),
    // the C library's character set modules (once, as the first agent sets
    // the path encoding), the kernel's version (the MQTT library, as it
    // makes a client), and libcurl's probe for IPv6 (a datagram socket,
    // closed at once, before a look-up).
    {"OpenSSL's configuration file", false, true},
    {"the C library's character set module cache", false, true},
    {"the kernel's version", false, true},
    {"libcurl's IPv6 probe", false, true},
    {"another socket", false, false},
    {"another file", false, kRuntimesOpenFiles},
};

struct Seen {
    int fd = -1;
    bool cloexec = false;
    std::string how;
    bool flag_cleared = false;
    std::string target;
    int domain = -1;
    int type = -1;
    std::string local;
    std::string peer;
};

int port_of(const std::string& peer)
{
    const size_t colon = peer.rfind(':');
    return colon == std::string::npos || peer.rfind("unix:", 0) == 0 ? -1 : std::atoi(peer.c_str() + colon + 1);
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

class DescriptorCensus : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string entered = LocalWorld::enter_namespaces();
        ASSERT_EQ(entered, "") << entered;
        m_world = std::make_unique<LocalWorld>();
        fs::create_directories(m_world->dir() / "ftp");
        zvf_test::FtpServer::Options ftp_options;
        ftp_options.certs = &m_world->certs();
        // Slow enough that each upload's data connection shows in listings.
        ftp_options.max_rate = 4 << 20;
        m_ftp = std::make_unique<zvf_test::FtpServer>(m_world->dir() / "ftp", ftp_options);
        m_world->sharing_cloud().design(kModel, 123);
        const fs::path files = fs::canonical(m_world->dir()) / "files";
        fs::create_directories(files);
        const auto write = [&](const char* name, size_t size) {
            const fs::path path = files / name;
            std::string bytes(size, '\0');
            for (size_t i = 0; i < size; ++i)
                bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
            std::ofstream(path, std::ios::binary) << bytes;
            return path.string();
        };
        m_lan_3mf = write("lan_plate_1.gcode.3mf", 1 << 20);
        m_gcode = write("plate_1.gcode", 256 << 10);
        m_cloud_config_3mf = write("config.3mf", 64 << 10);
        m_cloud_plate_3mf = write("cloud_plate_1.gcode.3mf", 512 << 10);
        m_photo = write("photo.jpg", 3000);
    }

    void TearDown() override
    {
        m_ftp.reset();
        m_world.reset();
    }

    // Runs the host until it ends; its exit status, its standard error in `errors`.
    int run_host(const fs::path& setup, const fs::path& errors)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string errors_text = errors.string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, errors_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const std::string program = (fs::path(ZVF_BIN_DIR) / "fd_census_host").string();
        const std::string setup_text = setup.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(setup_text.c_str()), nullptr};
        pid_t pid = -1;
        const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0)
            return -1;
        const auto give_up = Clock::now() + 240s;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > give_up) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    fs::path write_setup(const fs::path& report)
    {
        const nlohmann::json setup = {
            {"plugin", (fs::path(ZVF_BIN_DIR) / "libzelvo_networking.so").string()},
            {"config_dir", fs::canonical(m_world->config_dir()).string()},
            {"cert_dir", m_world->cert_dir().string()},
            {"sign_in", m_world->sign_in_result()},
            {"printer", LocalWorld::kPrinterId},
            {"lan_address", m_world->printer_lan_address()},
            {"lan_user", LocalWorld::kLanUser},
            {"access_code", LocalWorld::kAccessCode},
            {"ftp_address", m_ftp->address()},
            {"ftp_user", m_ftp->options().user},
            {"ftp_password", m_ftp->options().password},
            {"lan_3mf", m_lan_3mf},
            {"gcode", m_gcode},
            {"cloud_config_3mf", m_cloud_config_3mf},
            {"cloud_plate_3mf", m_cloud_plate_3mf},
            {"photo", m_photo},
            {"model", kModel},
            {"report", report.string()},
        };
        const fs::path path = m_world->dir() / "census-setup.json";
        std::ofstream(path) << setup.dump();
        return path;
    }

    // What a descriptor is, from its target and, for a socket, its peer.
    std::string kind_of(const Seen& seen) const
    {
        const std::string config_dir = fs::canonical(m_world->config_dir()).string();
        const std::string cert_dir = fs::canonical(m_world->cert_dir()).string();
        const std::string& target = seen.target;
        if (starts_with(target, "socket:")) {
            // A socket pair's ends have no names, and each keeps its peer.
            if (seen.domain == AF_UNIX)
                return seen.type == SOCK_STREAM && seen.local == "unix:" && seen.peer == "unix:"
                           ? "libcurl's socket pair"
                           : "another socket";
            if (seen.domain == AF_INET6 && seen.type == SOCK_DGRAM && seen.local == "[::]:0" && seen.peer.empty())
                return "libcurl's IPv6 probe";
            const int port = port_of(seen.peer);
            if (seen.type != SOCK_STREAM || port < 0)
                return "another socket";
            if (port == 8883)
                return "the cloud MQTT socket";
            if (port == port_of(m_world->printer_lan_address()))
                return "the LAN MQTT socket";
            if (port == m_ftp->port())
                return "an FTPS control socket";
            if (port == 443)
                return "an HTTPS socket";
            if (m_data_ports.count(port) != 0)
                return "an FTPS data socket";
            if (m_p2p_ports.count(port) != 0)
                return "a P2P socket";
            return "another socket";
        }
        if (starts_with(target, config_dir + "/log/"))
            return "the log file";
        if (target == config_dir + "/ZelvoNetworkEngine.conf")
            return "the configuration file";
        if (starts_with(target, config_dir + "/ZelvoNetworkEngine.conf."))
            return "the configuration's temporary file";
        if (target == config_dir + "/track")
            return "the tracking folder";
        if (starts_with(target, config_dir + "/track/.store-"))
            return "a tracking file being stored";
        if (starts_with(target, config_dir + "/track/"))
            return "the tracking archive";
        if (target == fs::canonical(m_world->dir() / "p2p-devices").string())
            return "the P2P device map";
        if (target == m_lan_3mf || target == m_cloud_config_3mf || target == m_cloud_plate_3mf)
            return "a 3MF being uploaded";
        if (target == m_gcode)
            return "a G-code file being uploaded";
        if (target == m_photo)
            return "a photo being uploaded";
        if (starts_with(target, "/etc/ssl/certs/") || starts_with(target, cert_dir + "/"))
            return "a CA file that TLS reads";
        if (target == "/etc/ssl/openssl.cnf" || target == "/usr/lib/ssl/openssl.cnf")
            return "OpenSSL's configuration file";
        const std::string gconv_cache = "/gconv/gconv-modules.cache";
        if (target.size() > gconv_cache.size() &&
            target.compare(target.size() - gconv_cache.size(), gconv_cache.size(), gconv_cache) == 0)
            return "the C library's character set module cache";
        if (target == "/proc/version")
            return "the kernel's version";
        return "another file";
    }

    static constexpr const char* kModel = "M1";
    std::unique_ptr<LocalWorld> m_world;
    std::unique_ptr<zvf_test::FtpServer> m_ftp;
    std::string m_lan_3mf;
    std::string m_gcode;
    std::string m_cloud_config_3mf;
    std::string m_cloud_plate_3mf;
    std::string m_photo;
    std::set<int> m_data_ports;
    std::set<int> m_p2p_ports;
};

std::vector<Seen> read_report(const fs::path& path)
{
    std::vector<Seen> seen;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json j = nlohmann::json::parse(line);
        Seen s;
        s.fd = j.at("fd").get<int>();
        s.cloexec = j.at("cloexec").get<bool>();
        s.how = j.at("how").get<std::string>();
        s.flag_cleared = j.at("flag_cleared").get<bool>();
        s.target = j.at("target").get<std::string>();
        s.domain = j.at("domain").get<int>();
        s.type = j.at("type").get<int>();
        s.local = j.at("local").get<std::string>();
        s.peer = j.at("peer").get<std::string>();
        seen.push_back(std::move(s));
    }
    return seen;
}

TEST_F(DescriptorCensus, EveryDescriptorOfOursIsCloseOnExecFromItsFirstInstant)
{
    const fs::path report = m_world->dir() / "census";
    const fs::path errors = m_world->dir() / "census-host.txt";
    const int status = run_host(write_setup(report), errors);
    const std::string told = zvf_test::read_file(errors);
    if (status == 3)
        GTEST_SKIP() << told;
    ASSERT_EQ(status, 0) << told;
    std::printf("%s", told.c_str());

    const std::vector<Seen> seen = read_report(report);
    // The ports of the FTP server's data connections, as it named them.
    const std::regex passive(R"(\(\|\|\|(\d+)\|\))");
    const std::string ftp_log = m_ftp->log();
    for (std::sregex_iterator it(ftp_log.begin(), ftp_log.end(), passive), end; it != end; ++it)
        m_data_ports.insert(std::stoi((*it)[1].str()));
    // The printer's P2P side, from the device map ("<id> <address>:<port>").
    for (const std::string& line : zvf_test::read_lines(m_world->dir() / "p2p-devices"))
        m_p2p_ports.insert(port_of(line));
    std::map<std::string, std::vector<const Seen*>> by_kind;
    for (const Seen& s : seen)
        by_kind[kind_of(s)].push_back(&s);
    for (const auto& [name, all] : by_kind) {
        const bool listed = std::any_of(std::begin(kKinds), std::end(kKinds),
                                        [&name = name](const Kind& kind) { return name == kind.name; });
        EXPECT_TRUE(listed) << name << " is no kind of the table";
    }
    for (const Kind& kind : kKinds) {
        const std::vector<const Seen*>& all = by_kind[kind.name];
        int lacking = 0;
        int at_close = 0;
        for (const Seen* s : all) {
            lacking += s->cloexec ? 0 : 1;
            at_close += s->how == "listing" ? 0 : 1;
            const std::string what = std::string(kind.name) + " (descriptor " + std::to_string(s->fd) + ", " +
                                     s->target + (s->peer.empty() ? "" : " to " + s->peer) + ", first seen at its " +
                                     s->how + ")";
            EXPECT_TRUE(s->cloexec || kind.may_lack_the_flag) << what << " lacks FD_CLOEXEC";
            EXPECT_FALSE(s->flag_cleared && !kind.may_lack_the_flag) << what << " had its FD_CLOEXEC cleared";
        }
        std::printf("%-38s %4zu seen, %4d without FD_CLOEXEC, %4d first at a close or a flag change\n", kind.name,
                    all.size(), lacking, at_close);
        if (kind.must_appear) {
            EXPECT_FALSE(all.empty()) << kind.name << " never appeared";
        }
    }
    if (HasFailure()) {
        std::printf("The census (descriptor, FD_CLOEXEC, first seen at, target, domain, type, name, peer: kind):\n");
        for (const Seen& s : seen)
            std::printf("  %d %d %s %s %d %d %s %s: %s\n", s.fd, s.cloexec ? 1 : 0, s.how.c_str(), s.target.c_str(),
                        s.domain, s.type, s.local.c_str(), s.peer.c_str(), kind_of(s).c_str());
    }
}

} // namespace
