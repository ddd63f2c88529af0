// The FTP uploader against Debian's vsftpd on loopback, over implicit TLS
// and plain FTP: what the server stores and sees, the failure texts, cancel
// and the request's life.

#include <atomic>
#include <set>
#include <thread>
#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "Eventually.h"
#include "FtpServer.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "jobs/Sftp.h"

using ZVF::Sftp;
using zvf_test::FtpServer;
using zvf_test::read_file;
using zvf_test::TempDir;
using zvf_test::TestCerts;

namespace {

// A descriptor of this process, as /proc/self/fd shows it.
struct Descriptor {
    int fd;
    std::string target;
    bool close_on_exec;
    // For a socket, its address family; else -1.
    int family;
};

std::vector<Descriptor> descriptors()
{
    std::vector<Descriptor> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const int fd = std::stoi(entry.path().filename().string());
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        const int flags = ::fcntl(fd, F_GETFD);
        if (ec || flags < 0)
            continue;
        int family = -1;
        socklen_t length = sizeof(family);
        if (target.rfind("socket:", 0) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &family, &length) != 0)
            family = -1;
        found.push_back({fd, target, (flags & FD_CLOEXEC) != 0, family});
    }
    return found;
}

struct Outcome {
    std::vector<std::string> completions;
    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::pair<Sftp::Progress, bool>> progress;
};

class SftpTest : public ::testing::Test {
protected:
    TempDir dir;
    TempDir other_dir;
    TestCerts certs = TestCerts::make(dir.path());

    std::string make_file(const std::string& name, size_t size)
    {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i)
            data[i] = static_cast<char>((i * 7919) >> 3);
        const auto path = dir.path() / name;
        zvf_test::write_file(path, data);
        return path.string();
    }

    std::unique_ptr<FtpServer> server(bool tls, std::string password = "Pr1nter-Acc3ss", long rate = 0)
    {
        FtpServer::Options options;
        options.certs = tls ? &certs : nullptr;
        options.password = std::move(password);
        options.max_rate = rate;
        const auto where = dir.path() / (tls ? "tls" : "plain");
        std::filesystem::create_directories(where);
        return std::make_unique<FtpServer>(where, options);
    }

    // Runs the request with every callback recording into `out`.
    static void run(Sftp request, Outcome& out)
    {
        request.on_complete([&](std::string text) { out.completions.push_back(text); })
            .on_progress([&](Sftp::Progress p, bool& stop) { out.progress.emplace_back(p, stop); })
            .on_error([&](int code, std::string text) { out.errors.emplace_back(code, text); })
            .perform_sync();
    }
};

TEST_F(SftpTest, StoresTheFileByteIdenticalWithTheLoginSentAsUserAndPass)
{
    const std::string local = make_file("job.bin", 3 << 20);
    // Characters that would move the host or the path if they reached the URL.
    const std::string password = "p@ss/w:rd?#x";
    for (const bool tls : {true, false}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "plain");
        auto ftp = server(tls, password);
        Outcome out;
        Sftp request = Sftp::upload(ftp->address(), tls, local, "a%20b.gcode.3mf", "zvfprinter", password);
        if (tls)
            request.ca_file(certs.ca_cert.string());
        run(std::move(request), out);

        EXPECT_EQ(out.completions, std::vector<std::string>{"Transform complete"});
        EXPECT_TRUE(out.errors.empty()) << out.errors.front().second;
        EXPECT_TRUE(zvf_test::same_content(ftp->root() / "a b.gcode.3mf", local));
        ASSERT_FALSE(out.progress.empty());
        EXPECT_EQ(out.progress.back().first.ultotal, 3 << 20);
        EXPECT_EQ(out.progress.back().first.ulnow, 3 << 20);
        const std::string log = ftp->log();
        EXPECT_NE(log.find("\"USER zvfprinter\""), std::string::npos) << log;
        EXPECT_NE(log.find("\"STOR a b.gcode.3mf\""), std::string::npos) << log;
        EXPECT_EQ(ftp->connections(), 1u);
    }
}

TEST_F(SftpTest, FailuresGiveTheResponseCodeAndTheCurlCodeAfterTheAt)
{
    const std::string local = make_file("job.bin", 4096);
    auto tls = server(true);
    auto plain = server(false);
    TestCerts stranger = TestCerts::make(other_dir.path());
    const int refused_port = zvf_test::free_tcp_port();

    struct Case {
        const char* name;
        FtpServer* ftp;      // whose connections must not grow, or null
        std::string host;
        bool use_tls;
        std::string local;
        std::string remote;
        std::string password;
        std::string ca;
        int response;
        std::string code;
        size_t connections;
    };
    const std::string good = "Pr1nter-Acc3ss";
    const std::vector<Case> cases = {
        {"wrong password", plain.get(), plain->address(), false, local, "x", "wrong", "", 530, "67", 1},
        {"wrong password over TLS", tls.get(), tls->address(), true, local, "x", "wrong", certs.ca_cert.string(), 530,
         "67", 1},
        {"refused port", nullptr, "127.0.0.1:" + std::to_string(refused_port), false, local, "x", good, "", 0, "7", 0},
        {"certificate of another authority", tls.get(), tls->address(), true, local, "x", good,
         stranger.ca_cert.string(), 0, "60", 1},
        {"missing local file", plain.get(), plain->address(), false, (dir.path() / "none").string(), "x", good, "", 0,
         "26", 0},
        {"directory as local file", plain.get(), plain->address(), false, dir.str(), "x", good, "", 0, "26", 0},
        {"address with a path", plain.get(), plain->address() + "/evil", false, local, "x", good, "", 0, "3", 0},
        {"address with a login", plain.get(), "user@" + plain->address(), false, local, "x", good, "", 0, "3", 0},
        {"remote name ..", plain.get(), plain->address(), false, local, "..", good, "", 0, "3", 0},
        {"empty remote name", plain.get(), plain->address(), false, local, "", good, "", 0, "3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = c.ftp ? c.ftp->connections() : 0;
        Outcome out;
        Sftp request = Sftp::upload(c.host, c.use_tls, c.local, c.remote, "zvfprinter", c.password);
        if (!c.ca.empty())
            request.ca_file(c.ca);
        run(std::move(request), out);
        EXPECT_TRUE(out.completions.empty());
        ASSERT_EQ(out.errors.size(), 1u);
        EXPECT_EQ(out.errors[0].first, c.response);
        const std::string& text = out.errors[0].second;
        const size_t at = text.find('@');
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.substr(at + 1), c.code) << text;
        EXPECT_GT(at, 0u) << text;
        if (c.ftp) {
            // Wait for the server's log to catch up before counting.
            if (c.connections > 0) {
                EXPECT_TRUE(zvf_test::eventually([&] { return c.ftp->connections() >= before + c.connections; }));
            }
            EXPECT_EQ(c.ftp->connections(), before + c.connections);
        }
    }
    EXPECT_TRUE(std::filesystem::is_empty(plain->root()));
    EXPECT_TRUE(std::filesystem::is_empty(tls->root()));
}

TEST_F(SftpTest, AStopFromTheProgressCallbackEndsTheTransferWithOneFinalZeroCall)
{
    const std::string local = make_file("job.bin", 1 << 20);
    auto ftp = server(false);
    Outcome out;
    int calls = 0;
    Sftp::upload(ftp->address(), false, local, "x", "zvfprinter", "Pr1nter-Acc3ss")
        .on_complete([&](std::string text) { out.completions.push_back(text); })
        .on_error([&](int code, std::string text) { out.errors.emplace_back(code, text); })
        .on_progress([&](Sftp::Progress p, bool& stop) {
            out.progress.emplace_back(p, stop);
            if (++calls == 1)
                stop = true;
        })
        .perform_sync();
    EXPECT_TRUE(out.completions.empty());
    EXPECT_TRUE(out.errors.empty());
    ASSERT_EQ(out.progress.size(), 2u);
    EXPECT_FALSE(out.progress[0].second);
    const Sftp::Progress last = out.progress[1].first;
    EXPECT_TRUE(out.progress[1].second);
    EXPECT_EQ(last.dltotal + last.dlnow + last.ultotal + last.ulnow, 0);
}

TEST_F(SftpTest, CancelFromAnotherThreadStopsATransferRunningOnItsOwnThread)
{
    const std::string local = make_file("job.bin", 2 << 20);
    // 256 KiB/s: the upload would last eight seconds.
    auto ftp = server(false, "Pr1nter-Acc3ss", 256 << 10);
    std::atomic<int64_t> sent{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> ended{false};
    std::shared_ptr<Sftp> running = Sftp::upload(ftp->address(), false, local, "x", "zvfprinter", "Pr1nter-Acc3ss")
                                        .on_complete([&](std::string) { ended = true; })
                                        .on_error([&](int, std::string) { ended = true; })
                                        .on_progress([&](Sftp::Progress p, bool& stop) {
                                            sent = p.ulnow;
                                            if (stop)
                                                stopped = true;
                                        })
                                        .perform();
    ASSERT_TRUE(zvf_test::eventually([&] { return sent > 0; }));
    running->cancel();
    EXPECT_TRUE(zvf_test::eventually([&] { return stopped.load(); }, std::chrono::seconds(5)));
    EXPECT_FALSE(ended);
    EXPECT_LT(std::filesystem::file_size(ftp->root() / "x"), 2u << 20);
}

TEST_F(SftpTest, AMovedFromRequestAndOneWithoutCallbacksDoNothingHarmful)
{
    const std::string local = make_file("job.bin", 4096);
    auto ftp = server(false);
    Sftp request = Sftp::upload(ftp->address(), false, local, "moved", "zvfprinter", "Pr1nter-Acc3ss");
    Sftp taker(std::move(request));
    bool called = false;
    request.on_complete([&](std::string) { called = true; })
        .on_error([&](int, std::string) { called = true; })
        .ca_file("/nowhere")
        .cancel();
    request.perform_sync();
    const std::shared_ptr<Sftp> shared = request.perform();
    ASSERT_TRUE(shared);
    shared->perform_sync();
    EXPECT_FALSE(called);
    EXPECT_EQ(ftp->connections(), 0u);

    taker.perform_sync();
    EXPECT_TRUE(zvf_test::same_content(ftp->root() / "moved", local));
    EXPECT_TRUE(Sftp::tls_global_init().empty());
    EXPECT_TRUE(Sftp::tls_system_cert_store().empty());
}

} // namespace

namespace {

// Every descriptor that an upload opens is close-on-exec from its first
// instant, read while the transfer runs: the file it reads, and the control
// and data connections of both kinds (a plain upload ends with the data
// connection's close, which a child's copy would hold back). libcurl's own
// socket pairs, which it gives no hook for, are left out.
TEST_F(SftpTest, EveryDescriptorOfAnUploadIsCloseOnExec)
{
    // Large enough for many progress calls while the data connection is open.
    const std::string local = std::filesystem::canonical(make_file("job.bin", 8 << 20)).string();
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "implicit TLS" : "plain");
        auto ftp = server(tls);
        // The listing's own descriptor is among them: a number alone may come back.
        std::set<std::pair<int, std::string>> before;
        for (const Descriptor& d : descriptors())
            before.emplace(d.fd, d.target);
        size_t file_seen = 0;
        size_t most_connections = 0;
        std::set<std::string> inherited;
        Outcome out;
        Sftp request = Sftp::upload(ftp->address(), tls, local, "x", "zvfprinter", "Pr1nter-Acc3ss");
        if (tls)
            request.ca_file(certs.ca_cert.string());
        request.on_complete([&](std::string text) { out.completions.push_back(text); })
            .on_error([&](int code, std::string text) { out.errors.emplace_back(code, text); })
            .on_progress([&](Sftp::Progress, bool&) {
                size_t connections = 0;
                for (const Descriptor& d : descriptors()) {
                    if (before.count({d.fd, d.target}) || d.family == AF_UNIX)
                        continue;
                    file_seen += d.target == local;
                    connections += d.family == AF_INET;
                    if (!d.close_on_exec)
                        inherited.insert(d.target);
                }
                most_connections = std::max(most_connections, connections);
            })
            .perform_sync();
        EXPECT_EQ(out.completions.size(), 1u);
        EXPECT_TRUE(out.errors.empty()) << out.errors.front().second;
        EXPECT_GT(file_seen, 0u);
        EXPECT_GE(most_connections, 2u);
        EXPECT_TRUE(inherited.empty()) << *inherited.begin() << " without close-on-exec";
    }
}

// A failed upload on the caller's thread (a host's) leaves no error in that
// thread's OpenSSL queue, where the host's own TLS code would find it: TLS
// spoken to a plain server, and a certificate of another authority.
TEST_F(SftpTest, ATlsFailureOnTheCallersThreadLeavesItsOpensslQueueEmpty)
{
    const std::string local = make_file("job.bin", 4096);
    auto plain = server(false);
    auto tls = server(true);
    TestCerts stranger = TestCerts::make(other_dir.path());
    struct Case {
        const char* name;
        std::string address;
        std::string ca;
    };
    const std::vector<Case> cases = {
        {"TLS to a plain server", plain->address(), certs.ca_cert.string()},
        {"certificate of another authority", tls->address(), stranger.ca_cert.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ERR_clear_error();
        Outcome out;
        {
            Sftp request = Sftp::upload(c.address, true, local, "x", "zvfprinter", "Pr1nter-Acc3ss");
            request.ca_file(c.ca);
            run(std::move(request), out);
        }
        EXPECT_EQ(out.errors.size(), 1u);
        EXPECT_EQ(ERR_peek_error(), 0ul) << ERR_error_string(ERR_peek_error(), nullptr);
    }
}

} // namespace

// A printer's server that stores slowly (vsftpd at 4 MiB/s) sends its TLS
// 1.3 session tickets at its first read of the data connection, while a
// small file already waits whole in its buffer: closed at once, the
// connection was reset by those late bytes, the server lost the file's tail
// and the upload failed with 426 (in most uploads on loopback).
TEST_F(SftpTest, ASmallUploadToASlowServerOverTlsIsStoredWhole)
{
    const std::string local = make_file("small.gcode", 256 << 10);
    auto ftp = server(/*tls=*/true, "Pr1nter-Acc3ss", 4 << 20);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE("upload " + std::to_string(i));
        const std::string name = "small-" + std::to_string(i) + ".gcode";
        Outcome out;
        Sftp request = Sftp::upload(ftp->address(), true, local, name, "zvfprinter", "Pr1nter-Acc3ss");
        request.ca_file(certs.ca_cert.string());
        run(std::move(request), out);
        EXPECT_EQ(out.completions, std::vector<std::string>{"Transform complete"});
        EXPECT_TRUE(out.errors.empty()) << out.errors.front().second << "\n" << ftp->log();
        EXPECT_TRUE(zvf_test::same_content(ftp->root() / name, local));
    }
}
