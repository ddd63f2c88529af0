// libFuzzer target: stream URLs through kind selection, URL decoding and
// the path and query split, as Zelvo_Create meets them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "ZelvoTunnel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    // Most inputs lack the scheme: try each with and without it.
    for (const std::string& url : {input, "zelvo:///" + input}) {
        const char* kind = ZelvoTunnel::kind_name(url.c_str());
        std::unique_ptr<ZelvoTunnel> source = ZelvoTunnel::create(url.c_str());
        // Only a debug source may fail to be made (no picture list here).
        if (kind == nullptr ? source != nullptr : source == nullptr && std::string(kind) != "debug")
            __builtin_trap();
        if (!source)
            continue;
        const char* path = source->path();
        if (path == nullptr)
            __builtin_trap();
        for (const char* key : {"authkey", "passwd", "region", "dump", "max_frame_size", ""})
            (void)source->query(key, nullptr);
        (void)source->growth_limit();
    }
    return 0;
}
