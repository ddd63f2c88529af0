// The stream format that a source reports, derived from its first sample
// alone: an H.264 key frame in Annex-B form, or a JPEG picture.
#pragma once

#include <cstddef>
#include <cstdint>

// The fields of the stream information record that the first sample decides.
// Fields the sample cannot tell keep the values they came in with.
struct StreamFormat
{
    int32_t sub_type = 0;     // 0 H.264, 1 Motion JPEG
    int32_t width = 0;
    int32_t height = 0;
    int32_t frame_rate = 0;
    int32_t format_type = 0;  // 1 Annex-B parameter sets, 2 JPEG (no format data)
    int32_t format_size = 0;
    const uint8_t* format_buffer = nullptr;
};

// Only a sample that starts with a four-byte start code is H.264; anything
// else is reported as Motion JPEG, 1280x720 at 1 frame per second unless its
// baseline frame header says otherwise. For H.264 the first 256 bytes are
// scanned: the format data is every unit in front of the first picture slice
// (start codes included) and the first sequence parameter set among them
// gives the picture size and frame rate.
void derive_stream_format(const uint8_t* data, size_t size, StreamFormat* format);
