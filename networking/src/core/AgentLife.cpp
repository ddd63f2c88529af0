#include "core/AgentLife.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/Logging.h"
#include "core/ZelvoNetworkAgent.h"

namespace ZVF {

namespace {

// The number of the newest agent; read without the era lock by superseded().
std::atomic<uint64_t> g_newest_generation{0};

// How long an exit (or the plug-in's unload) waits for late work.
constexpr auto kExitWait = std::chrono::seconds(10);

struct LateWork {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    bool waits_at_exit = false;

    // Never destroyed: late work may end while the process exits.
    static LateWork& instance()
    {
        static LateWork* work = new LateWork;
        return *work;
    }
};

void wait_for_late_work_at_exit()
{
    LateWork& work = LateWork::instance();
    std::unique_lock<std::mutex> lock(work.mutex);
    work.done.wait_for(lock, kExitWait, [&] { return work.running == 0; });
}

} // namespace

namespace late_work {

void begin()
{
    LateWork& work = LateWork::instance();
    std::lock_guard<std::mutex> lock(work.mutex);
    ++work.running;
    if (!work.waits_at_exit) {
        // Registered at the first late work, after the libraries that it
        // uses registered their own clean-up at exit: handlers run in the
        // reverse order, so this wait comes before their clean-up.
        work.waits_at_exit = std::atexit(wait_for_late_work_at_exit) == 0;
    }
}

void end()
{
    LateWork& work = LateWork::instance();
    {
        std::lock_guard<std::mutex> lock(work.mutex);
        --work.running;
    }
    work.done.notify_all();
}

} // namespace late_work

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

void AgentLife::enter_call()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_inside;
}

bool AgentLife::enter_callback()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed)
        return false;
    ++m_inside;
    return true;
}

void AgentLife::leave()
{
    ZelvoNetworkAgent* last = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (--m_inside == 0 && m_agent != nullptr) {
            last = m_agent;
            m_agent = nullptr;
        }
    }
    m_left.notify_all();
    if (last != nullptr)
        free_agent(last);
}

int AgentLife::wait_for_others(int own, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_left.wait_until(lock, deadline, [&] { return m_inside <= own; });
    return m_inside > own ? m_inside - own : 0;
}

void AgentLife::close_and_release(ZelvoNetworkAgent* agent)
{
    late_work::begin();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
        if (m_inside > 0) {
            m_agent = agent;
            return;
        }
    }
    free_agent(agent);
}

void AgentLife::free_agent(ZelvoNetworkAgent* agent)
{
    if (agent->joins_this_thread()) {
        try {
            std::thread([agent] {
                delete agent;
                late_work::end();
            }).detach();
            return;
        } catch (const std::system_error& e) {
            // Kept rather than torn down under the thread that runs in it.
            get_logger()->error("zelvo_network_destroy_agent, cannot free the agent, exception={}", e.what());
            late_work::end();
            return;
        }
    }
    delete agent;
    late_work::end();
}

AgentUse::AgentUse(const std::shared_ptr<AgentLife>& life)
{
    if (!life)
        return;
    // Inside a call or a use of the same agent on this thread (a handler
    // around the host callback it makes): that one holds the agent, and
    // this one is counted for nothing. Host callbacks reach here thousands
    // of times a second.
    if (CallStop::open_here(life.get()) > 0) {
        m_admitted = !life->closed();
        return;
    }
    m_admitted = life->enter_callback();
    if (!m_admitted)
        return;
    m_life = life;
    m_stop.emplace(life.get(), life->stop_flag());
}

AgentUse::~AgentUse()
{
    if (!m_life)
        return;
    m_stop.reset();
    m_life->leave();
}

} // namespace ZVF
