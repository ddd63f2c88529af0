#pragma once

// Signals a host sends its own process while our libraries are at work,
// and the threads their handlers run on. The six signals a host handles
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2) get a handler that
// notes its thread; the host's threads say they are the host's
// (host_thread()), so a handler anywhere else ran on a thread of the
// libraries. A handler stays until the storm's burst is over, with the six
// blocked: once every host thread that takes them is in one, the kernel
// has to hand the rest of the burst to any other thread that does not block
// them, wherever it is among the process's threads.
//
// Header only, for hosts that link nothing else of the tests.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace zvf_test::signal_storm {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};
constexpr int kMaxThreads = 64;

// Static storage: zero before anything runs, and a handler touches nothing
// that is made later.
struct State {
    std::atomic<pid_t> hosts[kMaxThreads];
    std::atomic<int> host_count;
    std::atomic<pid_t> strays[kMaxThreads];
    std::atomic<int> stray_count;
    std::atomic<int> handled;
    std::atomic<int> burst;    // the burst being sent
    std::atomic<int> released; // the last burst that is over
};
inline State g_state;

inline pid_t thread_id()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// The calling thread is one of the host's.
inline void host_thread()
{
    const int slot = g_state.host_count.fetch_add(1);
    if (slot < kMaxThreads)
        g_state.hosts[slot] = thread_id();
}

inline bool on_host_thread(pid_t id)
{
    const int count = g_state.host_count.load();
    for (int i = 0; i < count && i < kMaxThreads; ++i) {
        if (g_state.hosts[i].load() == id)
            return true;
    }
    return false;
}

inline void on_signal(int)
{
    const int saved_errno = errno;
    const pid_t me = thread_id();
    if (!on_host_thread(me)) {
        const int slot = g_state.stray_count.fetch_add(1);
        if (slot < kMaxThreads)
            g_state.strays[slot] = me;
    }
    const int burst = g_state.burst.load();
    // Bounded, should the storm be gone.
    for (int i = 0; i < 2000 && g_state.released.load() < burst; ++i) {
        const timespec pause{0, 500 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    g_state.handled.fetch_add(1);
    errno = saved_errno;
}

inline sigset_t six()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals)
        sigaddset(&set, signal);
    return set;
}

inline void install()
{
    struct sigaction action {};
    action.sa_handler = &on_signal;
    action.sa_mask = six();
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

inline std::string thread_name(pid_t id)
{
    const std::string path = "/proc/self/task/" + std::to_string(id) + "/comm";
    char name[64] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "ended since";
    const ssize_t n = ::read(fd, name, sizeof name - 1);
    ::close(fd);
    std::string text(name, n > 0 ? static_cast<size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// Sends count signals with kill() to the process, the six in turn, six at a
// time, with the six blocked on the calling thread meanwhile; install()
// first. Empty when every one was handled on a host thread, else what went
// wrong.
inline std::string storm(int count)
{
    using namespace std::chrono_literals;
    const sigset_t blocked = six();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    std::string failure;
    int sent = 0;
    for (int burst = 1; sent < count && failure.empty(); ++burst) {
        g_state.burst = burst;
        for (int i = 0; i < 6 && sent < count; ++i, ++sent)
            ::kill(::getpid(), kSignals[i]);
        // The kernel hands the burst out meanwhile.
        std::this_thread::sleep_for(2ms);
        g_state.released = burst;
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (g_state.handled.load() < sent) {
            if (std::chrono::steady_clock::now() > deadline) {
                failure = std::to_string(sent - g_state.handled.load()) + " of " + std::to_string(sent) +
                          " signals not handled within 10 s";
                break;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    const int strays = std::min(g_state.stray_count.load(), kMaxThreads);
    std::set<pid_t> threads;
    for (int i = 0; i < strays; ++i)
        threads.insert(g_state.strays[i].load());
    if (!threads.empty()) {
        failure += (failure.empty() ? "" : "; ") + std::to_string(g_state.stray_count.load()) + " of " +
                   std::to_string(sent) + " signals handled on threads not the host's:";
        for (const pid_t id : threads)
            failure += " " + std::to_string(id) + " (" + thread_name(id) + ")";
    }
    return failure;
}

} // namespace zvf_test::signal_storm
