#pragma once

// H.264 units for the RTSP module's tests, written element by element.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "BitsStream.h"

namespace h264_units {

// An H.264 unit: its header byte, then what elements writes, the trailing
// bits and emulation prevention.
inline std::string unit(uint8_t header, const std::function<void(just::avbase::BitsOStream&)>& elements)
{
    std::vector<uint8_t> bytes{header};
    just::avbase::BitsBuffer buffer(bytes);
    just::avbase::BitsOStream out(buffer);
    elements(out);
    out.write_trailing_bits();
    return std::string(bytes.begin(), bytes.end());
}

// A short baseline sequence parameter set (a 16x16 picture). Its ids from 3
// to 30 give units of one size.
inline std::string sps(uint32_t id, uint32_t level = 30, uint32_t constraints = 0xc0)
{
    return unit(0x67, [&](just::avbase::BitsOStream& out) {
        out.write_bits(8, 66);
        out.write_bits(8, constraints);
        out.write_bits(8, level);
        out.write_ue(id);
        out.write_ue(0); // log2_max_frame_num_minus4
        out.write_ue(2); // pic_order_cnt_type
        out.write_ue(0); // max_num_ref_frames
        out.write_bits(1, 0);
        out.write_ue(0); // width in macroblocks, less one
        out.write_ue(0); // height
        out.write_bits(4, 0xc); // frame_mbs_only_flag, direct_8x8_inference_flag, no cropping, no VUI
    });
}

inline std::string pps(uint32_t id = 0, uint32_t sps_id = 0)
{
    return unit(0x68, [&](just::avbase::BitsOStream& out) {
        out.write_ue(id);
        out.write_ue(sps_id);
        out.write_bits(2, 0);
        for (int i = 0; i < 3; ++i) // slice groups, reference indexes
            out.write_ue(0);
        out.write_bits(3, 0);
        for (int i = 0; i < 3; ++i) // quantiser and chroma offsets
            out.write_se(0);
        out.write_bits(3, 4); // deblocking filter control present
    });
}

// An access unit delimiter: any kind of slice may follow.
inline std::string aud()
{
    return unit(0x09, [](just::avbase::BitsOStream& out) { out.write_bits(3, 7); });
}

// An intra slice that is a whole picture on its own, or with first_mb a
// later slice of one.
inline std::string idr(uint32_t pps_id = 0, uint32_t first_mb = 0)
{
    return unit(0x65, [&](just::avbase::BitsOStream& out) {
        out.write_ue(first_mb);
        out.write_ue(7); // slice_type I
        out.write_ue(pps_id);
        out.write_bits(4, 0); // frame_num
        out.write_ue(0); // idr_pic_id
        out.write_bits(2, 0); // reference marking
        out.write_se(0); // slice_qp_delta
        out.write_ue(1); // deblocking off
        out.write_bits(32, 0x5a5a5a5a);
    });
}

} // namespace h264_units
