// A host that ends its process in one of the ways a real host does, with
// the plug-in at work: it signs in, connects the cloud and a LAN printer,
// discovers, tracks, asks for camera URLs and uploads a LAN print, then
//
//   exit_host SETUP_JSON
//
// ends as the setup's "row" says (see exit_test.cpp). Built twice: loading
// the plug-in with dlopen, as a slicer does, and linked against it
// (ZVF_EXIT_HOST_LINKED). A crash at exit ends it by a signal, or in the
// sanitizer builds with the sanitizer's report and its exit code.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "SignalStorm.h"
#include "zelvo_networking.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

#define ZVF_EXIT_HOST_EXPORTS(X)                                                                                     \
    X(zelvo_network_create_agent)                                                                                    \
    X(zelvo_network_destroy_agent)                                                                                   \
    X(zelvo_network_set_config_dir)                                                                                  \
    X(zelvo_network_init_log)                                                                                        \
    X(zelvo_network_set_cert_file)                                                                                   \
    X(zelvo_network_set_country_code)                                                                                \
    X(zelvo_network_start)                                                                                           \
    X(zelvo_network_set_on_server_connected_fn)                                                                      \
    X(zelvo_network_set_on_message_fn)                                                                               \
    X(zelvo_network_set_on_local_connect_fn)                                                                         \
    X(zelvo_network_set_on_local_message_fn)                                                                         \
    X(zelvo_network_set_on_ssdp_msg_fn)                                                                              \
    X(zelvo_network_change_user)                                                                                     \
    X(zelvo_network_connect_server)                                                                                  \
    X(zelvo_network_set_user_selected_machine)                                                                       \
    X(zelvo_network_start_subscribe)                                                                                 \
    X(zelvo_network_connect_printer)                                                                                 \
    X(zelvo_network_disconnect_printer)                                                                              \
    X(zelvo_network_start_discovery)                                                                                 \
    X(zelvo_network_track_enable)                                                                                    \
    X(zelvo_network_track_event)                                                                                     \
    X(zelvo_network_get_camera_url)                                                                                  \
    X(zelvo_network_get_design_staffpick)                                                                            \
    X(zelvo_network_get_user_info)                                                                                   \
    X(zelvo_network_start_local_print)                                                                               \
    X(zelvo_network_user_logout)                                                                                     \
    X(zelvo_network_get_user_id)                                                                                     \
    X(zelvo_network_send_message_to_printer)

struct Api {
#define ZVF_FIELD(name) decltype(&::name) name = nullptr;
    ZVF_EXIT_HOST_EXPORTS(ZVF_FIELD)
#undef ZVF_FIELD
};

// What the at-exit handler destroys; set before the handler can run.
Api g_api;
std::atomic<void*> g_agent{nullptr};
// The host's own workers stop taking up new work once it decides to end.
std::atomic<bool> g_ending{false};
std::atomic<bool> g_armed{false};

// The moment the host decides to end, as the test measures from it.
void announce_end()
{
    std::fputs("exit_host: ending\n", stderr);
    std::fflush(stderr);
}

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "exit_host: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(90);
}

void load_api(const std::string& plugin)
{
#ifdef ZVF_EXIT_HOST_LINKED
    (void)plugin;
#define ZVF_LINK(name) g_api.name = &::name;
    ZVF_EXIT_HOST_EXPORTS(ZVF_LINK)
#undef ZVF_LINK
#else
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        fail(std::string("dlopen: ") + dlerror());
#define ZVF_LOOK_UP(name)                                                                                            \
    g_api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                          \
    if (!g_api.name)                                                                                                 \
        fail("missing export " #name);
    ZVF_EXIT_HOST_EXPORTS(ZVF_LOOK_UP)
#undef ZVF_LOOK_UP
#endif
}

// The "global holder destroys the agent at exit" host.
void destroy_at_exit()
{
    if (g_agent == nullptr || g_api.zelvo_network_destroy_agent == nullptr)
        return;
    const int rc = g_api.zelvo_network_destroy_agent(g_agent);
    std::fprintf(stderr, "exit_host: destroy at exit gave %d\n", rc);
    if (rc != 0)
        std::_Exit(91);
}

template <typename Ready>
void wait_for(const char* what, Ready ready, Clock::duration limit = 20s)
{
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline)
            fail(std::string("no ") + what);
        std::this_thread::sleep_for(10ms);
    }
}

struct Setup {
    nlohmann::json json;
    std::string row;
    std::string operator[](const char* key) const { return json.at(key).get<std::string>(); }
};

Setup read_setup(const char* path)
{
    std::ifstream in(path);
    Setup setup;
    setup.json = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    setup.row = setup["row"];
    return setup;
}

bool row_is(const Setup& setup, const char* row)
{
    return setup.row == row;
}

// The start of a host thread that calls exports. Where the host's SIGTERM
// handler ends the process, such a thread leaves the signal to the host's
// signal thread: exit() from a handler that interrupted malloc, or a lock
// of the host's own, would wait for that thread forever.
void host_thread(const Setup& setup)
{
    zvf_test::signal_storm::host_thread();
    if (row_is(setup, "sigterm-handler-exits")) {
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }
}

// The SIGTERM handler of a host that ends there, as some hosts do, though
// exit() is not async-signal-safe. The thread sanitizer's report of that
// names the handler (its suppression looks for it) only where it calls, not
// jumps to, a function of the host's: exit() is the C library's.
[[noreturn]] __attribute__((noinline)) void end_from_the_handler()
{
    std::exit(0);
}

__attribute__((optimize("no-optimize-sibling-calls"))) void exit_on_sigterm(int)
{
    g_ending = true;
    end_from_the_handler();
}

// The callbacks that the rows turn into a destroy, a stall or a count.
struct Callbacks {
    std::atomic<bool> server_up{false};
    std::atomic<bool> printer_up{false};
    std::atomic<int> messages{0};
    std::atomic<int> local_messages{0};
    std::atomic<int> ssdp{0};
    std::atomic<bool> stalled{false};
    std::atomic<int> staff_picks{0};
};
Callbacks g_seen;

// The rows whose host ends from inside a callback, and the one whose
// callback never returns.
void at_callback(const Setup& setup, const char* kind)
{
    if (!g_armed)
        return;
    if (setup.row == std::string("exit-from-destroying-") + kind) {
        static std::atomic<bool> once{false};
        if (once.exchange(true))
            return;
        // The host decides here: how long the callback took to come is
        // the printer's or the cloud's pace, not the end's.
        announce_end();
        if (g_api.zelvo_network_destroy_agent(g_agent) != 0)
            std::_Exit(92);
        g_ending = true;
        std::exit(0);
    }
    if (setup.row == "callback-never-returns" && std::string(kind) == "lan-message" && !g_seen.stalled.exchange(true)) {
        for (;;)
            std::this_thread::sleep_for(1h);
    }
}

// Creates an agent, sets it up and signs in.
void* set_up_agent(const Setup& setup, const std::string& config_dir, const std::string& sign_in)
{
    const Api& api = g_api;
    void* agent = api.zelvo_network_create_agent();
    api.zelvo_network_set_config_dir(agent, config_dir);
    api.zelvo_network_init_log(agent);
    api.zelvo_network_set_cert_file(agent, setup["cert_dir"], "cloud.cer");
    api.zelvo_network_set_country_code(agent, "US");
    api.zelvo_network_set_on_server_connected_fn(agent, [](int code, int) {
        if (code == 0)
            g_seen.server_up = true;
    });
    api.zelvo_network_set_on_message_fn(agent, [setup](std::string, std::string) {
        ++g_seen.messages;
        at_callback(setup, "cloud-message");
    });
    api.zelvo_network_set_on_local_connect_fn(agent, [](int state, std::string, std::string) {
        if (state == 0)
            g_seen.printer_up = true;
    });
    api.zelvo_network_set_on_local_message_fn(agent, [setup](std::string, std::string) {
        ++g_seen.local_messages;
        at_callback(setup, "lan-message");
    });
    api.zelvo_network_set_on_ssdp_msg_fn(agent, [setup](std::string) {
        ++g_seen.ssdp;
        at_callback(setup, "ssdp");
    });
    if (api.zelvo_network_start(agent) != 0)
        fail("start");
    api.zelvo_network_change_user(agent, sign_in);
    return agent;
}

void bring_up(const Setup& setup, std::thread& camera, std::thread& print)
{
    const Api& api = g_api;
    void* agent = g_agent = set_up_agent(setup, setup["config_dir"], setup["sign_in"]);
    const std::string printer = setup["printer"];
    const bool everything = setup.json.value("everything", false);
    if (everything) {
        api.zelvo_network_connect_server(agent);
        wait_for("cloud connection", [] { return g_seen.server_up.load(); });
        api.zelvo_network_set_user_selected_machine(agent, printer);
        api.zelvo_network_start_subscribe(agent, "app");
    }
    api.zelvo_network_connect_printer(agent, printer, setup["lan_address"], setup["lan_user"],
                                      setup["access_code"], true);
    wait_for("LAN connection", [] { return g_seen.printer_up.load(); });
    api.zelvo_network_start_discovery(agent, true, false);
    if (!everything)
        return;
    api.zelvo_network_track_enable(agent, true);
    for (int i = 0; i < 50; ++i)
        api.zelvo_network_track_event(agent, "exit_test", R"({"n":)" + std::to_string(i) + "}");
    camera = std::thread([setup, printer] {
        host_thread(setup);
        while (!g_ending) {
            g_api.zelvo_network_get_camera_url(g_agent, printer, [setup](std::string) {
                at_callback(setup, "camera-url");
            });
            std::this_thread::sleep_for(20ms);
        }
    });
    camera.detach();
    print = std::thread([setup, printer] {
        host_thread(setup);
        ZVF::PrintParams params;
        params.dev_id = printer;
        params.project_name = "Exit test";
        params.plate_index = 1;
        params.gcode_3mf_path = setup["print_file"];
        params.file_origin = "from_normal";
        params.dev_ip = setup["ftp_address"];
        params.ftp_use_tls = true;
        params.ftp_user = setup["ftp_user"];
        params.ftp_password = setup["ftp_password"];
        while (!g_ending) {
            g_api.zelvo_network_start_local_print(
                g_agent, params, [setup](int, int, std::string) { at_callback(setup, "print-update"); },
                [] { return false; });
        }
    });
    print.detach();
    wait_for("printer reports", [] { return g_seen.messages > 0 && g_seen.local_messages > 0; });
    wait_for("announcements", [] { return g_seen.ssdp > 0; });
}

// A host thread that calls on the agent all the while.
void call_exports(const Setup& setup)
{
    const std::string printer = setup["printer"];
    while (!g_ending) {
        g_api.zelvo_network_get_user_id(g_agent);
        g_api.zelvo_network_track_event(g_agent, "exit_test", R"({"busy":1})");
        g_api.zelvo_network_send_message_to_printer(g_agent, printer, R"({"info":{"command":"get_version"}})", 0);
        std::this_thread::sleep_for(1ms);
    }
}

// A host thread that calls exports every 10 ms, some of which start
// requests: a staff-pick query and a camera URL on threads of the plug-in,
// the user's details on this one. With `to_the_end` it goes on while the
// process ends, as a desktop application's workers do while it closes.
void request_all_along(const Setup& setup, bool to_the_end)
{
    host_thread(setup);
    const std::string printer = setup["printer"];
    while (to_the_end || !g_ending) {
        g_api.zelvo_network_get_design_staffpick(g_agent, 0, 20, [](std::string) { ++g_seen.staff_picks; });
        g_api.zelvo_network_get_camera_url(g_agent, printer, [](std::string) {});
        if (!to_the_end) {
            int identifier = 0;
            g_api.zelvo_network_get_user_info(g_agent, &identifier);
        }
        g_api.zelvo_network_get_user_id(g_agent);
        std::this_thread::sleep_for(10ms);
    }
}

// Waits for a forked child until the limit, then kills it; its exit status,
// or -1 when it had to be killed.
int reap(pid_t child, Clock::time_point limit)
{
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0)
            fail("waitpid");
        if (Clock::now() > limit) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
}

// The time this process (its first thread) has waited for a processor,
// which the kernel counts, in nanoseconds; 0 where it does not tell.
uint64_t waited_for_a_processor()
{
    const int fd = ::open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[128] = {};
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    char* after_running = nullptr;
    std::strtoull(text, &after_running, 10);
    return std::strtoull(after_running, nullptr, 10);
}

// A span that a forked child times: its own work and waits, without the
// time it waited for a processor meanwhile, which a loaded machine adds.
struct Span {
    Clock::time_point began = Clock::now();
    uint64_t waited_before = waited_for_a_processor();

    Clock::duration took() const
    {
        const auto waited = std::chrono::nanoseconds(waited_for_a_processor() - waited_before);
        return std::max<Clock::duration>(Clock::now() - began - waited, Clock::duration::zero());
    }
};

// A forked child times its at-exit handlers, the plug-in's among them: from
// a handler registered just before its exit (run first) to one the host
// registered before it loaded the plug-in (run last), which tells the
// parent. Forking and the kernel's part of the end are left out.
int g_exit_report = -1;
Span g_exit_span;

void exit_began()
{
    g_exit_span = Span();
}

void exit_ended()
{
    if (g_exit_report < 0)
        return;
    const int64_t took = std::chrono::duration_cast<std::chrono::microseconds>(g_exit_span.took()).count();
    if (::write(g_exit_report, &took, sizeof took) != sizeof took)
        std::_Exit(95);
}

// A child's own bound is over: its status, with which it exits.
constexpr int kChildLate = 93;

// How a forked child ended: how long its at-exit handlers took, and whether
// what it timed itself was in time.
struct ChildEnd {
    Clock::duration exit{};
    bool in_time = true;
};

// Forks a child that runs `body` (false: it was late), then exit(). Its pid
// is noted, one a line, for the test to look for in the parent's log.
ChildEnd run_child(const Setup& setup, const std::function<bool()>& body)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        fail("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const bool in_time = body();
        g_exit_report = report[1];
        std::atexit(exit_began);
        std::exit(in_time ? 0 : kChildLate);
    }
    ::close(report[1]);
    if (child < 0)
        fail("fork");
    std::ofstream(setup["run_dir"] + "/children", std::ios::app) << child << "\n";
    int64_t took = -1;
    struct pollfd ready = {report[0], POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1 || ::read(report[0], &took, sizeof took) != sizeof took)
        took = -1;
    ::close(report[0]);
    const int status = reap(child, Clock::now() + 10s);
    if (took < 0 || (status != 0 && status != kChildLate))
        fail("a child ended with " + std::to_string(status) + (took < 0 ? ", its exit unfinished" : ""));
    return ChildEnd{std::chrono::microseconds(took), status == 0};
}

long long in_ms(Clock::duration d)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Forks a child for `body` until its exit takes no more than `bound` and it
// was in time, three times at most: a stall of ours comes in every child, a
// pause of a loaded machine (or of the host of its virtual machine, which
// no count in it tells) in one now and then. So no more than two children
// of a row may be tried again: a stall that comes in one child of ten
// fails the row. The slowest exit of the tries.
Clock::duration child_in_time(const Setup& setup, const char* what, int i, Clock::duration bound,
                              const std::function<bool()>& body, int& tried_again)
{
    constexpr int kTries = 3;
    constexpr int kChildrenTriedAgain = 2;
    ChildEnd end;
    Clock::duration slowest{};
    for (int tries = 1;; ++tries) {
        end = run_child(setup, body);
        slowest = std::max(slowest, end.exit);
        if (end.exit <= bound && end.in_time)
            return slowest;
        if (tries == kTries)
            break;
        if (tries == 1 && ++tried_again > kChildrenTriedAgain) {
            const std::string slow =
                end.in_time ? "its exit took " + std::to_string(in_ms(end.exit)) + " ms" : std::string(what);
            fail(std::string("child ") + std::to_string(i) + " was slow too (" + slow + "): more than " +
                 std::to_string(kChildrenTriedAgain) + " children of the row needed another try");
        }
    }
    if (!end.in_time)
        fail(std::string("child ") + std::to_string(i) + " was late " + std::to_string(kTries) + " times: " + what);
    fail(std::string("child ") + std::to_string(i) + "'s exit took " + std::to_string(in_ms(end.exit)) + " ms, " +
         std::to_string(kTries) + " times over " + std::to_string(in_ms(bound)) + " ms");
}

// The bound of a forked child's exit: the plug-in does nothing there, where
// the stalls that this looks for were 2 s, 10 s and for ever.
constexpr auto kChildExit = 100ms;

// Children that end at once, as a host's helper process that fails before
// its exec does.
void fork_children_that_exit(const Setup& setup)
{
    constexpr int kChildren = 200;
    Clock::duration slowest{};
    int tried_again = 0;
    for (int i = 0; i < kChildren; ++i)
        slowest = std::max(slowest,
                           child_in_time(setup, "", i, kChildExit, [] { return true; }, tried_again));
    std::fprintf(stderr, "exit_host: %d children ended, the slowest exit took %lld ms, %d tried again\n", kChildren,
                 in_ms(slowest), tried_again);
    // The parent's agent goes on as before.
    const int seen = g_seen.messages + g_seen.local_messages;
    wait_for("reports after the children", [seen] { return g_seen.messages + g_seen.local_messages > seen + 10; });
}

// Children that try the plug-in before they exit, while the parent's
// threads are in its requests, locks and TLS: a create that finds no agent
// at once, and calls with no handle or the parent's that find none either.
// Nothing of the plug-in's may run in such a child (the parent's threads
// may hold what it would wait for). A wrong result ends the child with the
// host's failure status; its arguments fit in a string's own bytes, so
// that the host's child allocates nothing.
void fork_children_find_no_agent(const Setup& setup)
{
    constexpr int kChildren = 20;
    Clock::duration slowest{};
    int tried_again = 0;
    for (int i = 0; i < kChildren; ++i) {
        slowest = std::max(slowest, child_in_time(setup, "its create took over 100 ms", i, kChildExit, [] {
            const Span create;
            void* agent = g_api.zelvo_network_create_agent();
            const bool in_time = create.took() <= 100ms;
            if (agent != nullptr)
                fail("the child's create gave an agent");
            for (void* handle : {static_cast<void*>(nullptr), g_agent.load()}) {
                int identifier = 0;
                if (g_api.zelvo_network_set_config_dir(handle, "/nowhere") != -1 ||
                    g_api.zelvo_network_change_user(handle, "{}") != -1 ||
                    g_api.zelvo_network_get_user_info(handle, &identifier) != -1)
                    fail(handle == nullptr ? "a call without a handle found an agent"
                                           : "a call with the parent's handle found an agent");
            }
            return in_time;
        }, tried_again));
    }
    std::fprintf(stderr, "exit_host: %d children found no agent, the slowest exit took %lld ms, %d tried again\n",
                 kChildren, in_ms(slowest), tried_again);
    const int seen = g_seen.messages + g_seen.local_messages;
    wait_for("reports after the children", [seen] { return g_seen.messages + g_seen.local_messages > seen + 10; });
}

// Signs in as each of two users in turn, or signs out and in, or destroys
// and makes the agent and signs in, for as long as the process lives.
void save_in_a_loop(const Setup& setup)
{
    const std::string users[] = {setup["other_sign_in"], setup["sign_in"]};
    for (unsigned i = 0;; ++i) {
        const std::string& user = users[i % 2];
        if (setup.row == "exit-in-change-user-loop") {
            g_api.zelvo_network_change_user(g_agent, user);
        } else if (setup.row == "exit-in-sign-out-loop") {
            g_api.zelvo_network_user_logout(g_agent);
            g_api.zelvo_network_change_user(g_agent, user);
        } else {
            g_api.zelvo_network_destroy_agent(g_agent);
            g_agent = set_up_agent(setup, setup["config_dir"], user);
        }
    }
}

// The row whose host thread makes the agent again and again, each with its
// log, while the host's own clean-up at exit takes 2 s, in a process
// allowed 1,024 descriptors: the clean-up still opens a file of its own,
// and the logs of the agents made meanwhile are closed once replaced.
constexpr const char* kRemakingRow = "exit-while-the-clean-up-remakes-agents";
constexpr rlim_t kDescriptorLimit = 1024;
std::string g_config_dir;
std::string g_run_dir;
std::atomic<bool> g_stop_remaking{false};
std::atomic<bool> g_remaking_stopped{false};
std::atomic<int> g_remade{0};

void remake_agents(const Setup& setup)
{
    host_thread(setup);
    g_api.zelvo_network_destroy_agent(g_agent);
    while (!g_stop_remaking) {
        void* agent = g_api.zelvo_network_create_agent();
        g_api.zelvo_network_set_config_dir(agent, g_config_dir);
        g_api.zelvo_network_init_log(agent);
        g_api.zelvo_network_destroy_agent(agent);
        ++g_remade;
    }
    g_remaking_stopped = true;
}

// The descriptors of this process open on files in `dir`.
int descriptors_in(const std::filesystem::path& dir)
{
    int found = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
        if (!ec && target.parent_path() == dir)
            ++found;
    }
    return found;
}

void clean_up_while_remaking()
{
    const int before = g_remade;
    std::this_thread::sleep_for(2s);
    g_stop_remaking = true;
    wait_for("the agents' remaking to stop", [] { return g_remaking_stopped.load(); });
    const std::string mine = g_run_dir + "/host-clean-up";
    std::FILE* file = std::fopen(mine.c_str(), "w");
    if (file == nullptr)
        fail(std::string("the host's fopen at exit: ") + std::strerror(errno));
    std::fclose(file);
    const int logs = descriptors_in(std::filesystem::canonical(g_config_dir + "/log"));
    std::fprintf(stderr, "exit_host: %d agents made during the clean-up, %d log descriptors left open\n",
                 g_remade - before, logs);
    if (logs > 2)
        fail(std::to_string(logs) + " log descriptors left open");
}

// Starts `sleep 30` as system(), popen() or a fork and exec without a close
// loop do: the child inherits every descriptor that is not close-on-exec.
// Only its standard streams are pointed elsewhere, so that the test, which
// reads the host's standard error until every writer is gone, does not wait
// for it. Its pid goes to the run's "spawned" file, for the test to end it.
void spawn_a_child_closing_nothing(const Setup& setup)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_name, seconds, nullptr};
    pid_t child = -1;
    const int spawned = posix_spawnp(&child, "sleep", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        fail("posix_spawnp");
    std::ofstream(setup["run_dir"] + "/spawned") << child << "\n";
}

// The host's last line, never flushed by the host.
constexpr const char* kLastLine = "exit_host: the host's last line";

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: exit_host SETUP_JSON\n");
        return 2;
    }
    const Setup setup = read_setup(argv[1]);
    // Before the plug-in is loaded, as the rows' hosts do it.
    if (row_is(setup, "destroy-at-exit") || row_is(setup, "destroy-at-exit-openssl-first"))
        std::atexit(destroy_at_exit);
    if (setup.row.rfind("fork-", 0) == 0)
        std::atexit(exit_ended);
    if (row_is(setup, kRemakingRow)) {
        g_config_dir = setup["config_dir"];
        g_run_dir = setup["run_dir"];
        struct rlimit limit {};
        getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = std::min(kDescriptorLimit, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            fail("setrlimit");
        std::atexit(clean_up_while_remaking);
    }
    if (row_is(setup, "destroy-at-exit-openssl-first")) {
        // The host's own use of OpenSSL comes first: its clean-up at exit is
        // registered now, and runs before the handler above.
        if (OPENSSL_init_ssl(0, nullptr) != 1)
            fail("OpenSSL");
    }
    // Standard output then has a buffer of its own, which the C++ runtime
    // flushes as the process ends.
    const bool unflushed = setup.row.rfind("unflushed-output", 0) == 0;
    if (unflushed)
        std::ios::sync_with_stdio(false);
    load_api(setup["plugin"]);
    if (row_is(setup, "unflushed-output-without-agent")) {
        std::cout << kLastLine << '\n';
        announce_end();
        return 0;
    }
    std::thread camera;
    std::thread print;
    bring_up(setup, camera, print);
    std::this_thread::sleep_for(std::chrono::milliseconds(setup.json.value("busy_ms", 300)));

    if (unflushed) {
        g_ending = true;
        std::cout << kLastLine << '\n';
        announce_end();
        return 0;
    }
    if (setup.row.rfind("fork-", 0) == 0) {
        std::thread(call_exports, setup).detach();
        std::thread(request_all_along, setup, false).detach();
        if (row_is(setup, "fork-children-that-exit"))
            fork_children_that_exit(setup);
        else
            fork_children_find_no_agent(setup);
    }
    if (row_is(setup, "exit-while-host-threads-request")) {
        for (int i = 0; i < 2; ++i)
            std::thread(request_all_along, setup, true).detach();
        // Until the slow staff picks overlap: each answer comes 300 ms after
        // its query, and a query goes out every 5 ms.
        wait_for("staff picks", [] { return g_seen.staff_picks > 0; });
    }
    if (setup.row.rfind("exit-in-", 0) == 0) {
        std::thread(save_in_a_loop, setup).detach();
        std::this_thread::sleep_for(700ms);
    }

    if (row_is(setup, "after-sign-out"))
        g_api.zelvo_network_user_logout(g_agent);
    if (row_is(setup, "after-lan-disconnect"))
        g_api.zelvo_network_disconnect_printer(g_agent);
    if (setup.row.rfind("destroy-on-worker-", 0) == 0) {
        const int delay_ms = setup.json.at("exit_delay_ms").get<int>();
        std::thread([] { g_api.zelvo_network_destroy_agent(g_agent); }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    if (setup.row.rfind("exit-from-destroying-", 0) == 0) {
        // The next callback of the kind destroys the agent and ends the process.
        g_armed = true;
        std::this_thread::sleep_for(20s);
        fail("no callback ended the process");
    }
    if (row_is(setup, "signals-on-host-threads")) {
        zvf_test::signal_storm::install();
        const std::string failure = zvf_test::signal_storm::storm(1000);
        if (!failure.empty())
            fail(failure);
    }
    if (row_is(setup, "sigterm-handler-exits")) {
        // The main thread blocks the signal too, so the kernel hands it to
        // another thread of the process: one of ours, unless they block it,
        // or the host's signal thread, started last, which sends it.
        struct sigaction action {};
        action.sa_handler = &exit_on_sigterm;
        sigaction(SIGTERM, &action, nullptr);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        std::thread([term] {
            pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
            announce_end();
            kill(getpid(), SIGTERM);
            for (;;)
                std::this_thread::sleep_for(10ms);
        }).detach();
        std::this_thread::sleep_for(20s);
        fail("SIGTERM did not end the process");
    }
    if (row_is(setup, "exit-with-a-child"))
        spawn_a_child_closing_nothing(setup);
    if (row_is(setup, "callback-never-returns")) {
        g_armed = true;
        wait_for("a stalled callback", [] { return g_seen.stalled.load(); });
    }
    if (row_is(setup, kRemakingRow)) {
        std::thread(remake_agents, setup).detach();
        wait_for("agents made again", [] { return g_remade > 0; });
    }
    g_ending = true;
    announce_end();
    if (row_is(setup, "return-from-main"))
        return 0;
    std::exit(0);
}
