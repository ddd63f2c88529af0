#include "StreamFormat.h"

#include <algorithm>

#include "VideoInfo.h"

namespace annexb {

constexpr size_t kScanLimit = 256;
constexpr uint8_t kNalTypeMask = 0x1F;
constexpr uint8_t kLastSliceType = 5;  // types 1 to 5 are picture slices (0 is taken as one too)
constexpr uint8_t kSpsType = 7;

// The next start code at or after `from`: two zero bytes, any further zero
// bytes, then a byte 1. `code` is where its zero run begins, `payload` the
// byte after the 1.
bool find_start_code(const uint8_t* data, size_t from, size_t end, size_t* code, size_t* payload)
{
    for (size_t i = from; i + 2 < end; ++i) {
        if (data[i] != 0 || data[i + 1] != 0)
            continue;
        size_t j = i + 2;
        while (j < end && data[j] == 0)
            ++j;
        if (j < end && data[j] == 1) {
            *code = i;
            *payload = j + 1;
            return true;
        }
        i = j - 1;
    }
    return false;
}

struct AnnexBScan
{
    size_t format_size = 0;
    const uint8_t* sps = nullptr;
    size_t sps_size = 0;
};

// data starts with 00 00 00 01.
AnnexBScan scan_parameter_sets(const uint8_t* data, size_t size)
{
    AnnexBScan scan;
    const size_t end = std::min(size, kScanLimit);
    size_t code = 0;
    size_t payload = 4;
    for (;;) {
        size_t next_code = end;
        size_t next_payload = end;
        const bool more = find_start_code(data, payload, end, &next_code, &next_payload);
        const size_t unit_end = more ? next_code : end;
        if (unit_end > payload) {  // an empty unit (two start codes in a row) has no header
            const uint8_t type = data[payload] & kNalTypeMask;
            if (type <= kLastSliceType) {
                // The start code's real length (3 or 4 bytes, or more zeros) is
                // left out of the format data.
                scan.format_size = code;
                return scan;
            }
            if (type == kSpsType && !scan.sps) {
                scan.sps = data + payload;
                scan.sps_size = unit_end - payload;
            }
        }
        if (!more) {
            // No slice in the scanned range: every unit is format data, but a
            // unit cut off by the scan limit is left out.
            scan.format_size = end == size ? size : code;
            return scan;
        }
        code = next_code;
        payload = next_payload;
    }
}

}  // namespace annexb

void derive_stream_format(const uint8_t* data, size_t size, StreamFormat* format)
{
    if (!format)
        return;
    if (!data)
        size = 0;
    just::avcodec::VideoInfo info;
    info.width = format->width;
    info.height = format->height;
    info.frame_rate = format->frame_rate;

    const bool h264 = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1;
    if (!h264) {
        format->sub_type = 1;
        format->format_type = 2;
        format->format_size = 0;
        format->format_buffer = nullptr;
        info.width = 1280;
        info.height = 720;
        info.frame_rate = 1;
        just::avcodec::video_info_from_jpeg(data, size, &info);
    } else {
        const annexb::AnnexBScan scan = annexb::scan_parameter_sets(data, size);
        format->sub_type = 0;
        format->format_type = 1;
        format->format_size = static_cast<int32_t>(scan.format_size);
        format->format_buffer = data;
        if (scan.sps)
            just::avcodec::video_info_from_sps(scan.sps, scan.sps_size, &info);
    }
    format->width = info.width;
    format->height = info.height;
    format->frame_rate = info.frame_rate;
}
