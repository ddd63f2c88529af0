#pragma once

// The life of one agent as every thread that works in it sees it: the
// host's calls, admitted by the exported functions, and the host callbacks
// that our own threads make (MQTT handlers, discovery, tracking, HTTP
// requests, the tunnel). While any of them is inside, the agent is not
// freed: a host callback may destroy the agent, and the thread that made
// it goes on in the agent's code once the callback returns.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/CallStop.h"

namespace ZVF {

class ZelvoNetworkAgent;

class AgentLife {
public:
    using Clock = std::chrono::steady_clock;

    // Numbered under era_mutex(): each agent is newer than all before it.
    AgentLife();
    AgentLife(const AgentLife&) = delete;
    AgentLife& operator=(const AgentLife&) = delete;

    // Turns true when destroy wants the calls inside to end at their next step.
    const std::atomic<bool>& stop_flag() const { return m_stop; }
    // A newer agent has been created since this one. What an older agent
    // still does then leaves process-wide state (the configuration file,
    // the trace) to the newer one.
    bool superseded() const;
    // Held while an agent checks superseded() and writes process-wide
    // state, and while a new agent is numbered: no write of an older agent
    // lands once a newer one exists.
    static std::mutex& era_mutex();

    // ---- For the exported functions' admission and destroy ----
    // Counts a host call in; always admitted (destroy turns calls away
    // before this, by the handle).
    void enter_call();
    // Counts a thread of ours in around a host callback; false once the
    // agent's destroy has returned (no host callback of it starts then).
    bool enter_callback();
    // The agent's destroy has returned.
    bool closed() const { return m_closed; }
    // Counts one out; the last to leave an agent whose destroy has
    // returned frees it.
    void leave();
    // Asks the calls inside to stop.
    void request_stop() { m_stop = true; }
    // Waits until at most `own` are inside (those of the calling thread) or
    // the deadline passes; the number of others still inside.
    int wait_for_others(int own, Clock::time_point deadline);
    // Turns further host callbacks away and frees the agent now when no one
    // is inside, else leaves that to the last one to leave. The agent is
    // never freed on a thread that its tear-down joins: a thread of its own
    // frees it then.
    void close_and_release(ZelvoNetworkAgent* agent);

private:
    static void free_agent(ZelvoNetworkAgent* agent);

    std::atomic<bool> m_stop{false};
    const uint64_t m_generation;
    std::mutex m_mutex;
    std::condition_variable m_left;
    int m_inside = 0;
    // Set under m_mutex; read without it by a use nested in another.
    std::atomic<bool> m_closed{false};
    // Freed by the last to leave; null otherwise.
    ZelvoNetworkAgent* m_agent = nullptr;
};

// A thread of ours inside an agent around a host callback: while it is, a
// destroy made from the callback (or from any other thread) does not free
// the agent. Refused once the agent's destroy has returned; a null life
// (an account manager made without an agent) always admits and counts
// nothing.
class AgentUse {
public:
    explicit AgentUse(const std::shared_ptr<AgentLife>& life);
    ~AgentUse();
    AgentUse(const AgentUse&) = delete;
    AgentUse& operator=(const AgentUse&) = delete;

    explicit operator bool() const { return m_admitted; }

private:
    std::shared_ptr<AgentLife> m_life;
    bool m_admitted = true;
    std::optional<CallStop> m_stop;
};

// Work of a destroyed agent that goes on after its destroy returned (a
// release of its MQTT clients, the free of an agent that a call or a
// callback still held). A process that exits, or unloads the plug-in, waits
// a few seconds for it, so that it does not run on while the libraries it
// uses are torn down.
namespace late_work {
void begin();
void end();
} // namespace late_work

} // namespace ZVF
