#include "core/Occupancy.h"

#include <utility>

namespace ZVF {

namespace {
// The innermost pass of the calling thread; the others follow through m_outer.
thread_local Occupancy::Pass* t_innermost_pass = nullptr;
} // namespace

Occupancy::Pass::Pass(Occupancy& occupancy)
{
    if (!occupancy.enter())
        return;
    m_occupancy = &occupancy;
    m_outer = t_innermost_pass;
    t_innermost_pass = this;
}

Occupancy::Pass::~Pass()
{
    if (m_occupancy == nullptr)
        return;
    // Passes nearly always end in the reverse order of their start.
    Pass** link = &t_innermost_pass;
    while (*link != nullptr && *link != this)
        link = &(*link)->m_outer;
    if (*link != nullptr)
        *link = m_outer;
    m_occupancy->leave();
}

Occupancy::Hold::Hold(Occupancy& occupancy)
{
    if (occupancy.enter())
        m_occupancy = &occupancy;
}

Occupancy::Hold& Occupancy::Hold::operator=(Hold&& other) noexcept
{
    if (this != &other) {
        reset();
        m_occupancy = other.m_occupancy;
        other.m_occupancy = nullptr;
    }
    return *this;
}

void Occupancy::Hold::reset()
{
    if (Occupancy* occupancy = std::exchange(m_occupancy, nullptr))
        occupancy->leave();
}

bool Occupancy::enter()
{
    // Counted first, then the flag looked at: a closer sets the flag before
    // it reads the count, so either it waits for this passage or the
    // passage sees the flag and turns back.
    if (m_state.fetch_add(1) & kClosed) {
        leave();
        return false;
    }
    return true;
}

void Occupancy::leave()
{
    uint32_t state = m_state.load();
    while (!(state & (kClosed | kWatched))) {
        if (m_state.compare_exchange_weak(state, state - 1))
            return;
    }
    std::function<void()> last;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (((m_state.fetch_sub(1) - 1) & kCount) == 0)
            last = std::move(m_last);
        m_left.notify_all();
    }
    if (last)
        last();
}

void Occupancy::close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.fetch_or(kClosed);
}

bool Occupancy::wait(Clock::time_point deadline)
{
    const uint32_t own = here();
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_waiters++ == 0)
        m_state.fetch_or(kWatched);
    const bool empty = m_left.wait_until(lock, deadline, [&] { return inside() <= own; });
    if (--m_waiters == 0)
        m_state.fetch_and(~kWatched);
    return empty;
}

void Occupancy::close_then(std::function<void()> last)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.fetch_or(kClosed);
        if (inside() > 0) {
            m_last = std::move(last);
            return;
        }
    }
    last();
}

uint32_t Occupancy::here() const
{
    uint32_t own = 0;
    for (const Pass* pass = t_innermost_pass; pass != nullptr; pass = pass->m_outer)
        own += pass->m_occupancy == this ? 1 : 0;
    return own;
}

bool Occupancy::inside_tagged(const void* tag)
{
    for (const Pass* pass = t_innermost_pass; pass != nullptr; pass = pass->m_outer) {
        if (pass->m_occupancy->m_tag == tag)
            return true;
    }
    return false;
}

} // namespace ZVF
