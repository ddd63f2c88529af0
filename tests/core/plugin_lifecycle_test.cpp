// The plug-in as a slicer sees it: loaded with dlopen, driven through its
// exported functions only.

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "TempDir.h"
#include "plugin_loader.h"

using zvf_test::TempDir;

namespace {
// Exit handlers the plug-in's code registered without an object (atexit).
std::atomic<int> g_plugin_exit_handlers{0};
} // namespace

// Every registration with the process's exit passes through here on its
// way to the C library.
extern "C" int __cxa_atexit(void (*fn)(void*), void* object, void* dso)
{
    using Register = int (*)(void (*)(void*), void*, void*);
    static const auto next = reinterpret_cast<Register>(dlsym(RTLD_NEXT, "__cxa_atexit"));
    Dl_info from{};
    if (object == nullptr && dladdr(dso, &from) != 0 && from.dli_fname != nullptr &&
        std::strstr(from.dli_fname, "libzelvo_networking") != nullptr)
        ++g_plugin_exit_handlers;
    return next(fn, object, dso);
}

namespace {

class PluginTest : public ::testing::Test {
protected:
    zvf_tools::Plugin plugin{ZVF_PLUGIN_PATH};

    decltype(&zelvo_network_create_agent) create = ZVF_EXPORT(plugin, zelvo_network_create_agent);
    decltype(&zelvo_network_destroy_agent) destroy = ZVF_EXPORT(plugin, zelvo_network_destroy_agent);
    decltype(&zelvo_network_set_config_dir) set_config_dir = ZVF_EXPORT(plugin, zelvo_network_set_config_dir);
    decltype(&zelvo_network_init_log) init_log = ZVF_EXPORT(plugin, zelvo_network_init_log);
    decltype(&zelvo_network_set_cert_file) set_cert_file = ZVF_EXPORT(plugin, zelvo_network_set_cert_file);
    decltype(&zelvo_network_set_country_code) set_country_code = ZVF_EXPORT(plugin, zelvo_network_set_country_code);
    decltype(&zelvo_network_start) start = ZVF_EXPORT(plugin, zelvo_network_start);
    ZVF::ZelvoNetworkAgent** global = plugin.symbol<ZVF::ZelvoNetworkAgent*>("g_zelvo_network_agent");

    void TearDown() override
    {
        // Never leave an agent behind for the next test.
        if (*global)
            destroy(*global);
    }

    // The complete start-up sequence of a slicer.
    void set_up_agent(void* agent, const TempDir& dir, std::atomic<int>* logins = nullptr)
    {
        ASSERT_EQ(set_config_dir(agent, dir.str()), 0);
        ASSERT_EQ(init_log(agent), 0);
        ASSERT_EQ(set_cert_file(agent, dir.str(), "cloud.cer"), 0);
        ASSERT_EQ(set_country_code(agent, "US"), 0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_on_user_login_fn)(agent,
                                                                         [logins](int, bool) {
                                                                             if (logins)
                                                                                 ++*logins;
                                                                         }),
                  0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_on_server_connected_fn)(agent, [](int, int) {}), 0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_on_http_error_fn)(agent, [](unsigned, std::string) {}), 0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_on_printer_connected_fn)(agent, [](std::string) {}), 0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_on_message_fn)(agent, [](std::string, std::string) {}), 0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_on_local_connect_fn)(
                      agent, [](int, std::string, std::string) {}),
                  0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_on_ssdp_msg_fn)(agent, [](std::string) {}), 0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_get_country_code_fn)(agent, [] { return std::string("US"); }),
                  0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_queue_on_main_fn)(
                      agent, [](std::function<void()> task) { task(); }),
                  0);
        ASSERT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_extra_http_header)(agent, {{"X-Test", "1"}}), 0);
    }
};

TEST_F(PluginTest, VersionAndDebugCheckNeedNoAgent)
{
    EXPECT_EQ(*global, nullptr);
    EXPECT_EQ(ZVF_EXPORT(plugin, zelvo_network_get_version)(), "01.07.01.04");
    EXPECT_TRUE(ZVF_EXPORT(plugin, zelvo_network_check_debug_consistent)(true));
    EXPECT_TRUE(ZVF_EXPORT(plugin, zelvo_network_check_debug_consistent)(false));
}

// A process that never made an agent, one of whose threads keeps calling
// exports (with no handle, or one of its own), forks again and again: each
// child makes an agent of its own, uses it and destroys it. A lock of ours
// that the calls held at a fork would stay held in the child for good, so
// the bound on each child is far above what a loaded machine takes. The
// plug-in is never unloaded, and an agent made before in the process would
// leave the children none: CTest runs each test in a process of its own,
// and a whole run of the program comes here before any test makes one.
TEST_F(PluginTest, ChildrenOfAProcessWithoutAnAgentMakeTheirOwn)
{
    constexpr int kChildren = 50;
    constexpr auto kChildBound = std::chrono::seconds(10);
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::thread host([&] {
        int other = 0;
        while (!stop) {
            set_country_code(nullptr, "US");
            start(&other);
            destroy(&other);
            destroy(nullptr);
            ++calls;
        }
    });
    while (calls == 0)
        std::this_thread::yield();

    std::string failure;
    for (int i = 0; i < kChildren && failure.empty(); ++i) {
        const pid_t child = fork();
        if (child == 0) {
            void* agent = create();
            if (agent == nullptr)
                _exit(2);
            _exit(set_country_code(agent, "US") != 0 ? 3 : destroy(agent) != 0 ? 4 : 0);
        }
        if (child < 0) {
            failure = "fork failed";
            break;
        }
        const auto limit = std::chrono::steady_clock::now() + kChildBound;
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (done != child) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            failure = "child " + std::to_string(i) + " had not ended after 10 s";
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            failure = "child " + std::to_string(i) + " ended with " + std::to_string(code) +
                      (code == 2 ? ": its create gave no agent" : "");
        }
    }
    stop = true;
    host.join();
    EXPECT_EQ(failure, "");
}

TEST_F(PluginTest, OneAgentPerProcessAndForeignHandlesAreRefused)
{
    void* agent = create();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(create(), agent);
    EXPECT_EQ(static_cast<void*>(*global), agent);

    int bogus = 0;
    EXPECT_EQ(destroy(&bogus), -1);
    EXPECT_EQ(set_config_dir(&bogus, "/nonexistent"), -1);
    EXPECT_EQ(init_log(&bogus), -1);
    EXPECT_EQ(start(&bogus), -1);
    EXPECT_EQ(ZVF_EXPORT(plugin, zelvo_network_set_on_message_fn)(&bogus, nullptr), -1);
    EXPECT_EQ(ZVF_EXPORT(plugin, zelvo_network_get_user_id)(&bogus), "");
    EXPECT_FALSE(ZVF_EXPORT(plugin, zelvo_network_is_user_login)(&bogus));
    // The agent still works after the bogus destroy.
    EXPECT_EQ(set_country_code(agent, "US"), 0);

    EXPECT_EQ(destroy(agent), 0);
    EXPECT_EQ(*global, nullptr);
    EXPECT_EQ(set_country_code(agent, "US"), -1);
    EXPECT_EQ(destroy(agent), -1);
}

// A null handle is the agent pointer of a process without an agent: every
// operation refuses it, but destroying no agent succeeds. Once an agent
// exists, a null handle (or any other) destroys nothing.
TEST_F(PluginTest, NullHandleWithoutAgentIsForeignButDestroysNothing)
{
    EXPECT_EQ(set_config_dir(nullptr, "/tmp"), -1);
    EXPECT_EQ(init_log(nullptr), -1);
    EXPECT_EQ(start(nullptr), -1);
    EXPECT_EQ(destroy(nullptr), 0);
    int other = 0;
    EXPECT_EQ(destroy(&other), -1);

    void* agent = create();
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(destroy(nullptr), -1);
    EXPECT_EQ(destroy(&other), -1);
    EXPECT_EQ(destroy(agent), 0);
    EXPECT_EQ(destroy(nullptr), 0);
}

TEST_F(PluginTest, LogFileStartsWithInitLineAndVersion)
{
    TempDir dir;
    void* agent = create();
    set_up_agent(agent, dir);
    int bogus = 0;
    ZVF_EXPORT(plugin, zelvo_network_set_on_local_message_fn)(&bogus, [](std::string, std::string) {});
    ASSERT_EQ(start(agent), 0);
    ASSERT_EQ(destroy(agent), 0); // flushes the log

    const auto lines = zvf_test::read_lines(zvf_test::only_log_file(dir.path()));
    ASSERT_GE(lines.size(), 2u);
    const std::string prefix = R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:\d\d\] \[I\] \[T \d+\]: )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(prefix + "init log$"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + "Version: 01\\.07\\.01\\.04$"))) << lines[1];

    const std::string log = zvf_test::read_file(zvf_test::only_log_file(dir.path()));
    EXPECT_NE(log.find("Agent: set_cert_dir_name, dir=" + dir.str() + ", name=cloud.cer"), std::string::npos);
    EXPECT_NE(log.find("set_on_user_login_fn"), std::string::npos);
    EXPECT_NE(log.find("set_queue_on_main_fn"), std::string::npos);
    // A foreign handle logs nothing.
    EXPECT_EQ(log.find("set_on_local_message_fn"), std::string::npos);
}

TEST_F(PluginTest, LogFileNameIsAsciiAndTimed)
{
    TempDir dir;
    void* agent = create();
    ASSERT_EQ(set_config_dir(agent, dir.str()), 0);
    ASSERT_EQ(init_log(agent), 0);
    ASSERT_EQ(destroy(agent), 0);
    const std::string name = zvf_test::only_log_file(dir.path()).filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(debug_network_[A-Z][a-z]{2}_[A-Z][a-z]{2}_\d\d_\d\d_\d\d_\d\d\.log)")))
        << name;
}

TEST_F(PluginTest, StartWithoutConfigurationFileCallsNoCallback)
{
    TempDir dir;
    std::atomic<int> logins{0};
    void* agent = create();
    set_up_agent(agent, dir, &logins);
    EXPECT_EQ(start(agent), 0);
    EXPECT_EQ(logins.load(), 0);
}

TEST_F(PluginTest, CreateAfterDestroyStartsOverWithANewLog)
{
    TempDir first;
    TempDir second;
    void* agent = create();
    set_up_agent(agent, first);
    ASSERT_EQ(destroy(agent), 0);

    void* again = create();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<void*>(*global), again);
    EXPECT_EQ(set_config_dir(again, second.str()), 0);
    EXPECT_EQ(init_log(again), 0);
    ASSERT_EQ(destroy(again), 0);

    const auto lines = zvf_test::read_lines(zvf_test::only_log_file(second.path()));
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("]: init log"), std::string::npos);
}

TEST_F(PluginTest, RestartsRegisterTheExitHandlerOnce)
{
    const int before = g_plugin_exit_handlers;
    for (int i = 0; i < 20; ++i) {
        TempDir dir;
        void* agent = create();
        set_up_agent(agent, dir);
        ASSERT_EQ(destroy(agent), 0);
    }
    EXPECT_LE(g_plugin_exit_handlers - before, 1);
}

TEST_F(PluginTest, DestroyLeavesNoThreadAndIdleDestroyIsPrompt)
{
    const int baseline = zvf_test::count_threads();
    TempDir dir;
    void* agent = create();
    set_up_agent(agent, dir);
    ASSERT_EQ(start(agent), 0);
    EXPECT_GT(zvf_test::count_threads(), baseline); // the idle tunnel worker

    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(destroy(agent), 0);
    // Not a speed goal: an idle agent has nothing to wait for, so anything
    // near a network time-out means tear-down waited on something.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_EQ(zvf_test::count_threads(), baseline);
}

// A host's sink, added to every logger of the process, whose flush waits
// for the host's main thread once armed (up to a bound of its own, so that
// a fault shows as a slow fork and not as a hung test).
class MainThreadSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void arm() { m_armed = true; }
    bool wait_for_flush(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_state);
        return m_changed.wait_for(lock, limit, [this] { return m_flushing; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_state);
        m_released = true;
        m_changed.notify_all();
    }

protected:
    void sink_it_(const spdlog::details::log_msg&) override {}
    void flush_() override
    {
        if (!m_armed)
            return;
        std::unique_lock<std::mutex> lock(m_state);
        m_flushing = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_released; });
    }

private:
    std::atomic<bool> m_armed{false};
    std::mutex m_state;
    std::condition_variable m_changed;
    bool m_flushing = false;
    bool m_released = false;
};

// The host's main thread forks (to start a helper program) while its sink
// holds a worker's log set-up for it: the plug-in holds no lock of its own
// around the sink, and the fork takes none.
TEST_F(PluginTest, ForkReturnsWhileAHostSinkWaitsForTheForkingThread)
{
    TempDir dir;
    void* agent = create();
    ASSERT_EQ(set_config_dir(agent, dir.str()), 0);
    ASSERT_EQ(init_log(agent), 0);
    auto sink = std::make_shared<MainThreadSink>();
    spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& logger) { logger->sinks().push_back(sink); });

    // The worker makes the agent again and starts its log, which flushes
    // the log it replaces.
    std::thread worker([&] {
        destroy(agent);
        void* again = create();
        set_config_dir(again, dir.str());
        sink->arm();
        init_log(again);
    });
    const bool flushing = sink->wait_for_flush(std::chrono::seconds(10));
    const auto before = std::chrono::steady_clock::now();
    const pid_t child = flushing ? fork() : -1;
    if (child == 0)
        _exit(0);
    const auto took = std::chrono::steady_clock::now() - before;
    sink->release();
    worker.join();
    spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& logger) {
        auto& sinks = logger->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
    });
    ASSERT_TRUE(flushing) << "the worker's log set-up flushed no log";
    ASSERT_GT(child, 0);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(took < std::chrono::seconds(1))
        << "fork() took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

TEST_F(PluginTest, FailureInsideAnOperationGivesTheFailureResult)
{
    TempDir dir;
    // A configuration "directory" that is a file: the log directory cannot be made.
    const auto not_a_dir = dir.path() / "plain_file";
    zvf_test::write_file(not_a_dir, "x");
    void* agent = create();
    ASSERT_EQ(set_config_dir(agent, not_a_dir.string()), 0);
    EXPECT_EQ(init_log(agent), -1);
    // The agent keeps working.
    EXPECT_EQ(set_country_code(agent, "CN"), 0);
    EXPECT_EQ(destroy(agent), 0);
}

} // namespace
