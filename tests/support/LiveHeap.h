#pragma once

// The bytes the process's heap holds in use: what a leak leaves behind,
// whatever the allocator keeps of freed memory.

#include <malloc.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers' runtimes have it; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace zvf_test {

inline size_t live_heap_bytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' allocator replaces malloc's, and mallinfo2 knows nothing of it.
    return __sanitizer_get_current_allocated_bytes();
#else
    malloc_trim(0);
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

inline double live_heap_mib()
{
    return static_cast<double>(live_heap_bytes()) / (1024.0 * 1024.0);
}

} // namespace zvf_test
