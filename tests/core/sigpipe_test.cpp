// A host that keeps SIGPIPE at its default, or with a handler of its own,
// each row a fresh host process (tests/core/sigpipe_host.cpp) loading the
// built plug-in, so that a death by SIGPIPE ends the host and not the test:
//   - it sends 256 KiB commands without pause to a LAN printer over TLS,
//     whose broker is killed 300 ms after each connect and restarted 1 s
//     later, three times: it must not die, and its handler must never run
//     on a thread of ours or of the MQTT library;
//   - it signs in and connects the cloud and a LAN printer, signs out,
//     disconnects and signs in again, and does it all with a new agent,
//     against the cloud's HTTPS API and TLS broker in network, mount and
//     IPC namespaces of their own (root needed): SIGPIPE reads as the host
//     set it after each step.
// The host itself checks the disposition and the masks of the threads
// not its own, and reports what it found.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "LocalWorld.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "TestCerts.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zvf_example::LocalWorld;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The host, with its standard input on a pipe of ours, its standard error
// read line by line, and its standard output (the plug-in's console log
// until it logs to a file) in a file.
class Host {
public:
    Host(const fs::path& setup, const fs::path& output)
    {
        int input[2];
        int errors[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(errors, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
        const std::string output_text = output.string();
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_text.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string program = (fs::path(ZVF_BIN_DIR) / "sigpipe_host").string();
        const std::string setup_text = setup.string();
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(setup_text.c_str()), nullptr};
        // The host starts with SIGPIPE as its own main would find it: at its
        // default and not blocked, whatever this process has.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        posix_spawnattr_setsigmask(&attributes, &none);
        posix_spawnattr_setsigdefault(&attributes, &pipe_only);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, &attributes, argv, environ);
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(errors[1]);
        m_input = input[1];
        m_errors = errors[0];
        if (spawned != 0) {
            m_pid = -1;
            throw std::runtime_error("posix_spawn");
        }
    }
    ~Host()
    {
        close_input();
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_errors);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Reads the host's standard error until a line is `line`; false once
    // the host has ended, or at the time-out.
    bool wait_line(const std::string& line, Clock::duration limit)
    {
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (("\n" + m_text).find("\n" + line + "\n") != std::string::npos)
                return true;
            if (m_ended || Clock::now() > deadline)
                return false;
            read_some(deadline);
        }
    }

    void close_input()
    {
        if (m_input >= 0)
            ::close(m_input);
        m_input = -1;
    }

    // Waits until the host ends (killed at the time-out); its status as a
    // text: "exit N", "signal NAME", or "killed after the time-out".
    std::string wait_end(Clock::duration limit)
    {
        const auto deadline = Clock::now() + limit;
        while (!m_ended && Clock::now() < deadline)
            read_some(deadline);
        int status = 0;
        if (!m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_pid = -1;
            return "killed after the time-out";
        }
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (WIFSIGNALED(status))
            return std::string("signal ") + sigabbrev_np(WTERMSIG(status));
        return "exit " + std::to_string(WEXITSTATUS(status));
    }

    const std::string& text() const { return m_text; }

private:
    void read_some(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        struct pollfd wait = {m_errors, POLLIN, 0};
        if (::poll(&wait, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 100))) <= 0)
            return;
        char buffer[4096];
        const ssize_t n = ::read(m_errors, buffer, sizeof buffer);
        if (n <= 0)
            m_ended = true; // every writer is gone: the host has ended
        else
            m_text.append(buffer, static_cast<size_t>(n));
    }

    pid_t m_pid = -1;
    int m_input = -1;
    int m_errors = -1;
    bool m_ended = false;
    std::string m_text;
};

std::string tail(const std::string& text)
{
    return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

fs::path write_setup(const fs::path& dir, const nlohmann::json& setup)
{
    const fs::path path = dir / "setup.json";
    std::ofstream(path) << setup.dump();
    return path;
}

std::string plugin_path()
{
    return (fs::path(ZVF_BIN_DIR) / "libzelvo_networking.so").string();
}

std::string handler_name(const ::testing::TestParamInfo<bool>& info)
{
    return info.param ? "WithAHandler" : "AtItsDefault";
}

// The LAN printer's broker, which the test kills and restarts.
class SigpipeFlood : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        fs::create_directories(m_dir.path() / "ca");
        fs::create_directories(m_dir.path() / "broker");
        fs::create_directories(m_dir.path() / "config");
        fs::create_directories(m_dir.path() / "cert");
        m_certs = zvf_test::TestCerts::make(m_dir.path() / "ca");
        fs::copy_file(m_certs.ca_cert, m_dir.path() / "cert" / "printer.cer");
        zvf_test::Mosquitto::Options options;
        options.certs = &m_certs;
        options.quiet = true;
        options.users = {{kLanUser, kAccessCode}};
        m_broker = std::make_unique<zvf_test::Mosquitto>(m_dir.path() / "broker", options);
    }

    static constexpr const char* kLanUser = "lanuser";
    static constexpr const char* kAccessCode = "flood-code-2291";

    zvf_test::TempDir m_dir;
    zvf_test::TestCerts m_certs;
    std::unique_ptr<zvf_test::Mosquitto> m_broker;
};

TEST_P(SigpipeFlood, TheHostLivesWhileItsPrintersBrokerDiesUnderLoad)
{
    const nlohmann::json setup = {
        {"row", "flood"},
        {"handler", GetParam()},
        {"plugin", plugin_path()},
        {"config_dir", (m_dir.path() / "config").string()},
        {"cert_dir", (m_dir.path() / "cert").string()},
        {"cert_file", "ca.crt"},
        {"printer", "FLOOD-PRINTER"},
        {"lan_address", "127.0.0.1:" + std::to_string(m_broker->tls_port())},
        {"lan_user", kLanUser},
        {"access_code", kAccessCode},
    };
    Host host(write_setup(m_dir.path(), setup), m_dir.path() / "output");
    constexpr int kRounds = 3;
    int rounds = 0;
    for (int round = 1; round <= kRounds; ++round) {
        // The library reconnects on its own, 3 to 10 s after a loss.
        if (!host.wait_line("up " + std::to_string(round), 60s))
            break;
        std::this_thread::sleep_for(300ms);
        m_broker->kill();
        std::this_thread::sleep_for(1s);
        m_broker->start();
        ++rounds;
    }
    // A link that never came back would have written nothing to die of.
    const bool back = rounds == kRounds && host.wait_line("up " + std::to_string(kRounds + 1), 60s);
    host.close_input();
    const std::string end = host.wait_end(60s);
    EXPECT_EQ(end, "exit 0") << tail(host.text());
    EXPECT_TRUE(back) << "the printer was up " << rounds << " times of " << kRounds + 1 << "\n" << tail(host.text());
    EXPECT_NE(host.text().find("sigpipe_host: done"), std::string::npos) << tail(host.text());
}

INSTANTIATE_TEST_SUITE_P(Sigpipe, SigpipeFlood, ::testing::Bool(), handler_name);

// The cloud and a printer, in namespaces of their own.
class SigpipeSignIn : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        const std::string entered = LocalWorld::enter_namespaces();
        ASSERT_EQ(entered, "") << entered;
        m_world = std::make_unique<LocalWorld>();
    }
    void TearDown() override { m_world.reset(); }

    std::unique_ptr<LocalWorld> m_world;
};

TEST_P(SigpipeSignIn, TheDispositionStaysTheHostsWheneverTheLibraryMakesItsFirstClient)
{
    const fs::path run_dir = m_world->dir() / "run";
    fs::create_directories(run_dir / "config");
    const nlohmann::json setup = {
        {"row", "sign-in-again"},
        {"handler", GetParam()},
        {"plugin", plugin_path()},
        {"log", true},
        {"config_dir", (run_dir / "config").string()},
        {"cert_dir", m_world->cert_dir().string()},
        {"cert_file", LocalWorld::kCloudCertFile},
        {"sign_in", m_world->sign_in_result()},
        {"printer", LocalWorld::kPrinterId},
        {"lan_address", m_world->printer_lan_address()},
        {"lan_user", LocalWorld::kLanUser},
        {"access_code", LocalWorld::kAccessCode},
    };
    Host host(write_setup(run_dir, setup), run_dir / "output");
    const std::string end = host.wait_end(120s);
    EXPECT_EQ(end, "exit 0") << tail(host.text());
    EXPECT_NE(host.text().find("sigpipe_host: done"), std::string::npos) << tail(host.text());
}

INSTANTIATE_TEST_SUITE_P(Sigpipe, SigpipeSignIn, ::testing::Bool(), handler_name);

} // namespace
