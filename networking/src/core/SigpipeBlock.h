#pragma once

// A write to a peer that has gone raises SIGPIPE, which would end the host:
// a TLS library writes with plain write(), and libcurl, told not to touch
// signals, does not ignore it either. While a guard lives the signal is
// blocked on this thread, and one that a write raised meanwhile is taken off
// again before the mask is restored. A SIGPIPE that was pending before is
// left as it was.

#include <cerrno>
#include <csignal>
#include <ctime>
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

} // namespace ZVF
