// The H.264 sequence parameter set with its VUI and HRD parameters, as
// records whose serialize() reads (BitsIStream) or writes (BitsOStream) every
// syntax element in syntax order.
//
// Two differences from the standard are kept on purpose, because every
// source of the library reports its stream that way: the chroma and bit-depth
// fields and the scaling matrix are present only for profile_idc 100, 110,
// 122 and 144, and the scaling matrix holds at most eight lists (six 4x4,
// two 8x8) whatever chroma_format_idc says.
#pragma once

#include <cstdint>
#include <vector>

namespace just {
namespace avcodec {

// Largest counts the standard allows for the lists they size.
constexpr uint32_t kMaxCpbCntMinus1 = 31;
constexpr uint32_t kMaxRefFramesInPocCycle = 255;

// The header byte: 1, 2 and 5 bits in that order, read or written like any other record.
struct NalUnitHeader
{
    uint8_t forbidden_zero_bit = 0;
    uint8_t nal_ref_idc = 0;
    uint8_t nal_unit_type = 0;

    template <class Ar> void serialize(Ar& ar)
    {
        ar.u(1, forbidden_zero_bit);
        ar.u(2, nal_ref_idc);
        ar.u(5, nal_unit_type);
    }
};

// The three vectors hold one entry per CPB specification, cpb_cnt_minus1 + 1 of them.
struct HrdParameters
{
    uint32_t cpb_cnt_minus1 = 0;
    uint8_t bit_rate_scale = 0;
    uint8_t cpb_size_scale = 0;
    std::vector<uint32_t> bit_rate_value_minus1;
    std::vector<uint32_t> cpb_size_value_minus1;
    std::vector<uint8_t> cbr_flag;
    uint8_t initial_cpb_removal_delay_length_minus1 = 0;
    uint8_t cpb_removal_delay_length_minus1 = 0;
    uint8_t dpb_output_delay_length_minus1 = 0;
    uint8_t time_offset_length = 0;

    template <class Ar> void serialize(Ar& ar)
    {
        ar.ue(cpb_cnt_minus1);
        // On an out-of-range count the reader has been stopped. Returning here leaves the vectors
        // and delay lengths of this record as they were, and every later element of the enclosing
        // records reads as 0.
        if (!ar.within(cpb_cnt_minus1, kMaxCpbCntMinus1))
            return;
        ar.u(4, bit_rate_scale);
        ar.u(4, cpb_size_scale);
        // Example: cpb_cnt_minus1 of 0 gives one entry each; the bound caps the vectors at 32.
        const size_t count = cpb_cnt_minus1 + 1;
        bit_rate_value_minus1.resize(count);
        cpb_size_value_minus1.resize(count);
        // Resizing runs when writing too, so vectors shorter or longer than the count are padded
        // with zeros or cut before they are coded, and the loop never indexes past them.
        cbr_flag.resize(count);
        for (size_t i = 0; i < count; ++i) {
            ar.ue(bit_rate_value_minus1[i]);
            ar.ue(cpb_size_value_minus1[i]);
            ar.u(1, cbr_flag[i]);
        }
        ar.u(5, initial_cpb_removal_delay_length_minus1);
        ar.u(5, cpb_removal_delay_length_minus1);
        ar.u(5, dpb_output_delay_length_minus1);
        ar.u(5, time_offset_length);
    }
};

struct VuiParameters
{
    // The aspect_ratio_idc value after which explicit sar_width and sar_height follow.
    static constexpr uint8_t kExtendedSar = 255;

    uint8_t aspect_ratio_info_present_flag = 0;
    uint8_t aspect_ratio_idc = 0;
    uint16_t sar_width = 0;
    uint16_t sar_height = 0;
    uint8_t overscan_info_present_flag = 0;
    uint8_t overscan_appropriate_flag = 0;
    uint8_t video_signal_type_present_flag = 0;
    uint8_t video_format = 0;
    uint8_t video_full_range_flag = 0;
    uint8_t colour_description_present_flag = 0;
    uint8_t colour_primaries = 0;
    uint8_t transfer_characteristics = 0;
    uint8_t matrix_coefficients = 0;
    uint8_t chroma_loc_info_present_flag = 0;
    uint32_t chroma_sample_loc_type_top_field = 0;
    uint32_t chroma_sample_loc_type_bottom_field = 0;
    uint8_t timing_info_present_flag = 0;
    uint32_t num_units_in_tick = 0;
    uint32_t time_scale = 0;
    uint8_t fixed_frame_rate_flag = 0;
    uint8_t nal_hrd_parameters_present_flag = 0;
    HrdParameters nal_hrd_parameters;
    uint8_t vcl_hrd_parameters_present_flag = 0;
    HrdParameters vcl_hrd_parameters;
    uint8_t low_delay_hrd_flag = 0;
    uint8_t pic_struct_present_flag = 0;
    uint8_t bitstream_restriction_flag = 0;
    uint8_t motion_vectors_over_pic_boundaries_flag = 0;
    uint32_t max_bytes_per_pic_denom = 0;
    uint32_t max_bits_per_mb_denom = 0;
    uint32_t log2_max_mv_length_horizontal = 0;
    uint32_t log2_max_mv_length_vertical = 0;
    uint32_t max_num_reorder_frames = 0;
    uint32_t max_dec_frame_buffering = 0;

    template <class Ar> void serialize(Ar& ar)
    {
        ar.u(1, aspect_ratio_info_present_flag);
        if (aspect_ratio_info_present_flag) {
            ar.u(8, aspect_ratio_idc);
            // Any other idc leaves sar_width and sar_height as they were.
            if (aspect_ratio_idc == kExtendedSar) {
                ar.u(16, sar_width);
                ar.u(16, sar_height);
            }
        }
        ar.u(1, overscan_info_present_flag);
        if (overscan_info_present_flag)
            ar.u(1, overscan_appropriate_flag);
        ar.u(1, video_signal_type_present_flag);
        if (video_signal_type_present_flag) {
            ar.u(3, video_format);
            ar.u(1, video_full_range_flag);
            ar.u(1, colour_description_present_flag);
            if (colour_description_present_flag) {
                ar.u(8, colour_primaries);
                ar.u(8, transfer_characteristics);
                ar.u(8, matrix_coefficients);
            }
        }
        ar.u(1, chroma_loc_info_present_flag);
        if (chroma_loc_info_present_flag) {
            ar.ue(chroma_sample_loc_type_top_field);
            ar.ue(chroma_sample_loc_type_bottom_field);
        }
        ar.u(1, timing_info_present_flag);
        if (timing_info_present_flag) {
            // Both timing fields take the full 32 bits, the most read_bits returns in one call.
            ar.u(32, num_units_in_tick);
            ar.u(32, time_scale);
            ar.u(1, fixed_frame_rate_flag);
        }
        ar.u(1, nal_hrd_parameters_present_flag);
        if (nal_hrd_parameters_present_flag)
            nal_hrd_parameters.serialize(ar);
        ar.u(1, vcl_hrd_parameters_present_flag);
        if (vcl_hrd_parameters_present_flag)
            vcl_hrd_parameters.serialize(ar);
        // low_delay_hrd_flag is coded once, and only when at least one HRD set is present.
        if (nal_hrd_parameters_present_flag || vcl_hrd_parameters_present_flag)
            ar.u(1, low_delay_hrd_flag);
        ar.u(1, pic_struct_present_flag);
        ar.u(1, bitstream_restriction_flag);
        if (bitstream_restriction_flag) {
            ar.u(1, motion_vectors_over_pic_boundaries_flag);
            ar.ue(max_bytes_per_pic_denom);
            ar.ue(max_bits_per_mb_denom);
            ar.ue(log2_max_mv_length_horizontal);
            ar.ue(log2_max_mv_length_vertical);
            ar.ue(max_num_reorder_frames);
            ar.ue(max_dec_frame_buffering);
        }
    }
};

// One scaling_list(): the delta_scale elements as coded. Coding stops early
// once a delta makes the next scale 0 (the rest repeats the last scale).
struct ScalingList
{
    // Holds only the deltas actually coded, so it can be shorter than the list size.
    std::vector<int32_t> delta_scale;

    template <class Ar> void serialize(Ar& ar, int size)
    {
        // Both scales start at 8, so the first delta is relative to 8.
        int64_t last_scale = 8;
        int64_t next_scale = 8;
        if (Ar::reading)
            delta_scale.clear();
        for (int j = 0; j < size && next_scale != 0; ++j) {
            if (Ar::reading)
                delta_scale.emplace_back();
            else if (delta_scale.size() <= static_cast<size_t>(j))
                delta_scale.resize(j + 1);
            ar.se(delta_scale[j]);
            // The double modulo keeps the result in 0 to 255 for negative sums too. With
            // last_scale 8, a delta of -8 gives 0 and ends the list, while -10 gives 254.
            next_scale = ((last_scale + delta_scale[j]) % 256 + 256) % 256;
            // A zero next_scale leaves last_scale alone; the loop ends right after anyway.
            last_scale = next_scale == 0 ? last_scale : next_scale;
        }
    }
};

struct SeqParameterSetRbsp
{
    static constexpr int kScalingLists = 8;  // six 4x4, then two 8x8

    uint8_t profile_idc = 0;
    uint8_t constraint_set0_flag = 0;
    uint8_t constraint_set1_flag = 0;
    uint8_t constraint_set2_flag = 0;
    uint8_t constraint_set3_flag = 0;
    uint8_t constraint_set4_flag = 0;
    uint8_t constraint_set5_flag = 0;
    uint8_t reserved_zero_2bits = 0;
    uint8_t level_idc = 0;
    uint32_t seq_parameter_set_id = 0;
    // Profiles without the chroma fields never touch this, so a fresh object keeps 1.
    uint32_t chroma_format_idc = 1;
    uint8_t separate_colour_plane_flag = 0;
    uint32_t bit_depth_luma_minus8 = 0;
    uint32_t bit_depth_chroma_minus8 = 0;
    uint8_t qpprime_y_zero_transform_bypass_flag = 0;
    uint8_t seq_scaling_matrix_present_flag = 0;
    // Entry i says whether scaling_list[i] was coded; an unset entry leaves that list as it was.
    uint8_t seq_scaling_list_present_flag[kScalingLists] = {};
    ScalingList scaling_list[kScalingLists];
    uint32_t log2_max_frame_num_minus4 = 0;
    uint32_t pic_order_cnt_type = 0;
    uint32_t log2_max_pic_order_cnt_lsb_minus4 = 0;
    uint8_t delta_pic_order_always_zero_flag = 0;
    int32_t offset_for_non_ref_pic = 0;
    int32_t offset_for_top_to_bottom_field = 0;
    uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;
    std::vector<int32_t> offset_for_ref_frame;
    uint32_t max_num_ref_frames = 0;
    uint8_t gaps_in_frame_num_value_allowed_flag = 0;
    uint32_t pic_width_in_mbs_minus1 = 0;
    uint32_t pic_height_in_map_units_minus1 = 0;
    uint8_t frame_mbs_only_flag = 0;
    uint8_t mb_adaptive_frame_field_flag = 0;
    uint8_t direct_8x8_inference_flag = 0;
    uint8_t frame_cropping_flag = 0;
    uint32_t frame_crop_left_offset = 0;
    uint32_t frame_crop_right_offset = 0;
    uint32_t frame_crop_top_offset = 0;
    uint32_t frame_crop_bottom_offset = 0;
    uint8_t vui_parameters_present_flag = 0;
    VuiParameters vui_parameters;

    // Decides whether the block from chroma_format_idc through the scaling matrix is coded. For
    // profile 66 it is skipped, and the element after seq_parameter_set_id is
    // log2_max_frame_num_minus4.
    static bool has_chroma_fields(uint8_t profile)
    {
        return profile == 100 || profile == 110 || profile == 122 || profile == 144;
    }

    template <class Ar> void serialize(Ar& ar)
    {
        ar.u(8, profile_idc);
        ar.u(1, constraint_set0_flag);
        ar.u(1, constraint_set1_flag);
        ar.u(1, constraint_set2_flag);
        ar.u(1, constraint_set3_flag);
        ar.u(1, constraint_set4_flag);
        ar.u(1, constraint_set5_flag);
        ar.u(2, reserved_zero_2bits);
        ar.u(8, level_idc);
        ar.ue(seq_parameter_set_id);
        if (has_chroma_fields(profile_idc)) {
            ar.ue(chroma_format_idc);
            // separate_colour_plane_flag is present only for chroma_format_idc 3.
            if (chroma_format_idc == 3)
                ar.u(1, separate_colour_plane_flag);
            ar.ue(bit_depth_luma_minus8);
            ar.ue(bit_depth_chroma_minus8);
            ar.u(1, qpprime_y_zero_transform_bypass_flag);
            ar.u(1, seq_scaling_matrix_present_flag);
            if (seq_scaling_matrix_present_flag) {
                for (int i = 0; i < kScalingLists; ++i) {
                    ar.u(1, seq_scaling_list_present_flag[i]);
                    if (seq_scaling_list_present_flag[i])
                        scaling_list[i].serialize(ar, i < 6 ? 16 : 64);
                }
            }
        }
        ar.ue(log2_max_frame_num_minus4);
        ar.ue(pic_order_cnt_type);
        // Only types 0 and 1 carry their own elements; any other value carries none here.
        if (pic_order_cnt_type == 0) {
            ar.ue(log2_max_pic_order_cnt_lsb_minus4);
        } else if (pic_order_cnt_type == 1) {
            ar.u(1, delta_pic_order_always_zero_flag);
            ar.se(offset_for_non_ref_pic);
            ar.se(offset_for_top_to_bottom_field);
            ar.ue(num_ref_frames_in_pic_order_cnt_cycle);
            // When the count is too large, this returns out of the whole set. The fields after it,
            // size and VUI included, keep what they held, which is 0 on a fresh object.
            if (!ar.within(num_ref_frames_in_pic_order_cnt_cycle, kMaxRefFramesInPocCycle))
                return;
            // When writing, this also resizes the list to the count before each offset is coded.
            offset_for_ref_frame.resize(num_ref_frames_in_pic_order_cnt_cycle);
            for (auto& offset : offset_for_ref_frame)
                ar.se(offset);
        }
        ar.ue(max_num_ref_frames);
        ar.u(1, gaps_in_frame_num_value_allowed_flag);
        // Both sizes are coded minus 1; a picture 1920 pixels wide, 120 macroblocks of 16, codes
        // 119.
        ar.ue(pic_width_in_mbs_minus1);
        ar.ue(pic_height_in_map_units_minus1);
        ar.u(1, frame_mbs_only_flag);
        // mb_adaptive_frame_field_flag is coded only when frame_mbs_only_flag is 0.
        if (!frame_mbs_only_flag)
            ar.u(1, mb_adaptive_frame_field_flag);
        ar.u(1, direct_8x8_inference_flag);
        ar.u(1, frame_cropping_flag);
        // The four crop offsets are coded only when frame_cropping_flag is set; otherwise they
        // keep their old values.
        if (frame_cropping_flag) {
            ar.ue(frame_crop_left_offset);
            ar.ue(frame_crop_right_offset);
            ar.ue(frame_crop_top_offset);
            ar.ue(frame_crop_bottom_offset);
        }
        ar.u(1, vui_parameters_present_flag);
        // The VUI comes last, so a reader stopped anywhere earlier leaves all of its fields
        // untouched.
        if (vui_parameters_present_flag)
            vui_parameters.serialize(ar);
    }
};

}  // namespace avcodec
}  // namespace just
