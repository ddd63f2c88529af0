// Any bytes as a sequence parameter set: the parser must finish, stay in
// bounds and size no list beyond what the syntax allows.
#include <cstddef>
#include <cstdint>

#include "VideoInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    just::avcodec::VideoInfo info{-1, -1, -1};
    just::avcodec::video_info_from_sps(data, size, &info);
    return 0;
}
