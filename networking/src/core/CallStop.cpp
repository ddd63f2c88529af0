#include "core/CallStop.h"

namespace ZVF {

namespace {
// The innermost call on this thread; each one links to the call it runs in.
thread_local CallStop* t_innermost = nullptr;
} // namespace

CallStop::CallStop(const void* owner, const std::atomic<bool>& stop)
    : m_owner(owner), m_stop(stop), m_outer(t_innermost)
{
    t_innermost = this;
}

CallStop::~CallStop()
{
    t_innermost = m_outer;
}

bool CallStop::requested()
{
    return t_innermost != nullptr && t_innermost->m_stop.load();
}

int CallStop::open_here(const void* owner)
{
    int open = 0;
    for (const CallStop* call = t_innermost; call != nullptr; call = call->m_outer)
        open += call->m_owner == owner ? 1 : 0;
    return open;
}

} // namespace ZVF
