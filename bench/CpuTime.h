#pragma once

// CPU time for the benchmarks that compare us with another program.

#include <sys/resource.h>

namespace zvf_bench {

// User and system time of a resource record, in seconds.
inline double cpu_seconds(const rusage& u)
{
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time this process has used so far, in seconds.
inline double process_cpu()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return cpu_seconds(u);
}

} // namespace zvf_bench
