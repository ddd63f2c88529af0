#pragma once

// A host call in progress on this thread, which destroying the agent may
// ask to stop: every job, binding and synchronous request still inside the
// agent then ends at its next step, as the host's cancel would end it. The
// export admission opens one for each call; the steps that block (a
// transfer made on the calling thread, a job's cancel query, a poll)
// ask requested().

#include <atomic>

namespace ZVF {

class CallStop {
public:
    // `owner` names what the call runs in (the agent); `stop` turns true
    // when that owner wants its calls to end.
    CallStop(const void* owner, const std::atomic<bool>& stop);
    ~CallStop();
    CallStop(const CallStop&) = delete;
    CallStop& operator=(const CallStop&) = delete;

    // The innermost host call on this thread has been asked to stop.
    static bool requested();
    // Calls into `owner` open on this thread (host callbacks nest them).
    static int open_here(const void* owner);

private:
    const void* m_owner;
    const std::atomic<bool>& m_stop;
    CallStop* m_outer;
};

} // namespace ZVF
