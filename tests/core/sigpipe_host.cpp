// A host that keeps SIGPIPE as it chose it: at its default, which ends the
// process, or with a handler of its own. It sets it before it loads the
// plug-in and again once the plug-in is at work, as any host may, and then
//
//   sigpipe_host SETUP_JSON
//
// does what the setup's "row" says (see sigpipe_test.cpp):
//   "flood": connects a LAN printer over TLS and sends it 256 KiB commands
//     without pause, while the test kills and restarts the printer's broker,
//     until its standard input ends;
//   "sign-in-again": signs in and connects the cloud and a LAN printer, then
//     signs out and disconnects, signs in and connects the cloud again, and
//     then does it all with a new agent.
// It reads SIGPIPE's disposition at each step, and the signal masks of the
// threads that are not its own. Its own threads say so (SignalStorm.h): a
// host handler that runs on any other thread ran for a write of ours or of
// a library of ours. It tells the test "up N" on standard error each time
// the LAN printer is connected, N counting; its last line is "sigpipe_host:
// done" when everything held, else it ends with status 3 and the reasons.

#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "SignalStorm.h"
#include "zelvo_networking.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace storm = zvf_test::signal_storm;

#define ZVF_SIGPIPE_HOST_EXPORTS(X)                                                                                  \
    X(zelvo_network_create_agent)                                                                                    \
    X(zelvo_network_destroy_agent)                                                                                   \
    X(zelvo_network_set_config_dir)                                                                                  \
    X(zelvo_network_init_log)                                                                                        \
    X(zelvo_network_set_cert_file)                                                                                   \
    X(zelvo_network_set_country_code)                                                                                \
    X(zelvo_network_start)                                                                                           \
    X(zelvo_network_set_on_server_connected_fn)                                                                      \
    X(zelvo_network_set_on_local_connect_fn)                                                                         \
    X(zelvo_network_change_user)                                                                                     \
    X(zelvo_network_user_logout)                                                                                     \
    X(zelvo_network_connect_server)                                                                                  \
    X(zelvo_network_connect_printer)                                                                                 \
    X(zelvo_network_disconnect_printer)                                                                              \
    X(zelvo_network_send_message_to_printer)

struct Api {
#define ZVF_FIELD(name) decltype(&::name) name = nullptr;
    ZVF_SIGPIPE_HOST_EXPORTS(ZVF_FIELD)
#undef ZVF_FIELD
};
Api g_api;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "sigpipe_host: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(90);
}

void say(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

// ---- The host's SIGPIPE ------------------------------------------------------

// Static storage: a handler touches nothing that is made later.
std::atomic<int> g_handled{0};
std::atomic<int> g_strays{0};
std::atomic<pid_t> g_stray_thread{0};

void on_sigpipe(int)
{
    const int saved_errno = errno;
    g_handled.fetch_add(1);
    const pid_t me = storm::thread_id();
    if (!storm::on_host_thread(me)) {
        g_strays.fetch_add(1);
        g_stray_thread.store(me);
    }
    errno = saved_errno;
}

struct Disposition {
    bool handler = false; // the host's handler, else SIG_DFL

    void set() const
    {
        struct sigaction action {};
        action.sa_handler = handler ? &on_sigpipe : SIG_DFL;
        sigemptyset(&action.sa_mask);
        if (sigaction(SIGPIPE, &action, nullptr) != 0)
            fail("sigaction");
    }
    std::string name() const { return handler ? "the host's handler" : "default"; }
};

std::string read_disposition()
{
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    if (now.sa_handler == SIG_DFL)
        return "default";
    if (now.sa_handler == SIG_IGN)
        return "ignore";
    if (now.sa_handler == &on_sigpipe)
        return "the host's handler";
    return "another handler";
}

// What went wrong, one line each; the host goes on and reports them all.
std::mutex g_problems_mutex;
std::vector<std::string> g_problems;

void problem(const std::string& what)
{
    std::lock_guard<std::mutex> lock(g_problems_mutex);
    g_problems.push_back(what);
}

void expect_disposition(const Disposition& host, const char* when)
{
    const std::string now = read_disposition();
    if (now != host.name())
        problem(std::string("SIGPIPE reads \"") + now + "\" " + when + ", the host set \"" + host.name() + "\"");
}

// Every thread not the host's blocks SIGPIPE and the six signals a host
// handles (bit n-1 for signal n, as /proc shows the mask). The MQTT
// library's threads must be among them.
void expect_thread_masks(const char* when)
{
    constexpr unsigned long long kBlocked = (1ull << (SIGHUP - 1)) | (1ull << (SIGINT - 1)) |
                                            (1ull << (SIGQUIT - 1)) | (1ull << (SIGUSR1 - 1)) |
                                            (1ull << (SIGUSR2 - 1)) | (1ull << (SIGPIPE - 1)) |
                                            (1ull << (SIGTERM - 1));
    int library_threads = 0;
    std::error_code error;
    for (std::filesystem::directory_iterator task("/proc/self/task", error), end; !error && task != end;
         task.increment(error)) {
        const pid_t id = static_cast<pid_t>(std::stol(task->path().filename().string()));
        if (storm::on_host_thread(id))
            continue;
        std::ifstream status(task->path() / "status");
        std::string line;
        unsigned long long mask = 0;
        bool read = false;
        while (std::getline(status, line)) {
            if (line.rfind("SigBlk:", 0) == 0) {
                mask = std::stoull(line.substr(7), nullptr, 16);
                read = true;
            }
        }
        if (!read)
            continue; // ended meanwhile
        const std::string name = storm::thread_name(id);
        if (name.rfind("MQTTAsync", 0) == 0)
            ++library_threads;
        if ((mask & kBlocked) != kBlocked) {
            char text[32];
            std::snprintf(text, sizeof text, "%llx", mask);
            problem(std::string("thread ") + std::to_string(id) + " (" + name + ") blocks " + text + " " + when);
        }
    }
    if (library_threads == 0)
        problem(std::string("no thread of the MQTT library ") + when);
}

// ---- The plug-in -------------------------------------------------------------

struct Setup {
    nlohmann::json json;
    std::string operator[](const char* key) const { return json.at(key).get<std::string>(); }
};

void load_api(const std::string& plugin)
{
    void* handle = dlopen(plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        fail(std::string("dlopen: ") + dlerror());
#define ZVF_LOOK_UP(name)                                                                                            \
    g_api.name = reinterpret_cast<decltype(&::name)>(dlsym(handle, #name));                                          \
    if (!g_api.name)                                                                                                 \
        fail("missing export " #name);
    ZVF_SIGPIPE_HOST_EXPORTS(ZVF_LOOK_UP)
#undef ZVF_LOOK_UP
}

std::atomic<int> g_lan_ups{0};
std::atomic<int> g_server_ups{0};

template <typename Ready>
void wait_for(const char* what, Ready ready, Clock::duration limit = 30s)
{
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline)
            fail(std::string("no ") + what);
        std::this_thread::sleep_for(5ms);
    }
}

void* make_agent(const Setup& setup)
{
    const Api& api = g_api;
    void* agent = api.zelvo_network_create_agent();
    if (agent == nullptr)
        fail("no agent");
    api.zelvo_network_set_config_dir(agent, setup["config_dir"]);
    if (setup.json.value("log", false))
        api.zelvo_network_init_log(agent);
    api.zelvo_network_set_cert_file(agent, setup["cert_dir"], setup["cert_file"]);
    api.zelvo_network_set_country_code(agent, "US");
    api.zelvo_network_set_on_local_connect_fn(agent, [](int state, std::string, std::string) {
        if (state == 0)
            ++g_lan_ups;
    });
    api.zelvo_network_set_on_server_connected_fn(agent, [](int code, int) {
        if (code == 0)
            ++g_server_ups;
    });
    if (api.zelvo_network_start(agent) != 0)
        fail("start");
    return agent;
}

void connect_printer(const Setup& setup, void* agent)
{
    const int before = g_lan_ups;
    g_api.zelvo_network_connect_printer(agent, setup["printer"], setup["lan_address"], setup["lan_user"],
                                        setup["access_code"], true);
    wait_for("LAN connection", [before] { return g_lan_ups > before; });
}

void sign_in_and_connect(const Setup& setup, void* agent)
{
    const int before = g_server_ups;
    g_api.zelvo_network_change_user(agent, setup["sign_in"]);
    g_api.zelvo_network_connect_server(agent);
    wait_for("cloud connection", [before] { return g_server_ups > before; });
}

// The host sends 256 KiB commands as fast as the plug-in takes them, and
// tells the test each time the printer is connected, until its standard
// input ends.
void flood(const Setup& setup, const Disposition& host)
{
    void* agent = make_agent(setup);
    const std::string printer = setup["printer"];
    connect_printer(setup, agent);
    expect_disposition(host, "once the LAN printer is connected");
    expect_thread_masks("once the LAN printer is connected");
    // The host sets it again, as it may at any time.
    host.set();

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::atomic<long> refused{0};
    std::thread sender([&] {
        storm::host_thread();
        const std::string command =
            R"({"print":{"command":"gcode_line","param":")" + std::string(256 << 10, 'G') + R"("}})";
        while (!stop) {
            if (g_api.zelvo_network_send_message_to_printer(agent, printer, command, 0) == 0) {
                ++sent;
            } else {
                ++refused;
                std::this_thread::sleep_for(1ms);
            }
        }
    });
    std::thread input([&] {
        storm::host_thread();
        char byte;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        stop = true;
    });
    int told = 0;
    while (!stop) {
        const int ups = g_lan_ups;
        while (told < ups)
            say("up " + std::to_string(++told));
        std::this_thread::sleep_for(5ms);
    }
    input.join();
    sender.join();
    say("sigpipe_host: " + std::to_string(sent.load()) + " commands taken, " + std::to_string(refused.load()) +
        " refused");
    if (g_api.zelvo_network_destroy_agent(agent) != 0)
        problem("destroy failed");
    expect_disposition(host, "after the destroy");
}

// Each step makes the MQTT library's first client again: its process-wide
// set-up runs once more.
void sign_in_again(const Setup& setup, const Disposition& host)
{
    void* agent = make_agent(setup);
    sign_in_and_connect(setup, agent);
    connect_printer(setup, agent);
    expect_disposition(host, "after bring-up");
    expect_thread_masks("after bring-up");

    g_api.zelvo_network_user_logout(agent);
    g_api.zelvo_network_disconnect_printer(agent);
    host.set();
    sign_in_and_connect(setup, agent);
    expect_disposition(host, "after a sign-in that followed a sign-out and a LAN disconnect");

    if (g_api.zelvo_network_destroy_agent(agent) != 0)
        problem("destroy failed");
    host.set();
    agent = make_agent(setup);
    sign_in_and_connect(setup, agent);
    connect_printer(setup, agent);
    expect_disposition(host, "after bring-up with a new agent");
    if (g_api.zelvo_network_destroy_agent(agent) != 0)
        problem("destroy failed");
    expect_disposition(host, "after the destroy");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: sigpipe_host SETUP_JSON\n");
        return 2;
    }
    storm::host_thread();
    Setup setup;
    {
        std::ifstream in(argv[1]);
        setup.json = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    const Disposition host{setup.json.value("handler", false)};
    host.set();
    // The host's own thread takes SIGPIPE, whatever its parent left blocked.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    load_api(setup["plugin"]);

    const std::string row = setup["row"];
    if (row == "flood")
        flood(setup, host);
    else if (row == "sign-in-again")
        sign_in_again(setup, host);
    else
        fail("unknown row " + row);

    if (g_strays > 0)
        problem("the host's SIGPIPE handler ran " + std::to_string(g_strays.load()) +
                " times on threads not the host's, last on " + std::to_string(g_stray_thread.load()));
    if (!g_problems.empty()) {
        for (const std::string& line : g_problems)
            say("sigpipe_host: " + line);
        std::_Exit(3);
    }
    say("sigpipe_host: done");
    std::_Exit(0);
}
