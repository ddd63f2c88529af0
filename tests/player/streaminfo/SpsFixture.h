// Sequence parameter sets for the tests, written element by element the way
// an encoder writes them (ITU-T H.264 7.3.2.1.1 and E.1), independently of
// the parser's records.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "BitsStream.h"
#include "SpsSyntax.h"

namespace sps_fixture {

struct Hrd
{
    uint32_t cpb_cnt_minus1 = 0;
};

struct Sps
{
    uint8_t profile_idc = 77;
    uint8_t level_idc = 31;
    uint32_t chroma_format_idc = 1;
    // Per list: the delta_scale values to code (none: list not present).
    std::vector<std::optional<std::vector<int32_t>>> scaling_lists;
    uint32_t pic_order_cnt_type = 0;
    std::vector<int32_t> offset_for_ref_frame;  // pic_order_cnt_type 1
    uint32_t cycle_count_override = UINT32_MAX;  // codes another count than the list's size
    uint32_t width_mbs_minus1 = 0;
    uint32_t height_map_units_minus1 = 0;
    bool frame_mbs_only = true;
    std::optional<std::vector<uint32_t>> crop;  // left, right, top, bottom
    bool vui = false;
    bool extended_sar = false;
    std::optional<std::pair<uint32_t, uint32_t>> timing;  // num_units_in_tick, time_scale
    std::optional<Hrd> nal_hrd;
    std::optional<Hrd> vcl_hrd;
    bool bitstream_restriction = false;
};

inline bool standard_has_chroma_fields(uint8_t profile)
{
    for (const uint8_t p : {100, 110, 122, 144, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135})
        if (p == profile)
            return true;
    return false;
}

inline void write_hrd(just::avbase::BitsOStream& o, const Hrd& hrd)
{
    o.write_ue(hrd.cpb_cnt_minus1);
    o.write_bits(4, 2);  // bit_rate_scale
    o.write_bits(4, 3);  // cpb_size_scale
    for (uint32_t i = 0; i <= hrd.cpb_cnt_minus1 && i < 64; ++i) {
        o.write_ue(1000 + i);  // bit_rate_value_minus1
        o.write_ue(2000 + i);  // cpb_size_value_minus1
        o.write_bits(1, i & 1);
    }
    o.write_bits(5, 23);
    o.write_bits(5, 23);
    o.write_bits(5, 23);
    o.write_bits(5, 24);
}

// The NAL unit (header byte 0x67 first), emulation prevention included.
inline std::vector<uint8_t> write_sps(const Sps& s)
{
    std::vector<uint8_t> out;
    just::avbase::BitsBuffer buffer(out);
    just::avbase::BitsOStream o(buffer);
    o.write_bits(8, 0x67);
    o.write_bits(8, s.profile_idc);
    o.write_bits(8, 0);  // constraint flags and reserved bits
    o.write_bits(8, s.level_idc);
    o.write_ue(0);  // seq_parameter_set_id
    if (standard_has_chroma_fields(s.profile_idc)) {
        o.write_ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3)
            o.write_bits(1, 0);  // separate_colour_plane_flag
        o.write_ue(0);           // bit_depth_luma_minus8
        o.write_ue(0);           // bit_depth_chroma_minus8
        o.write_bits(1, 0);      // qpprime_y_zero_transform_bypass_flag
        o.write_bits(1, s.scaling_lists.empty() ? 0 : 1);
        if (!s.scaling_lists.empty()) {
            const size_t lists = s.chroma_format_idc == 3 ? 12 : 8;
            for (size_t i = 0; i < lists; ++i) {
                const bool present = i < s.scaling_lists.size() && s.scaling_lists[i].has_value();
                o.write_bits(1, present);
                if (present)
                    for (const int32_t delta : *s.scaling_lists[i])
                        o.write_se(delta);
            }
        }
    }
    o.write_ue(0);  // log2_max_frame_num_minus4
    o.write_ue(s.pic_order_cnt_type);
    if (s.pic_order_cnt_type == 0) {
        o.write_ue(2);
    } else if (s.pic_order_cnt_type == 1) {
        o.write_bits(1, 0);
        o.write_se(-3);
        o.write_se(5);
        o.write_ue(s.cycle_count_override != UINT32_MAX ? s.cycle_count_override
                                                        : static_cast<uint32_t>(s.offset_for_ref_frame.size()));
        for (const int32_t offset : s.offset_for_ref_frame)
            o.write_se(offset);
    }
    o.write_ue(4);       // max_num_ref_frames
    o.write_bits(1, 0);  // gaps_in_frame_num_value_allowed_flag
    o.write_ue(s.width_mbs_minus1);
    o.write_ue(s.height_map_units_minus1);
    o.write_bits(1, s.frame_mbs_only);
    if (!s.frame_mbs_only)
        o.write_bits(1, 1);  // mb_adaptive_frame_field_flag
    o.write_bits(1, 1);      // direct_8x8_inference_flag
    o.write_bits(1, s.crop.has_value());
    if (s.crop)
        for (const uint32_t c : *s.crop)
            o.write_ue(c);
    o.write_bits(1, s.vui);
    if (s.vui) {
        o.write_bits(1, s.extended_sar);
        if (s.extended_sar) {
            o.write_bits(8, 255);
            o.write_bits(16, 4);
            o.write_bits(16, 3);
        }
        o.write_bits(1, 0);  // overscan_info_present_flag
        o.write_bits(1, 1);  // video_signal_type_present_flag
        o.write_bits(3, 5);
        o.write_bits(1, 0);
        o.write_bits(1, 1);  // colour_description_present_flag
        o.write_bits(8, 1);
        o.write_bits(8, 1);
        o.write_bits(8, 1);
        o.write_bits(1, 1);  // chroma_loc_info_present_flag
        o.write_ue(0);
        o.write_ue(0);
        o.write_bits(1, s.timing.has_value());
        if (s.timing) {
            o.write_bits(32, s.timing->first);
            o.write_bits(32, s.timing->second);
            o.write_bits(1, 1);
        }
        o.write_bits(1, s.nal_hrd.has_value());
        if (s.nal_hrd)
            write_hrd(o, *s.nal_hrd);
        o.write_bits(1, s.vcl_hrd.has_value());
        if (s.vcl_hrd)
            write_hrd(o, *s.vcl_hrd);
        if (s.nal_hrd || s.vcl_hrd)
            o.write_bits(1, 0);  // low_delay_hrd_flag
        o.write_bits(1, 0);      // pic_struct_present_flag
        o.write_bits(1, s.bitstream_restriction);
        if (s.bitstream_restriction) {
            o.write_bits(1, 1);
            for (const uint32_t v : {2u, 1u, 16u, 16u, 0u, 4u})
                o.write_ue(v);
        }
    }
    o.write_trailing_bits();
    return out;
}

// Parses a unit with the parser's records and tells whether the syntax ended
// exactly at the rbsp trailing bits, i.e. every element was read where it was
// coded.
inline bool parses_to_trailing_bits(const std::vector<uint8_t>& nal, just::avcodec::SeqParameterSetRbsp* sps = nullptr)
{
    just::avbase::BitsBuffer buffer(nal.data(), nal.size());
    just::avbase::BitsIStream in(buffer);
    just::avcodec::NalUnitHeader header;
    header.serialize(in);
    just::avcodec::SeqParameterSetRbsp parsed;
    parsed.serialize(in);
    if (sps)
        *sps = parsed;
    if (in.ended() || in.read_bits(1) != 1)
        return false;
    while (!in.ended())
        if (in.read_bits(1) != 0)
            return false;
    return true;
}

}  // namespace sps_fixture
