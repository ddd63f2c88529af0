#include "core/ProcessEnd.h"

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include <openssl/crypto.h>

#include "core/Logging.h"

namespace ZVF::process_end {

namespace {

// How long the live agent's threads and connections get to stop.
constexpr auto kStopWait = std::chrono::seconds(2);
// How long the exit waits for our work: a host callback that one of our
// threads is in may take its time.
constexpr auto kWorkWait = std::chrono::seconds(10);

std::atomic<Clock::rep> g_stop_deadline{Clock::time_point::max().time_since_epoch().count()};
std::atomic<bool> g_begun{false};
std::atomic<bool> g_ran{false};
std::atomic<std::thread::id> g_exiting{};
std::atomic<StopAgent> g_stop_agent{nullptr};
std::atomic<const void*> g_lock_tag{nullptr};
// The process that registered the handler: a forked child inherits the
// registration, not the agent's threads, nor the work of the parent.
std::atomic<pid_t> g_watching{0};
// An agent has been made in this process, or in one it was forked from.
std::atomic<bool> g_agent_made{false};
// This process was forked from one where an agent had been made.
std::atomic<bool> g_forked_child{false};

// In a forked child, the only thread there, before the host's code goes on:
// async-signal-safe steps only, as any lock may have been held at the fork.
void in_child_after_fork()
{
    if (!g_agent_made.load(std::memory_order_relaxed))
        return;
    g_forked_child.store(true, std::memory_order_relaxed);
    logging_in_forked_child();
}

void at_exit()
{
    if (g_watching.load() != getpid())
        return;
    if (g_ran.exchange(true))
        return;
    const auto start = Clock::now();
    // Set before the end is marked: whoever sees it begun finds its bound.
    g_stop_deadline = (start + kStopWait).time_since_epoch().count();
    g_exiting = std::this_thread::get_id();
    g_begun = true;
    close_logging_registry();
    write_logs_through();
    try {
        if (StopAgent stop = g_stop_agent.load())
            stop(start + kStopWait);
    } catch (...) {
        // Nothing may escape an exit handler.
    }
    // Work behind a library's lock may go on only once the handler that
    // holds it returns: never, when the exiting thread runs that handler.
    const void* tag = g_lock_tag.load();
    const bool behind = tag == nullptr || !Occupancy::inside_tagged(tag);
    if (!work().wait(start + kWorkWait) || (behind && !work_behind_lock().wait(start + kWorkWait))) {
        try {
            get_logger()->warn("process end: work of the plug-in still running after {} s",
                               std::chrono::duration_cast<std::chrono::seconds>(kWorkWait).count());
        } catch (...) {
        }
    }
}

// At load, before the host or any library we bring in can initialise
// OpenSSL: its clean-up at exit would otherwise run while our threads, or a
// destroy from a later at-exit handler, still encrypt or speak TLS. Even
// registered before our handler, so that it runs after it, the clean-up
// would meet the MQTT library's threads, ours once the wait below gives up,
// a host thread that makes an agent again, and in a forked child's exit a
// lock of OpenSSL's held at the fork. Off for the whole process, the host's
// use included: the process's end frees the memory all the same.
//
// The fork handler is registered here as well, before any agent can exist:
// a fork while the first agent is made then finds it marked.
__attribute__((constructor)) void at_load()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    pthread_atfork(nullptr, nullptr, in_child_after_fork);
}

} // namespace

bool begun()
{
    return g_begun.load();
}

bool on_exiting_thread()
{
    return g_begun.load() && g_exiting.load() == std::this_thread::get_id();
}

bool may_start()
{
    return !g_begun.load() || g_exiting.load() == std::this_thread::get_id();
}

Occupancy::Hold hold_new(Occupancy& count)
{
    Occupancy::Hold hold(count);
    if (hold && !may_start())
        hold.reset();
    return hold;
}

Occupancy& work()
{
    // Never destroyed.
    static Occupancy* occupancy = new Occupancy;
    return *occupancy;
}

Occupancy& work_behind_lock()
{
    static Occupancy* occupancy = new Occupancy;
    return *occupancy;
}

void set_lock_tag(const void* tag)
{
    g_lock_tag = tag;
}

void watch()
{
    const pid_t self = getpid();
    pid_t watching = g_watching.load();
    while (watching != self) {
        if (g_watching.compare_exchange_weak(watching, self)) {
            std::atexit(at_exit);
            return;
        }
    }
}

bool in_forked_child()
{
    return g_forked_child.load(std::memory_order_relaxed);
}

void agent_made()
{
    g_agent_made.store(true);
}

Clock::time_point stop_deadline()
{
    return Clock::time_point(Clock::duration(g_stop_deadline.load()));
}

bool agent_ever_made()
{
    return g_agent_made.load();
}

void set_stop_agent(StopAgent stop)
{
    g_stop_agent = stop;
}

bool openssl_usable()
{
    return OPENSSL_init_crypto(0, nullptr) == 1;
}

} // namespace ZVF::process_end
