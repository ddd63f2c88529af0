// Any bytes as a JPEG picture: the marker walk must stay in bounds.
#include <cstddef>
#include <cstdint>

#include "VideoInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    just::avcodec::VideoInfo info{-1, -1, -1};
    just::avcodec::video_info_from_jpeg(data, size, &info);
    return 0;
}
