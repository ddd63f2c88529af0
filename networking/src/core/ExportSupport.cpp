#include "core/ExportSupport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ZVF::exports {

namespace {

// A host may break the rule that destroy overlaps no other call; its calls
// then get this long to end after being asked to stop.
constexpr auto kDestroyWait = std::chrono::seconds(15);

} // namespace

// The calls of one agent, from its creation until it is freed.
struct AgentCalls {
    int inside = 0;
    // Its handle is gone: the last call to leave frees the agent.
    bool destroyed = false;
    // Asks the calls inside to stop at their next step.
    std::atomic<bool> stop{false};
};

namespace {

// Admission, creation and destruction take turns here, so that a call is
// either refused or counted before destroy looks at the count. Held only
// for those steps, never while an operation or a host callback runs.
struct Agents {
    std::mutex mutex;
    std::condition_variable left;
    std::map<const ZelvoNetworkAgent*, std::unique_ptr<AgentCalls>> calls;

    // Never destroyed: a call may leave while the process exits.
    static Agents& instance()
    {
        static Agents* agents = new Agents;
        return *agents;
    }
};

// The tracking thread's host callback may destroy the agent, whose
// tear-down joins that thread: it is freed on a thread of its own then.
void free_agent(ZelvoNetworkAgent* agent)
{
    if (!agent->joins_this_thread()) {
        delete agent;
        return;
    }
    try {
        std::thread([agent] { delete agent; }).detach();
    } catch (const std::system_error& e) {
        // Kept rather than torn down under the thread that runs in it.
        get_logger()->error("zelvo_network_destroy_agent, cannot free the agent, exception={}", e.what());
    }
}

} // namespace

Admission::Admission(void* handle)
{
    Agents& agents = Agents::instance();
    std::lock_guard<std::mutex> lock(agents.mutex);
    ZelvoNetworkAgent* agent = g_zelvo_network_agent;
    if (agent == nullptr || handle != static_cast<void*>(agent))
        return;
    const auto entry = agents.calls.find(agent);
    if (entry == agents.calls.end())
        return;
    m_agent = agent;
    m_calls = entry->second.get();
    ++m_calls->inside;
    m_stop.emplace(agent, m_calls->stop);
}

Admission::~Admission()
{
    if (m_agent == nullptr)
        return;
    m_stop.reset();
    Agents& agents = Agents::instance();
    std::unique_lock<std::mutex> lock(agents.mutex);
    if (--m_calls->inside == 0 && m_calls->destroyed) {
        agents.calls.erase(m_agent);
        lock.unlock();
        free_agent(m_agent);
        return;
    }
    lock.unlock();
    agents.left.notify_all();
}

ZelvoNetworkAgent* create_agent(bool& built)
{
    built = false;
    Agents& agents = Agents::instance();
    std::lock_guard<std::mutex> lock(agents.mutex);
    if (g_zelvo_network_agent != nullptr)
        return g_zelvo_network_agent;
    auto calls = std::make_unique<AgentCalls>();
    auto agent = std::make_unique<ZelvoNetworkAgent>();
    agents.calls.emplace(agent.get(), std::move(calls));
    g_zelvo_network_agent = agent.release();
    built = true;
    return g_zelvo_network_agent;
}

int destroy_agent(void* handle)
{
    Agents& agents = Agents::instance();
    std::unique_lock<std::mutex> lock(agents.mutex);
    ZelvoNetworkAgent* agent = g_zelvo_network_agent;
    if (agent == nullptr || handle != static_cast<void*>(agent))
        return kForeignInt;
    const auto entry = agents.calls.find(agent);
    if (entry == agents.calls.end())
        return kForeignInt;
    g_zelvo_network_agent = nullptr;
    AgentCalls& calls = *entry->second;
    calls.stop = true;
    // A destroy from a host callback of a call on this thread cannot wait
    // for that call.
    const int own = CallStop::open_here(agent);
    if (!agents.left.wait_for(lock, kDestroyWait, [&] { return calls.inside <= own; })) {
        calls.destroyed = true;
        const int running = calls.inside - own;
        lock.unlock();
        get_logger()->warn("zelvo_network_destroy_agent, calls still running after {} s: {}, the last to end "
                           "frees the agent",
                           std::chrono::duration_cast<std::chrono::seconds>(kDestroyWait).count(), running);
        return 0;
    }
    if (calls.inside > 0) {
        calls.destroyed = true;
        return 0;
    }
    agents.calls.erase(agent);
    lock.unlock();
    free_agent(agent);
    return 0;
}

} // namespace ZVF::exports
