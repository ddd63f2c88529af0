#pragma once

// A host that breaks the rule of never overlapping destroy with another
// call: a call runs on a thread of its own and the agent is destroyed from
// the test's thread once the call is under way.

#include <chrono>
#include <functional>
#include <thread>

#include "Eventually.h"
#include "zelvo_networking.h"

namespace zvf_test {

struct DestroyRace {
    bool under_way = false; // the call got where the test wanted it
    int call_result = 0;
    int destroy_result = 0;
    double destroy_seconds = 0;
    // The call had returned when destroy did: destroy waited for it. The
    // call's thread notes its return a moment after the plug-in let it go,
    // which a loaded machine may delay: half a second is allowed for that.
    bool call_ended_first = false;
};

// `under_way` is polled (up to 60 s) before destroy; the call's thread is
// joined before this returns.
inline DestroyRace destroy_during(void* agent, const std::function<int()>& call,
                                  const std::function<bool()>& under_way)
{
    using Clock = std::chrono::steady_clock;
    DestroyRace race;
    Clock::time_point ended;
    std::thread caller([&] {
        race.call_result = call();
        ended = Clock::now();
    });
    race.under_way = eventually(under_way, std::chrono::seconds(60));
    const auto start = Clock::now();
    race.destroy_result = zelvo_network_destroy_agent(agent);
    const auto destroyed = Clock::now();
    race.destroy_seconds = std::chrono::duration<double>(destroyed - start).count();
    caller.join();
    race.call_ended_first = ended <= destroyed + std::chrono::milliseconds(500);
    return race;
}

} // namespace zvf_test
