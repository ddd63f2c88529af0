#include "core/AgentLife.h"

#include "core/ProcessEnd.h"

namespace ZVF {

namespace {
// The number of the newest agent; read without the era lock by superseded().
std::atomic<uint64_t> g_newest_generation{0};
} // namespace

AgentLife::AgentLife() : m_generation(++g_newest_generation) {}

bool AgentLife::superseded() const
{
    return g_newest_generation.load() != m_generation;
}

std::mutex& AgentLife::era_mutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

void AgentLife::close_and_release(std::function<void()> release)
{
    m_inside.close_then(std::move(release));
}

AgentUse::AgentUse(const std::shared_ptr<AgentLife>& life)
{
    // The process's end waits a while for the host callbacks of our threads
    // that already run, and lets no new one start: the host tears itself
    // down meanwhile.
    // Counted first, then the flag looked at: the exit sets the flag before
    // it waits, so either it waits for this use or the use turns back.
    m_work.emplace(process_end::work());
    if (process_end::begun()) {
        m_work.reset();
        return;
    }
    if (!life) {
        m_admitted = true;
        return;
    }
    // Inside a call or a use of the same agent on this thread (a handler
    // around the host callback it makes): that one holds the agent, and the
    // agent counts threads, not nestings.
    if (life->inside().here() > 0) {
        m_admitted = !life->closed();
        if (!m_admitted)
            m_work.reset();
        return;
    }
    m_inside.emplace(life->inside());
    if (!*m_inside) {
        m_inside.reset();
        m_work.reset();
        return;
    }
    m_life = life;
    m_admitted = true;
    m_stop.emplace(life.get(), life->stop_flag());
}

AgentUse::~AgentUse()
{
    m_stop.reset();
    m_inside.reset();
    m_work.reset();
}

} // namespace ZVF
