#include "core/ExportSupport.h"

#include <chrono>
#include <memory>
#include <mutex>

namespace ZVF::exports {

namespace {

// A host may break the rule that destroy overlaps no other call, and a host
// callback may take its time: destroy asks everything inside the agent to
// stop and ends within this, whatever they do.
constexpr auto kDestroyWait = std::chrono::seconds(15);

// Admission, creation and destruction take turns here, so that a call is
// either refused or counted before destroy looks at the count. Held only
// for those steps, never while an operation or a host callback runs.
struct Agents {
    std::mutex mutex;
    // The life of the process's agent, while it has one.
    std::shared_ptr<AgentLife> life;

    // Never destroyed: a call may leave while the process exits.
    static Agents& instance()
    {
        static Agents* agents = new Agents;
        return *agents;
    }
};

} // namespace

Admission::Admission(void* handle)
{
    Agents& agents = Agents::instance();
    std::lock_guard<std::mutex> lock(agents.mutex);
    ZelvoNetworkAgent* agent = g_zelvo_network_agent;
    if (agent == nullptr || handle != static_cast<void*>(agent) || !agents.life)
        return;
    m_agent = agent;
    m_life = agents.life;
    m_life->enter_call();
    m_stop.emplace(m_life.get(), m_life->stop_flag());
}

Admission::~Admission()
{
    if (m_agent == nullptr)
        return;
    m_stop.reset();
    m_life->leave();
}

ZelvoNetworkAgent* create_agent(bool& built)
{
    built = false;
    Agents& agents = Agents::instance();
    std::lock_guard<std::mutex> lock(agents.mutex);
    if (g_zelvo_network_agent != nullptr)
        return g_zelvo_network_agent;
    std::shared_ptr<AgentLife> life;
    {
        std::lock_guard<std::mutex> era(AgentLife::era_mutex());
        life = std::make_shared<AgentLife>();
    }
    auto agent = std::make_unique<ZelvoNetworkAgent>(life);
    agents.life = std::move(life);
    g_zelvo_network_agent = agent.release();
    built = true;
    return g_zelvo_network_agent;
}

int destroy_agent(void* handle)
{
    ZelvoNetworkAgent* agent = nullptr;
    std::shared_ptr<AgentLife> life;
    {
        Agents& agents = Agents::instance();
        std::lock_guard<std::mutex> lock(agents.mutex);
        agent = g_zelvo_network_agent;
        if (agent == nullptr && handle == nullptr)
            return 0;
        if (agent == nullptr || handle != static_cast<void*>(agent) || !agents.life)
            return kForeignInt;
        g_zelvo_network_agent = nullptr;
        life = std::move(agents.life);
    }
    const auto deadline = std::chrono::steady_clock::now() + kDestroyWait;
    life->request_stop();
    // A destroy from inside a call or a host callback on this thread cannot
    // wait for that one.
    const int own = CallStop::open_here(life.get());
    const int running = life->wait_for_others(own, deadline);
    if (running > 0) {
        get_logger()->warn("zelvo_network_destroy_agent, calls still running after {} s: {}, the last to end "
                           "frees the agent",
                           std::chrono::duration_cast<std::chrono::seconds>(kDestroyWait).count(), running);
    }
    // Torn down now, whether or not calls are still inside: what they use
    // stays until the agent is freed, and nothing of the agent runs on
    // once destroy has returned but those calls and the threads that this
    // thread cannot join.
    try {
        agent->shutdown(deadline);
    } catch (const std::exception& e) {
        get_logger()->error("zelvo_network_destroy_agent, exception={}", exception_text(e));
    } catch (...) {
        get_logger()->error("zelvo_network_destroy_agent, exception=unknown");
    }
    life->close_and_release(agent);
    return 0;
}

} // namespace ZVF::exports
