// Every way a host's process ends with the plug-in at work, each row a fresh
// process (tests/core/exit_host.cpp) against a world of real peers: the
// cloud's HTTPS API and TLS broker, a printer on its LAN broker announcing
// itself by SSDP, its FTP server, the tracking cloud. A row passes when the
// process ends by itself with status 0 (no crash, no sanitizer report)
// within its bound from the moment the host decides to end, the stored
// configuration is whole with the right user, and no unfinished save is
// left in the folder. Each case runs in network, mount and IPC namespaces
// of its own (root needed), where the region's cloud names lead to this
// world.
//
// Some rows' hosts fork children that end at once, or that find no agent
// in the plug-in before they end: those leave no line in the parent's log
// and end in time (the host checks that).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AgentFixture.h"
#include "FtpServer.h"
#include "Mosquitto.h"
#include "MqttPeer.h"
#include "LocalWorld.h"
#include "SharingCloud.h"
#include "SsdpPeers.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zvf_example::LocalWorld;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The address sanitizer showed these faults nearly every time; other trees
// run each row twice.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kRuns = 6;
#else
constexpr int kRuns = 2;
#endif

// Under the thread sanitizer every step of the host and of its exit runs
// many times slower: the bounds grow by 3 s, which still tells the stalls
// of 10 s this table is about from an end in time.
#if defined(__SANITIZE_THREAD__)
constexpr Clock::duration kSlowerEnd = 3s;
#else
constexpr Clock::duration kSlowerEnd = Clock::duration::zero();
#endif

// The second user that some rows' hosts sign in as.
constexpr const char* kOtherUserId = "43";

// What the configuration folder holds once the host has ended.
enum class Stored {
    TheUser,           // the world's user, signed in or out as the row says
    EitherUser,        // either of the two users, signed in
    EitherUserInOrOut, // either of them, signed in or out
    Nothing,           // the host made no agent
};

struct Row {
    const char* name;
    const char* host; // "exit_host" (dlopen) or "exit_host_linked"
    const char* ending; // the setup's "row"
    // The host's whole set-up (cloud, subscriptions, tracking, camera URLs,
    // a LAN print uploading) or only the LAN printer and discovery.
    bool everything = true;
    int exit_delay_ms = 0;
    Clock::duration bound = 3s;
    // The configuration keeps the user signed in (else signed out, with no
    // token left).
    bool signed_in = true;
    // A line the plug-in's log must hold.
    const char* log_line = nullptr;
    // A line the host's standard output must hold.
    const char* output_line = nullptr;
    Stored stored = Stored::TheUser;
    // The host forks children (see above). Two hundred of them are a run's
    // worth, and take their time on a loaded machine.
    bool forks = false;
    int runs = kRuns;
    Clock::duration give_up = 60s;
    // Under either sanitizer, the bound in place of bound + kSlowerEnd.
    std::optional<Clock::duration> sanitized_bound = std::nullopt;
    // The host leaves a child that holds copies of its descriptors: both
    // brokers must still end the plug-in's sessions as the host ends.
    bool sessions_end = false;
    friend void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }
};

constexpr const char* kHostsLastLine = "exit_host: the host's last line";
constexpr const char* kEndsLine = "ssdp: stop()";

const Row kRows[] = {
    // The log is written to its end, the end's own lines included: the
    // discovery stopped as the process ends.
    {"ExitWithALiveAgent", "exit_host", "exit", true, 0, 3s, true, kEndsLine},
    {"ReturnFromMain", "exit_host", "return-from-main", true, 0, 3s, true, kEndsLine},
    {"ExitAfterSignOut", "exit_host", "after-sign-out", true, 0, 3s, false},
    {"ExitAfterLanDisconnect", "exit_host", "after-lan-disconnect"},
    {"DestroyAtExitLinked", "exit_host_linked", "destroy-at-exit", false},
    {"DestroyAtExitLoaded", "exit_host", "destroy-at-exit", false},
    {"DestroyAtExitAfterTheHostsOpenSsl", "exit_host", "destroy-at-exit-openssl-first", false, 0, 3s, true,
     "Agent: save_config skipped, OpenSSL has been cleaned up as the process ends"},
    {"ExitAsADestroyBegins", "exit_host", "destroy-on-worker-0", true, 0},
    {"Exit100msIntoADestroy", "exit_host", "destroy-on-worker-100", true, 100},
    {"Exit500msIntoADestroy", "exit_host", "destroy-on-worker-500", true, 500},
    {"ExitFromTheDestroyingCloudMessage", "exit_host", "exit-from-destroying-cloud-message"},
    {"ExitFromTheDestroyingLanMessage", "exit_host", "exit-from-destroying-lan-message"},
    {"ExitFromTheDestroyingSsdpRecord", "exit_host", "exit-from-destroying-ssdp"},
    {"ExitFromTheDestroyingCameraUrl", "exit_host", "exit-from-destroying-camera-url"},
    {"ExitFromTheDestroyingPrintUpdate", "exit_host", "exit-from-destroying-print-update"},
    {"ExitWhileAHostCallbackNeverReturns", "exit_host", "callback-never-returns", true, 0, 12s},
    // The C++ runtime flushes a host's standard output at the end, as it
    // would without the plug-in.
    {"UnflushedOutputWithoutAnAgent", "exit_host", "unflushed-output-without-agent", false, 0, 3s, true, nullptr,
     kHostsLastLine, Stored::Nothing},
    {"UnflushedOutputWithoutAnAgentLinked", "exit_host_linked", "unflushed-output-without-agent", false, 0, 3s, true,
     nullptr, kHostsLastLine, Stored::Nothing},
    {"UnflushedOutputWithALiveAgent", "exit_host", "unflushed-output", true, 0, 3s, true, nullptr, kHostsLastLine},
    {"UnflushedOutputWithALiveAgentLinked", "exit_host_linked", "unflushed-output", true, 0, 3s, true, nullptr,
     kHostsLastLine},
    {"ForkedChildrenThatExit", "exit_host", "fork-children-that-exit", true, 0, 3s, true, nullptr, nullptr,
     Stored::TheUser, true, 1, 300s},
    {"ForkedChildrenFindNoAgent", "exit_host", "fork-children-find-no-agent", true, 0, 3s, true, nullptr, nullptr,
     Stored::TheUser, true, 1, 120s},
    // A host thread saves again and again while another ends the process.
    {"ExitWhileAHostThreadChangesUser", "exit_host", "exit-in-change-user-loop", true, 0, 3s, true, nullptr, nullptr,
     Stored::EitherUser},
    {"ExitWhileAHostThreadSignsOutAndIn", "exit_host", "exit-in-sign-out-loop", true, 0, 3s, true, nullptr, nullptr,
     Stored::EitherUserInOrOut},
    {"ExitWhileAHostThreadRemakesTheAgent", "exit_host", "exit-in-recreate-loop", false, 0, 3s, true, nullptr,
     nullptr, Stored::EitherUser},
    // ... while the host's own clean-up at exit takes 2 s, each new agent
    // starting its log, at a limit of 1,024 descriptors.
    {"ExitWhileTheHostsCleanUpRemakesAgentsAtADescriptorLimit", "exit_host", "exit-while-the-clean-up-remakes-agents",
     false, 0, 5s},
    // Two host threads go on calling exports that start requests every
    // 10 ms while the process ends, and the cloud answers staff picks after
    // 300 ms: the end waits only for those under way when it began, not its
    // 10 s for requests that keep coming. It takes about 0.1 s on a quiet
    // machine; a loaded one has taken just over 1 s.
    {"ExitWhileHostThreadsKeepStartingRequests", "exit_host", "exit-while-host-threads-request", true, 0, 2s, true,
     nullptr, nullptr, Stored::TheUser, false, 10, 60s, 3s},
    // A child started without closing descriptors (as system() starts one)
    // holds a copy of each MQTT socket, which the MQTT library opens without
    // close-on-exec: the end tells both brokers that the session is over.
    {"ExitWithAChildThatHoldsTheSockets", "exit_host", "exit-with-a-child", true, 0, 3s, true, nullptr, nullptr,
     Stored::TheUser, false, kRuns, 60s, std::nullopt, true},
    // The host's handlers of the signals it handles run on its own threads.
    {"SignalsReachOnlyHostThreads", "exit_host", "signals-on-host-threads"},
    {"SigtermHandlerCallsExit", "exit_host", "sigterm-handler-exits"},
};

struct Outcome {
    int status = -1;
    bool ended_by_itself = false;
    // From the host's decision to end to the process's end.
    std::optional<Clock::duration> ending;
    std::string stderr_text;
};

// The host's environment: ours, without the leak checks at its exit: a
// host that ends with a live agent holds by design what the agent owns.
// Every other report of the sanitizers stays on.
std::vector<std::string> host_environment()
{
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        if (text.rfind("ASAN_OPTIONS=", 0) == 0)
            asan = text + ":";
        else
            env.push_back(text);
    }
    env.push_back(asan + "detect_leaks=0");
    return env;
}

// Runs the host until it ends (killed once it is time to give up), reading
// its standard error for the moment it decides to end; its standard output
// goes to a file.
Outcome run_host(const fs::path& program, const fs::path& setup, const fs::path& output, Clock::duration give_up_after)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    const std::string output_text = output.string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string program_text = program.string();
    const std::string setup_text = setup.string();
    char* argv[] = {const_cast<char*>(program_text.c_str()), const_cast<char*>(setup_text.c_str()), nullptr};
    std::vector<std::string> env = host_environment();
    std::vector<char*> envp;
    for (std::string& entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program_text.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        ::close(pipe_fds[0]);
        throw std::runtime_error("posix_spawn");
    }
    Outcome outcome;
    std::optional<Clock::time_point> decided;
    const auto give_up = Clock::now() + give_up_after;
    char buffer[4096];
    for (;;) {
        struct pollfd wait = {pipe_fds[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, 100);
        if (ready > 0) {
            const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break; // every writer is gone: the process has ended
            outcome.stderr_text.append(buffer, static_cast<size_t>(n));
            if (!decided && outcome.stderr_text.find("exit_host: ending\n") != std::string::npos)
                decided = Clock::now();
        }
        if (Clock::now() > give_up) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (decided)
        outcome.ending = Clock::now() - *decided;
    outcome.ended_by_itself = WIFEXITED(status);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return outcome;
}

// Forked children of a busy process meet limits of the sanitizers' own
// runtimes, which lock neither their allocators nor their tables around a
// fork: one may be held at the fork by a thread that stays behind, so that
// a child blocks in the first clean-up of a library that frees memory (in
// three of twenty runs under the thread sanitizer on two busy cores).
const char* not_in_this_build(const Row& row)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (row.forks)
        return "a forked child may block in the sanitizer's allocator";
#endif
    (void)row;
    return nullptr;
}

class ExitWorld : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        if (const char* why = not_in_this_build(GetParam()))
            GTEST_SKIP() << why;
        const std::string entered = LocalWorld::enter_namespaces();
        ASSERT_EQ(entered, "") << entered;
        m_world = std::make_unique<LocalWorld>();
        zvf_test::FtpServer::Options ftp_options;
        ftp_options.certs = &m_world->certs();
        // Slow enough that an upload is under way whenever the host ends.
        ftp_options.max_rate = 4 << 20;
        fs::create_directories(m_world->dir() / "ftp");
        m_ftp = std::make_unique<zvf_test::FtpServer>(m_world->dir() / "ftp", ftp_options);
        m_print_file = m_world->dir() / "plate_1.gcode.3mf";
        std::ofstream(m_print_file, std::ios::binary) << std::string(64 << 20, 'g');

        // The printer reports on both brokers, and the LAN floods with
        // announcements, all the while.
        m_world->start_announcing();
        m_feeding = std::thread([this] {
            const std::string topic = std::string("device/") + LocalWorld::kPrinterId + "/report";
            zvf_test::FakePrinter flood;
            while (!m_stop) {
                try {
                    m_world->printer_on_cloud().publish_nowait(topic, R"({"print":{"stage":"idle"}})");
                    m_world->printer_on_lan().publish_nowait(topic, R"({"print":{"stage":"idle"}})");
                    for (int i = 0; i < 20; ++i)
                        flood.send_to(zvf_test::FakePrinter::kGroup, m_announcement);
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }

    void TearDown() override
    {
        m_stop = true;
        if (m_feeding.joinable())
            m_feeding.join();
        m_ftp.reset();
        m_world.reset();
    }

    fs::path write_setup(const Row& row, const fs::path& config_dir)
    {
        const nlohmann::json setup = {
            {"row", row.ending},
            {"plugin", (fs::path(ZVF_BIN_DIR) / "libzelvo_networking.so").string()},
            {"config_dir", config_dir.string()},
            {"cert_dir", m_world->cert_dir().string()},
            {"sign_in", m_world->sign_in_result()},
            {"other_sign_in", other_sign_in()},
            {"run_dir", config_dir.parent_path().string()},
            {"printer", LocalWorld::kPrinterId},
            {"lan_address", m_world->printer_lan_address()},
            {"lan_user", LocalWorld::kLanUser},
            {"access_code", LocalWorld::kAccessCode},
            {"everything", row.everything},
            {"print_file", m_print_file.string()},
            {"ftp_address", m_ftp->address()},
            {"ftp_user", m_ftp->options().user},
            {"ftp_password", m_ftp->options().password},
            {"exit_delay_ms", row.exit_delay_ms},
        };
        const fs::path path = config_dir.parent_path() / "setup.json";
        std::ofstream(path) << setup.dump();
        return path;
    }

    // The sign-in of a second user of the same cloud.
    std::string other_sign_in() const
    {
        nlohmann::json result = nlohmann::json::parse(m_world->sign_in_result());
        nlohmann::json& data = result["data"];
        data["token"] = "other-access-token";
        data["refresh_token"] = "other-refresh-token";
        data["user"]["uid"] = kOtherUserId;
        data["user"]["account"] = "bo@example.org";
        data["user"]["name"] = "Bo";
        return result.dump();
    }

    std::unique_ptr<LocalWorld> m_world;
    std::unique_ptr<zvf_test::FtpServer> m_ftp;
    fs::path m_print_file;
    std::atomic<bool> m_stop{false};
    std::thread m_feeding;
    const std::string m_announcement = zvf_test::notify_datagram(
        {{"NT", zvf_test::kTarget}, {"USN", "FLOOD-PRINTER"}, {"Location", "192.0.2.9"}});
};

// The unfinished saves of the configuration in a folder.
std::vector<std::string> unfinished_saves(const fs::path& dir)
{
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("ZelvoNetworkEngine.conf.", 0) == 0)
            found.push_back(name);
    }
    return found;
}

void expect_stored(const fs::path& config_dir, const Row& row)
{
    EXPECT_EQ(unfinished_saves(config_dir), std::vector<std::string>());
    if (row.stored == Stored::Nothing)
        return;
    const nlohmann::json stored = zvf_test::stored_config(config_dir / "ZelvoNetworkEngine.conf");
    const nlohmann::json user = stored.value("user", nlohmann::json::object());
    const std::string user_id = user.value("user_id", std::string());
    const bool signed_in = !user.value("refresh_token", std::string()).empty();
    switch (row.stored) {
    case Stored::TheUser:
        EXPECT_EQ(user_id, LocalWorld::kUserId);
        EXPECT_EQ(signed_in, row.signed_in);
        break;
    case Stored::EitherUser:
    case Stored::EitherUserInOrOut:
        EXPECT_TRUE(user_id == LocalWorld::kUserId || user_id == kOtherUserId) << user_id;
        if (row.stored == Stored::EitherUser) {
            EXPECT_TRUE(signed_in);
        }
        break;
    case Stored::Nothing:
        break;
    }
}

// The forking host's log holds its own lines only, each once and whole:
// none of a child (a child's first thread has the child's pid as its id),
// and none of what the parent had buffered written again by a child.
void expect_no_line_of_a_child(const fs::path& run_dir, const fs::path& config_dir)
{
    std::set<std::string> children;
    for (const std::string& pid : zvf_test::read_lines(run_dir / "children"))
        children.insert(pid);
    ASSERT_FALSE(children.empty());
    const std::regex line_start(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] \[[A-Z]\] \[T (\d+)\]: )");
    std::set<std::string> seen;
    int problems = 0;
    for (const std::string& line : zvf_test::read_lines(zvf_test::only_log_file(config_dir))) {
        std::smatch match;
        const bool whole = std::regex_search(line, match, line_start);
        const bool twice = !seen.insert(line).second;
        const bool childs = whole && children.count(match[1].str()) != 0;
        if ((!whole || twice || childs) && problems++ < 5)
            ADD_FAILURE() << (!whole ? "a broken line" : twice ? "a line twice" : "a child's line") << ": "
                          << line.substr(0, 200);
    }
    EXPECT_EQ(problems, 0);
}

// The plug-in's sessions on a broker (those of clients other than the
// tests' own peers) that the broker's log shows open: connected, and not
// ended since by a DISCONNECT, a closed connection or the keep-alive.
std::vector<std::string> open_sessions(const zvf_test::Mosquitto& broker, size_t& sessions)
{
    const std::regex connected(R"(New client connected from \S+ as (\S+) \()");
    const std::regex ended(R"(Client (\S+) (disconnected|closed its connection|has exceeded timeout))");
    std::vector<std::string> open;
    sessions = 0;
    const std::string peer = zvf_test::MqttPeer::kClientIdPrefix;
    std::istringstream log(broker.log());
    for (std::string line; std::getline(log, line);) {
        std::smatch match;
        if (std::regex_search(line, match, connected) && match[1].str().rfind(peer, 0) != 0) {
            ++sessions;
            open.push_back(match[1].str());
        } else if (std::regex_search(line, match, ended)) {
            open.erase(std::remove(open.begin(), open.end(), match[1].str()), open.end());
        }
    }
    return open;
}

// Both brokers have ended every session of the plug-in within 2 s of the
// host's end, though its child still holds the sockets. The child is ended.
void expect_sessions_ended(const LocalWorld& world, const fs::path& run_dir)
{
    const auto child_ends = [&] {
        const std::vector<std::string> spawned = zvf_test::read_lines(run_dir / "spawned");
        const pid_t child = spawned.empty() ? -1 : std::atoi(spawned.front().c_str());
        if (child > 0 && zvf_test::read_file("/proc/" + std::to_string(child) + "/cmdline").rfind("sleep", 0) == 0)
            ::kill(child, SIGKILL);
    };
    size_t cloud_sessions = 0;
    size_t lan_sessions = 0;
    std::vector<std::string> cloud;
    std::vector<std::string> lan;
    const auto deadline = Clock::now() + 2s;
    do {
        cloud = open_sessions(world.cloud_broker(), cloud_sessions);
        lan = open_sessions(world.printer_broker(), lan_sessions);
        if (cloud.empty() && lan.empty())
            break;
        std::this_thread::sleep_for(20ms);
    } while (Clock::now() < deadline);
    child_ends();
    EXPECT_GT(cloud_sessions, 0u) << "the plug-in never connected to the cloud's broker";
    EXPECT_GT(lan_sessions, 0u) << "the plug-in never connected to the printer's broker";
    EXPECT_EQ(cloud, std::vector<std::string>()) << "sessions still open on the cloud's broker";
    EXPECT_EQ(lan, std::vector<std::string>()) << "sessions still open on the printer's broker";
}

// The sanitizers' own work, or a bound of their own.
Clock::duration bound_in_this_build(const Row& row)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (row.sanitized_bound)
        return *row.sanitized_bound;
#endif
    return row.bound + kSlowerEnd;
}

// The end's wait for work of ours stops at 10 s and says so in the log.
constexpr Clock::duration kEndsWorkWait = 10s;
constexpr const char* kWorkStillRunning = "process end: work of the plug-in still running";

TEST_P(ExitWorld, EndsInTimeWithoutACrashAndLeavesAWholeConfiguration)
{
    const Row& row = GetParam();
    if (std::string(row.ending) == "exit-while-host-threads-request") {
        // As a real cloud may answer.
        zvf_test::Reply slow = zvf_test::Reply::json(zvf_test::SharingCloud::kStaffPicks);
        slow.fault = zvf_test::Reply::Fault::Stall;
        slow.delay = 300ms;
        m_world->cloud().reply("GET", zvf_test::SharingCloud::kStaffPickPath, slow);
    }
    for (int run = 0; run < row.runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const fs::path run_dir = m_world->dir() / ("run-" + std::to_string(run));
        const fs::path config_dir = run_dir / "config";
        fs::create_directories(config_dir);
        const Outcome outcome =
            run_host(fs::path(ZVF_BIN_DIR) / row.host, write_setup(row, config_dir), run_dir / "output", row.give_up);
        // At once: the sessions have 2 s from the host's end.
        if (row.sessions_end)
            expect_sessions_ended(*m_world, run_dir);
        const std::string log_tail = outcome.stderr_text.size() > 6000
                                         ? outcome.stderr_text.substr(outcome.stderr_text.size() - 6000)
                                         : outcome.stderr_text;
        ASSERT_TRUE(outcome.ended_by_itself && outcome.status == 0)
            << "the host ended with " << outcome.status << ":\n"
            << log_tail;
        ASSERT_TRUE(outcome.ending.has_value()) << log_tail;
        // What the host tells of itself, and when it ended.
        std::istringstream told(outcome.stderr_text);
        for (std::string line; std::getline(told, line);) {
            if (line.rfind("exit_host: ", 0) == 0 && line != "exit_host: ending")
                std::printf("%s\n", line.c_str());
        }
        std::printf("run %d ended %.3f s after the host decided\n", run,
                    std::chrono::duration<double>(*outcome.ending).count());
        if (*outcome.ending >= bound_in_this_build(row)) {
            // The plug-in's own lines tell where the time went.
            const std::vector<std::string> lines = zvf_test::read_lines(zvf_test::only_log_file(config_dir));
            std::string tail;
            for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
                tail += lines[i].substr(0, 200) + "\n";
            ADD_FAILURE() << "it took " << std::chrono::duration<double>(*outcome.ending).count()
                          << " s to end; the log ends with:\n"
                          << tail;
        }

        expect_stored(config_dir, row);
        if (row.output_line != nullptr) {
            const std::string output = zvf_test::read_file(run_dir / "output");
            EXPECT_NE(output.find(row.output_line), std::string::npos) << "the host's output: " << output;
        }
        if (row.forks)
            expect_no_line_of_a_child(run_dir, config_dir);
        // A host that made no agent has no log; one that made agents again
        // may have one for each.
        std::string log;
        if (row.stored != Stored::Nothing) {
            for (const auto& file : fs::directory_iterator(config_dir / "log"))
                log += zvf_test::read_file(file.path());
        }
        if (row.log_line != nullptr) {
            EXPECT_NE(log.find(row.log_line), std::string::npos) << "no \"" << row.log_line << "\" in the log";
        }
        // A row that ends in time has no work of ours left over.
        if (row.bound < kEndsWorkWait) {
            EXPECT_EQ(log.find(kWorkStillRunning), std::string::npos) << "\"" << kWorkStillRunning << "\" in the log";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Each, ExitWorld, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
