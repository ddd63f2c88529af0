// What a first sample tells of its stream.
//
// This is where the H.264 parameter-set and JPEG header parsers plug in.
// Until they do, the codec is told by the start code alone: picture size,
// frame rate and the H.264 parameter sets are not derived, and a JPEG
// stream reports the defaults a JPEG without a readable header gets.

#include <cstring>

#include "ZelvoTunnel.h"

void ZelvoTunnel::describe_first_sample(const __Zelvo_Sample& first, __Zelvo_StreamInfo* info)
{
    static const unsigned char kStartCode[4] = {0, 0, 0, 1};
    const bool h264 = first.buffer != nullptr && first.size >= 4 && std::memcmp(first.buffer, kStartCode, 4) == 0;
    if (!h264) {
        info->sub_type = 1;
        info->width = 1280;
        info->height = 720;
        info->frame_rate = 1;
        info->format_type = 2;
        info->format_size = 0;
        info->format_buffer = nullptr;
        return;
    }
    info->sub_type = 0;
    info->format_type = 1;
    info->format_size = 0;
    info->format_buffer = nullptr;
}
