#pragma once

// The life of one agent as every thread that works in it sees it: the
// host's calls, admitted by the exported functions, and the host callbacks
// that our own threads make (MQTT handlers, discovery, tracking, HTTP
// requests, the tunnel). While any of them is inside, the agent is not
// freed: a host callback may destroy the agent, and the thread that made
// it goes on in the agent's code once the callback returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/CallStop.h"
#include "core/Occupancy.h"

namespace ZVF {

class AgentLife {
public:
    using Clock = std::chrono::steady_clock;

    // Numbered under era_mutex(): each agent is newer than all before it.
    AgentLife();
    AgentLife(const AgentLife&) = delete;
    AgentLife& operator=(const AgentLife&) = delete;

    // Turns true when destroy (or the process's end) wants the calls inside
    // to end at their next step.
    const std::atomic<bool>& stop_flag() const { return m_stop; }
    void request_stop() { m_stop = true; }
    // The agent's number, never given to another agent of the process: a
    // key for its leftover work that a later agent cannot share.
    uint64_t generation() const { return m_generation; }
    // A newer agent has been created since this one. What an older agent
    // still does then leaves process-wide state (the configuration file,
    // the trace, the tracking folder) to the newer one.
    bool superseded() const;
    // Held while an agent checks superseded() and writes process-wide
    // state, and while a new agent is numbered: no write of an older agent
    // lands once a newer one exists.
    static std::mutex& era_mutex();

    // The host's calls and our threads' host callbacks inside the agent.
    Occupancy& inside() { return m_inside; }
    // The agent's destroy has returned: no host callback of it starts.
    bool closed() const { return m_inside.closed(); }
    // Turns further calls and host callbacks away, and runs `release` (the
    // agent's free) once no one is inside: now, or when the last one leaves.
    void close_and_release(std::function<void()> release);

private:
    std::atomic<bool> m_stop{false};
    const uint64_t m_generation;
    Occupancy m_inside;
};

// A thread of ours inside an agent around a host callback: while it is, a
// destroy made from the callback (or from any other thread) does not free
// the agent. Refused once the agent's destroy has returned or the process
// has begun to end; a null life (an account manager made without an agent)
// admits unless the process ends, and counts nothing in an agent.
class AgentUse {
public:
    explicit AgentUse(const std::shared_ptr<AgentLife>& life);
    ~AgentUse();
    AgentUse(const AgentUse&) = delete;
    AgentUse& operator=(const AgentUse&) = delete;

    explicit operator bool() const { return m_admitted; }

private:
    // Declared first: it outlives the passes, whose last may free the agent.
    std::shared_ptr<AgentLife> m_life;
    bool m_admitted = false;
    std::optional<Occupancy::Pass> m_work;
    std::optional<Occupancy::Pass> m_inside;
    std::optional<CallStop> m_stop;
};

} // namespace ZVF
