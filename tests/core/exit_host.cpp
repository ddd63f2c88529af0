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
#include <signal.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "SignalStorm.h"
#include "zelvo_networking.h"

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
    X(zelvo_network_start_local_print)                                                                               \
    X(zelvo_network_user_logout)

struct Api {
#define ZVF_FIELD(name) decltype(&::name) name = nullptr;
    ZVF_EXIT_HOST_EXPORTS(ZVF_FIELD)
#undef ZVF_FIELD
};

// What the at-exit handler destroys; set before the handler can run.
Api g_api;
void* g_agent = nullptr;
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
// exit() is not async-signal-safe.
void exit_on_sigterm(int)
{
    g_ending = true;
    std::exit(0);
}

// The callbacks that the rows turn into a destroy, a stall or a count.
struct Callbacks {
    std::atomic<bool> server_up{false};
    std::atomic<bool> printer_up{false};
    std::atomic<int> messages{0};
    std::atomic<int> local_messages{0};
    std::atomic<int> ssdp{0};
    std::atomic<bool> stalled{false};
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

void bring_up(const Setup& setup, std::thread& camera, std::thread& print)
{
    const Api& api = g_api;
    void* agent = g_agent = api.zelvo_network_create_agent();
    api.zelvo_network_set_config_dir(agent, setup["config_dir"]);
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
    api.zelvo_network_change_user(agent, setup["sign_in"]);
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
    if (row_is(setup, "destroy-at-exit-openssl-first")) {
        // The host's own use of OpenSSL comes first: its clean-up at exit is
        // registered now, and runs before the handler above.
        if (OPENSSL_init_ssl(0, nullptr) != 1)
            fail("OpenSSL");
    }
    load_api(setup["plugin"]);
    std::thread camera;
    std::thread print;
    bring_up(setup, camera, print);
    std::this_thread::sleep_for(std::chrono::milliseconds(setup.json.value("busy_ms", 300)));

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
        announce_end();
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
    if (row_is(setup, "callback-never-returns")) {
        g_armed = true;
        wait_for("a stalled callback", [] { return g_seen.stalled.load(); });
    }
    g_ending = true;
    announce_end();
    if (row_is(setup, "return-from-main"))
        return 0;
    std::exit(0);
}
