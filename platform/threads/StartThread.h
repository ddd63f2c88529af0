#pragma once

// Every thread our libraries start goes through start(): it blocks the
// signals a host handles (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and
// SIGUSR2), so that the host's handlers, which may end the process or wait
// for the host's own threads, run on one of its threads and never on ours.
// The mask is set on the starting thread around the start, which the new
// thread inherits: it holds from the new thread's first instruction, and
// every thread that a library (MQTT, HTTP, name resolution) starts on ours
// inherits it in turn. The synchronous signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL) stay open, so that a crash on our thread still reaches the host's
// crash handler, and so does SIGPIPE, which the writes deal with.
//
// Header only: each of our shared libraries has its own copy.

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace zvf_threads {

inline sigset_t host_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2})
        sigaddset(&set, signal);
    return set;
}

// std::thread(args...) with the host's signals blocked on the new thread;
// throws as std::thread does. The caller's mask is as it was on return.
template <typename... Args>
std::thread start(Args&&... args)
{
    class Blocked {
    public:
        Blocked()
        {
            const sigset_t blocked = host_signals();
            pthread_sigmask(SIG_BLOCK, &blocked, &m_old);
        }
        ~Blocked() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;

    private:
        sigset_t m_old;
    };
    const Blocked blocked;
    return std::thread(std::forward<Args>(args)...);
}

} // namespace zvf_threads
