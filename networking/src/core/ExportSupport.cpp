#include "core/ExportSupport.h"

#include <chrono>
#include <locale>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <boost/filesystem/path.hpp>
#include <boost/nowide/utf8_codecvt.hpp>

#include "core/ProcessEnd.h"
#include "StartThread.h"

namespace ZVF::exports {

namespace {

// A host may break the rule that destroy overlaps no other call, and a host
// callback may take its time: destroy asks everything inside the agent to
// stop and ends within this, whatever they do.
constexpr auto kDestroyWait = std::chrono::seconds(15);

// Admission, creation and destruction take turns here, so that a call is
// either refused or counted before destroy looks at the count. Held only
// for those steps, never while an operation or a host callback runs.
//
// A process that never made an agent never takes it: a call there returns
// at once, before the lock, and the first create marks the process before
// it locks. So a fork copies it held only from a process that made an
// agent, whose child takes no lock of ours; a child of one that never made
// any finds it free. No fork handler of ours takes it around the fork:
// the host's fork would then wait for a create under way.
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
    if (process_end::in_forked_child() || !process_end::agent_ever_made())
        return;
    Agents& agents = Agents::instance();
    std::lock_guard<std::mutex> lock(agents.mutex);
    ZelvoNetworkAgent* agent = g_zelvo_network_agent;
    if (agent == nullptr || handle != static_cast<void*>(agent) || !agents.life)
        return;
    m_inside.emplace(agents.life->inside());
    if (!*m_inside) {
        m_inside.reset();
        return;
    }
    m_agent = agent;
    m_life = agents.life;
    m_stop.emplace(m_life.get(), m_life->stop_flag());
}

Admission::~Admission()
{
    m_stop.reset();
    m_inside.reset();
}

namespace {

// Frees an agent that no call or host callback is inside any more, on the
// thread that left it last. Never on a thread that the agent's tear-down
// joins (tracking, discovery, the tunnel worker): a thread of its own frees
// it then, counted as work that the process's end waits for.
void free_agent(ZelvoNetworkAgent* agent)
{
    if (agent->joins_this_thread()) {
        try {
            // Once the process ends, no thread begins (but on its exiting
            // thread): the agent is kept.
            Occupancy::Hold work = process_end::hold_new(process_end::work());
            if (work) {
                zvf_threads::start([agent, work = std::move(work)] { delete agent; }).detach();
                return;
            }
        } catch (const std::system_error& e) {
            // Kept rather than torn down under the thread that runs in it.
            get_logger()->error("zelvo_network_destroy_agent, cannot free the agent, exception={}", e.what());
        }
        // A kept agent is never freed, so its handle of this thread is
        // never joined nor detached again (the tunnel's, too, goes only
        // with the agent): the thread ends on its own rather than waiting
        // unjoined, as a zombie, for the process.
        pthread_detach(pthread_self());
        return;
    }
    delete agent;
}

// At the process's end, before the host's own at-exit handlers: the live
// agent's threads and connections stop, with no host callback, as a call
// of its own. It stays the process's agent, so that a destroy from a later
// at-exit handler still tears it down, saves and frees it.
void stop_agent_at_exit(std::chrono::steady_clock::time_point deadline)
{
    void* handle = nullptr;
    {
        Agents& agents = Agents::instance();
        std::lock_guard<std::mutex> lock(agents.mutex);
        handle = g_zelvo_network_agent;
    }
    Admission call(handle);
    if (call.agent() == nullptr)
        return;
    call.agent()->stop_for_exit(deadline);
}

// The process-wide conversion of file-system paths to UTF-8, made by every
// create that builds an agent, under the agents' lock. Never once the
// process's end has begun: the end destroys the file-system library's
// locale with the library's other statics, and its handler takes that lock
// first, so that a switch either came before or sees the end.
void use_utf8_paths()
{
    if (process_end::begun())
        return;
    try {
        std::locale utf8(std::locale(), new boost::nowide::utf8_codecvt<wchar_t>());
        boost::filesystem::path::imbue(utf8);
    } catch (const std::runtime_error&) {
    }
}

} // namespace

ZelvoNetworkAgent* create_agent()
{
    // A forked child of a process with an agent may have inherited any lock
    // held: it makes none. Marked before an agent may be published (even
    // one whose construction fails may have started threads): a child
    // forked from then on finds none.
    if (process_end::in_forked_child())
        return nullptr;
    process_end::agent_made();
    Agents& agents = Agents::instance();
    {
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
        use_utf8_paths();
    }
    // After the first agent brought in what it uses (the stream source, the
    // path encoding, the loggers; getting one makes the logging library's
    // registry at the latest): the process's end meets our handler before
    // their clean-up.
    get_logger();
    process_end::set_stop_agent(stop_agent_at_exit);
    process_end::watch();
    return g_zelvo_network_agent;
}

int destroy_agent(void* handle)
{
    if (process_end::in_forked_child() || !process_end::agent_ever_made())
        return handle == nullptr ? 0 : kForeignInt;
    // A process that ends meanwhile waits for this destroy (up to its bound).
    Occupancy::Pass work(process_end::work());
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
    // Calls and host callbacks of this very thread (a destroy from inside
    // one) are not waited for: they cannot end before destroy returns.
    if (!life->inside().wait(deadline)) {
        get_logger()->warn("zelvo_network_destroy_agent, calls still running after {} s: {}, the last to end "
                           "frees the agent",
                           std::chrono::duration_cast<std::chrono::seconds>(kDestroyWait).count(),
                           life->inside().inside() - life->inside().here());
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
    life->close_and_release([agent] { free_agent(agent); });
    return 0;
}

} // namespace ZVF::exports
