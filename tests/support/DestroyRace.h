#pragma once

// A host that breaks the rule of never overlapping destroy with another
// call: a call runs on a thread of its own and the agent is destroyed from
// the test's thread once the call is under way.

#include <atomic>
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
    // The call had returned when destroy did: destroy waited for it.
    bool call_ended_first = false;
};

// `under_way` is polled (up to 60 s) before destroy; the call's thread is
// joined before this returns.
inline DestroyRace destroy_during(void* agent, const std::function<int()>& call,
                                  const std::function<bool()>& under_way)
{
    DestroyRace race;
    std::atomic<bool> ended{false};
    std::thread caller([&] {
        race.call_result = call();
        ended = true;
    });
    race.under_way = eventually(under_way, std::chrono::seconds(60));
    const auto start = std::chrono::steady_clock::now();
    race.destroy_result = zelvo_network_destroy_agent(agent);
    race.destroy_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    race.call_ended_first = ended.load();
    caller.join();
    return race;
}

} // namespace zvf_test
