#include "VideoInfo.h"

#include <limits>

#include "BitsStream.h"
#include "SpsSyntax.h"

namespace just {
namespace avcodec {

void video_info_from_sps(const uint8_t* data, size_t length, VideoInfo* info)
{
    if (!info)
        return;
    avbase::BitsBuffer buffer(data, data ? length : 0);
    avbase::BitsIStream in(buffer);
    NalUnitHeader header;
    header.serialize(in);
    SeqParameterSetRbsp sps;
    sps.serialize(in);

    // Crop offsets count two pixels each way, whatever the chroma format and
    // field coding. 64-bit, so hostile sizes cannot overflow; a result that
    // is no picture size (nothing left after cropping, or beyond 32 bits)
    // tells nothing and is not reported.
    const int64_t left = sps.frame_cropping_flag ? sps.frame_crop_left_offset : 0;
    const int64_t right = sps.frame_cropping_flag ? sps.frame_crop_right_offset : 0;
    const int64_t top = sps.frame_cropping_flag ? sps.frame_crop_top_offset : 0;
    const int64_t bottom = sps.frame_cropping_flag ? sps.frame_crop_bottom_offset : 0;
    const int64_t width = 16 * (int64_t{sps.pic_width_in_mbs_minus1} + 1) - 2 * (left + right);
    const int64_t height = 16 * (2 - int64_t{sps.frame_mbs_only_flag}) * (int64_t{sps.pic_height_in_map_units_minus1} + 1) -
                           2 * (top + bottom);
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    if (width > 0 && width <= kMax && height > 0 && height <= kMax) {
        info->width = static_cast<int32_t>(width);
        info->height = static_cast<int32_t>(height);
    }

    const VuiParameters& vui = sps.vui_parameters;
    if (sps.vui_parameters_present_flag && vui.timing_info_present_flag && vui.num_units_in_tick != 0)
        info->frame_rate = static_cast<int32_t>((vui.time_scale / vui.num_units_in_tick) / 2);
}

namespace {
uint32_t jpeg_be16(const uint8_t* p)
{
    return uint32_t{p[0]} << 8 | p[1];
}
}  // namespace

void video_info_from_jpeg(const uint8_t* data, size_t length, VideoInfo* info)
{
    if (!info || !data || length < 2 || data[0] != 0xFF || data[1] != 0xD8)
        return;
    constexpr uint8_t kBaselineFrame = 0xC0;
    size_t pos = 2;
    while (length - pos >= 4 && data[pos] == 0xFF) {
        const uint8_t marker = data[pos + 1];
        const uint32_t segment = jpeg_be16(data + pos + 2);
        pos += 4;
        if (marker == kBaselineFrame) {
            // Sample precision, then height and width.
            if (length - pos < 5)
                return;
            info->height = static_cast<int32_t>(jpeg_be16(data + pos + 1));
            info->width = static_cast<int32_t>(jpeg_be16(data + pos + 3));
            return;
        }
        // The length counts its own two bytes; less is a broken segment.
        if (segment < 2 || segment - 2 > length - pos)
            return;
        pos += segment - 2;
    }
}

}  // namespace avcodec
}  // namespace just
