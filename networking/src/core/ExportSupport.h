#pragma once

// Admission and result mapping shared by every exported function.

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/AgentLife.h"
#include "core/CallStop.h"
#include "core/Logging.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

namespace ZVF::exports {

// How an export turns its operation's result into its own.
enum class Pattern {
    Fixed,    // non-zero: logged, replaced by the export's own code
    Passed,   // non-zero: logged, returned unchanged
    Negative, // negative: logged, replaced by -1
    Plain,    // returned unchanged, not logged
    Zero,     // 0 whatever the operation gave
};

inline constexpr int kForeignInt = -1;
inline constexpr bool kForeignBool = false;
// Never destroyed: a host thread may call a text export while the process ends.
inline const std::string& foreign_text()
{
    static const std::string* text = new const std::string;
    return *text;
}

// One call of the host inside the agent, from admission to return. While
// any is inside, the agent is not freed: destroying it stops the calls and
// waits for them, and when they outlast the wait, the last one to leave
// frees the agent.
class Admission {
public:
    // Admitted when the handle is the process's agent; never in a forked
    // child of a process that made one, nor in a process that never made
    // one: no lock of ours is taken there.
    explicit Admission(void* handle);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // The agent, or null for a foreign handle.
    ZelvoNetworkAgent* agent() const { return m_agent; }

private:
    ZelvoNetworkAgent* m_agent = nullptr;
    // Declared first: it outlives the pass, whose end may free the agent.
    std::shared_ptr<AgentLife> m_life;
    std::optional<Occupancy::Pass> m_inside;
    std::optional<CallStop> m_stop;
};

// Returns the process's agent, building it first when there is none. A
// failed construction throws and leaves none. Null at once in a forked child
// of a process where an agent was made: nothing of ours works there.
ZelvoNetworkAgent* create_agent();

// Makes the handle foreign at once, asks the calls and host callbacks still
// inside the agent to stop, waits for those on other threads and tears the
// agent down, all within 15 s; no host callback of the agent starts once it
// returns. The agent is freed then, or by the last call or callback to
// leave. 0 (also for a null handle while there is no agent, which a forked
// child never has), or -1 for a foreign handle.
int destroy_agent(void* handle);

// Runs body(agent) when the handle is the process's agent, else returns the
// foreign-handle result without reading any argument or logging. No
// exception crosses the interface: it is logged with the export's name and
// the foreign-handle result is returned.
template <typename R, typename Body>
R admit(void* handle, const char* export_name, const R& foreign, Body&& body)
{
    Admission call(handle);
    if (call.agent() == nullptr)
        return foreign;
    try {
        return body(*call.agent());
    } catch (const std::exception& e) {
        get_logger()->error("{} exception={}", export_name, exception_text(e));
    } catch (...) {
        get_logger()->error("{} exception={}", export_name, "unknown");
    }
    return foreign;
}

// Maps an operation's result by the export's pattern; a mapped failure is
// logged at error level as log_text formatted with (export name, result).
inline int map_result(Pattern pattern, int result, const char* export_name, const char* log_text = "",
                      int fixed_code = kForeignInt)
{
    switch (pattern) {
    case Pattern::Fixed:
        if (result == 0)
            return 0;
        get_logger()->error(fmt::runtime(log_text), export_name, result);
        return fixed_code;
    case Pattern::Passed:
        if (result != 0)
            get_logger()->error(fmt::runtime(log_text), export_name, result);
        return result;
    case Pattern::Negative:
        if (result >= 0)
            return result;
        get_logger()->error(fmt::runtime(log_text), export_name, result);
        return -1;
    case Pattern::Plain:
        return result;
    case Pattern::Zero:
        return 0;
    }
    return result;
}

// admit() and map_result() in one: body(agent) gives the operation's int
// result, which is mapped under the export's own name.
template <typename Body>
int mapped(void* handle, const char* export_name, Pattern pattern, Body&& body, const char* log_text = "",
           int fixed_code = kForeignInt)
{
    return admit(handle, export_name, kForeignInt, [&](ZelvoNetworkAgent& agent) {
        return map_result(pattern, body(agent), export_name, log_text, fixed_code);
    });
}

} // namespace ZVF::exports
