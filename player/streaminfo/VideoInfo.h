// Picture size and frame rate of a stream, from its sequence parameter set
// or from a JPEG picture's frame header.
#pragma once

#include <cstddef>
#include <cstdint>

namespace just {
namespace avcodec {

struct VideoInfo
{
    int32_t width = 0;
    int32_t height = 0;
    int32_t frame_rate = 0;
};

// data: one SPS NAL unit from its one-byte header on, without start code.
// Writes the picture size (unless it comes out as no picture at all) and,
// when the VUI carries timing, the frame rate; leaves the rest as it was.
void video_info_from_sps(const uint8_t* data, size_t length, VideoInfo* info);

// data: one whole JPEG picture. Writes the size of a baseline frame header;
// any other picture leaves info as it was.
void video_info_from_jpeg(const uint8_t* data, size_t length, VideoInfo* info);

}  // namespace avcodec
}  // namespace just
