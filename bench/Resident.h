#pragma once

// Resident memory, for the benchmarks that bound what a frozen peer makes us hold.

#include <cstdlib>
#include <fstream>
#include <string>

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

} // namespace zvf_bench
