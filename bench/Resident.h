#pragma once

// Resident memory, for the benchmarks that bound what a frozen peer makes us hold.

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace zvf_bench {

// The process's resident set in KiB, or -1 when it cannot be read.
inline long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// What sending 200 messages of 1 MiB to a frozen peer with `send` (given
// each message; true when it was taken) does to the resident memory: its
// growth in MiB, and the growth once the allocator has given back what was
// freed meanwhile, which is what stays held. `freeze` and `thaw` stop and
// start the peer.
struct FrozenPeerMemory {
    int taken = 0;
    double grew_mib = 0;
    double held_mib = 0;
};

template <typename Freeze, typename Send, typename Thaw>
FrozenPeerMemory frozen_peer_memory(Freeze&& freeze, Send&& send, Thaw&& thaw)
{
    const std::string big = "{\"pad\":\"" + std::string(size_t(1) << 20, 'x') + "\"}";
    FrozenPeerMemory result;
    const long before = resident_kib();
    freeze();
    for (int i = 0; i < 200; ++i)
        result.taken += send(big) ? 1 : 0;
    std::this_thread::sleep_for(std::chrono::seconds(1)); // the link's thread hands over what it took
    const long after = resident_kib();
    malloc_trim(0);
    const long held = resident_kib();
    thaw();
    result.grew_mib = static_cast<double>(after - before) / 1024.0;
    result.held_mib = static_cast<double>(held - before) / 1024.0;
    return result;
}

} // namespace zvf_bench
