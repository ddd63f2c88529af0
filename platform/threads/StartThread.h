#pragma once

// Every thread our libraries start goes through start(): it blocks the
// signals a host handles (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1 and
// SIGUSR2), so that the host's handlers, which may end the process or wait
// for the host's own threads, run on one of its threads and never on ours.
// It blocks SIGPIPE too: a write to a peer that has gone raises it on the
// writing thread, where, blocked, it stays pending and the write fails
// with EPIPE. The process's disposition is the host's, and may be the
// default, which would end the process for a write of ours or of a library
// we use (the MQTT library writes with plain write() on its own threads).
// The mask is set on the starting thread around the start, which the new
// thread inherits: it holds from the new thread's first instruction, and
// every thread that a library (MQTT, HTTP, name resolution) starts on ours
// inherits it in turn. The synchronous signals (SIGSEGV, SIGBUS, SIGFPE,
// SIGILL) stay open, so that a crash on our thread still reaches the host's
// crash handler.
//
// Header only: each of our shared libraries has its own copy.

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

namespace zvf_threads {

inline sigset_t blocked_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE})
        sigaddset(&set, signal);
    return set;
}

// While it lives, the calling thread blocks those signals, and so does
// every thread started meanwhile on it, by us or by a library; the mask is
// as it was once it goes. A SIGPIPE that a write on the calling thread
// raises meanwhile would be delivered then: such a write is guarded on its
// own as well (the plug-in's SigpipeBlock).
class Blocked {
public:
    Blocked()
    {
        const sigset_t blocked = blocked_signals();
        pthread_sigmask(SIG_BLOCK, &blocked, &m_old);
    }
    ~Blocked() { pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    Blocked(const Blocked&) = delete;
    Blocked& operator=(const Blocked&) = delete;

private:
    sigset_t m_old;
};

// std::thread(args...) with those signals blocked on the new thread; throws
// as std::thread does. The caller's mask is as it was on return.
template <typename... Args>
std::thread start(Args&&... args)
{
    const Blocked blocked;
    return std::thread(std::forward<Args>(args)...);
}

} // namespace zvf_threads
