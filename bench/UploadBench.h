#pragma once

// What the upload benchmarks share: wall-clock timing, medians, timed tool
// runs and files of a given size.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zvf_bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Runs a shell command and returns its wall time; says so when it fails.
inline double timed_system(const std::string& command)
{
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0)
        std::printf("failed: %s\n", command.c_str());
    return seconds_since(t0);
}

// A file of that many bytes of a repeating pattern.
inline void make_file(const std::string& path, uint64_t bytes)
{
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 131) >> 3);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return;
    for (uint64_t left = bytes; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        std::fwrite(block.data(), 1, n, f);
        left -= n;
    }
    std::fclose(f);
}

} // namespace zvf_bench
