#pragma once

// A write to a peer that has gone raises SIGPIPE, which would end a host
// that keeps it at its default: a TLS library writes with plain write(),
// and libcurl, told not to touch signals, does not ignore it either. Our
// own threads block it for good (StartThread.h); a write of ours that may
// run on a host's thread keeps a guard around it. While a guard lives the
// signal is blocked on this thread, and one that a write raised meanwhile
// is taken off again before the mask is restored. A SIGPIPE that was
// pending before is left as it was.

#include <cerrno>
#include <csignal>
#include <ctime>
#include <mutex>
#include <pthread.h>

namespace ZVF {

class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_old);
    }
    ~SigpipeBlock()
    {
        // The caller may still read errno, which the wait below sets.
        const int saved_errno = errno;
        if (!m_was_pending) {
            const timespec none{0, 0};
            for (;;) {
                const int taken = sigtimedwait(&m_pipe, nullptr, &none);
                // Interrupted by another signal: a SIGPIPE may still be pending.
                if (taken != SIGPIPE && !(taken == -1 && errno == EINTR))
                    break;
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
        errno = saved_errno;
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_old;
    bool m_was_pending = false;
};

// SIGPIPE's disposition is the host's. The MQTT library sets it to "ignore"
// for the whole process in its process-wide set-up, which runs whenever a
// client is made while it has no other. While a guard lives around the
// making and connecting of a client, the disposition is read first; once
// the last guard of the process goes, the reading is put back if the
// disposition now reads "ignore" and the reading did not. Guards on several
// threads at once share one reading: the first one in reads, the last one
// out puts back.
//
// So what the host set before the first guard, and what it sets after the
// last, are kept; so is a handler or the default that it sets while guards
// live, once the library has set its own. Not kept: a change the host makes
// between the reading and the library's signal(), which the library
// overwrites, and a switch of the host's own to "ignore" while guards live,
// which cannot be told from the library's.
class KeepSigpipeDisposition {
public:
    KeepSigpipeDisposition()
    {
        Shared& shared = state();
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.guards++ == 0)
            sigaction(SIGPIPE, nullptr, &shared.before);
    }
    ~KeepSigpipeDisposition()
    {
        Shared& shared = state();
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (--shared.guards > 0)
            return;
        struct sigaction now {};
        if (sigaction(SIGPIPE, nullptr, &now) == 0 && ignores(now) && !ignores(shared.before))
            sigaction(SIGPIPE, &shared.before, nullptr);
    }
    KeepSigpipeDisposition(const KeepSigpipeDisposition&) = delete;
    KeepSigpipeDisposition& operator=(const KeepSigpipeDisposition&) = delete;

private:
    struct Shared {
        std::mutex mutex;
        int guards = 0;
        struct sigaction before {};
    };
    // Never destroyed: a link thread may make a client while the process ends.
    static Shared& state()
    {
        static Shared* shared = new Shared;
        return *shared;
    }
    static bool ignores(const struct sigaction& action)
    {
        return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
    }
};

} // namespace ZVF
