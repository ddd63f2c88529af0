// Bit reading with emulation prevention, Exp-Golomb codes, and the picture
// size and frame rate read from sequence parameter sets.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "BitsStream.h"
#include "SpsFixture.h"
#include "VideoInfo.h"

using just::avbase::BitsBuffer;
using just::avbase::BitsIStream;
using just::avbase::BitsOStream;
using just::avcodec::VideoInfo;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes read_payload(const Bytes& escaped)
{
    BitsBuffer in(escaped.data(), escaped.size());
    Bytes out;
    for (int b = in.get(); b >= 0; b = in.get())
        out.push_back(static_cast<uint8_t>(b));
    return out;
}

Bytes write_payload(const Bytes& payload)
{
    Bytes out;
    BitsBuffer buffer(out);
    for (const uint8_t b : payload)
        buffer.put(b);
    return out;
}

VideoInfo info_of(const Bytes& nal, VideoInfo info = {-1, -1, -1})
{
    just::avcodec::video_info_from_sps(nal.data(), nal.size(), &info);
    return info;
}

}  // namespace

TEST(BitsBuffer, EmulationPrevention)
{
    // Round trips: what an encoder writes for a payload, and back.
    const std::vector<std::pair<Bytes, Bytes>> both_ways = {
        {{0x00, 0x00, 0x01}, {0x00, 0x00, 0x03, 0x01}},
        {{0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00}},
        {{0x00, 0x00, 0x03, 0x00, 0x00, 0x02}, {0x00, 0x00, 0x03, 0x03, 0x00, 0x00, 0x03, 0x02}},
        {{0x00, 0x00, 0x04, 0x00, 0x01}, {0x00, 0x00, 0x04, 0x00, 0x01}},
        {{0x03, 0x00, 0x05, 0x00}, {0x03, 0x00, 0x05, 0x00}},
    };
    for (const auto& [payload, escaped] : both_ways) {
        EXPECT_EQ(write_payload(payload), escaped);
        EXPECT_EQ(read_payload(escaped), payload);
    }
    // Reading drops any 0x03 after two zeros, and restarts the count after it.
    const std::vector<std::pair<Bytes, Bytes>> read_only = {
        {{0x00, 0x00, 0x03}, {0x00, 0x00}},
        {{0x00, 0x00, 0x03, 0x04}, {0x00, 0x00, 0x04}},
        {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},
        {{0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x03}, {0x00, 0x03, 0x00, 0x00, 0x00, 0x03}},
        {{}, {}},
    };
    for (const auto& [escaped, payload] : read_only)
        EXPECT_EQ(read_payload(escaped), payload);
}

TEST(BitsIStream, ExpGolombCodes)
{
    // Hand-coded: 1 010 011 00100 0001000 (ue 0, 1, 2, 3, 7), 010 011 (se 1, -1), stop bit.
    const Bytes coded = {0xA6, 0x41, 0x09, 0xC0};
    BitsBuffer buffer(coded.data(), coded.size());
    BitsIStream in(buffer);
    for (const uint32_t expected : {0u, 1u, 2u, 3u, 7u})
        EXPECT_EQ(in.read_ue(), expected);
    EXPECT_EQ(in.read_se(), 1);
    EXPECT_EQ(in.read_se(), -1);
    EXPECT_FALSE(in.ended());

    // Extremes survive a round trip, 31 leading zeros included.
    const std::vector<uint32_t> ue = {0, 1, 254, 255, 65535, 0x7FFFFFFF, 0xFFFFFFFE};
    const std::vector<int32_t> se = {0, 1, -1, 127, -128, INT32_MAX, -INT32_MAX};
    Bytes out;
    BitsBuffer wbuf(out);
    BitsOStream o(wbuf);
    for (const uint32_t v : ue)
        o.write_ue(v);
    for (const int32_t v : se)
        o.write_se(v);
    o.write_trailing_bits();
    BitsBuffer rbuf(out.data(), out.size());
    BitsIStream r(rbuf);
    for (const uint32_t v : ue)
        EXPECT_EQ(r.read_ue(), v);
    for (const int32_t v : se)
        EXPECT_EQ(r.read_se(), v);
    EXPECT_EQ(r.read_bits(1), 1u);
    EXPECT_FALSE(r.ended());
}

TEST(BitsIStream, EndOfDataAndBrokenCodes)
{
    struct Case
    {
        std::string name;
        Bytes data;
    };
    // 32 leading zeros cannot be a 32-bit code; zeros up to the end have no code at all.
    const std::vector<Case> cases = {
        {"32 zeros then 1", {0x00, 0x00, 0x00, 0x00, 0x80}},
        {"zeros only", Bytes(4096, 0x00)},
        {"nothing", {}},
        {"suffix cut off", {0x00, 0x01}},  // 15 zeros and the 1, then no suffix bits
    };
    for (const auto& c : cases) {
        BitsBuffer buffer(c.data.data(), c.data.size());
        BitsIStream in(buffer);
        EXPECT_EQ(in.read_ue(), 0u) << c.name;
        EXPECT_TRUE(in.ended()) << c.name;
        // Once ended, every read gives 0 at once.
        EXPECT_EQ(in.read_ue(), 0u) << c.name;
        EXPECT_EQ(in.read_se(), 0) << c.name;
        EXPECT_EQ(in.read_bits(32), 0u) << c.name;
    }

    // A fixed-width read that runs past the end returns the bits it had.
    const Bytes one = {0xAB};
    BitsBuffer buffer(one.data(), one.size());
    BitsIStream in(buffer);
    EXPECT_EQ(in.read_bits(12), 0xABu);
    EXPECT_TRUE(in.ended());
    EXPECT_EQ(in.read_bits(1), 0u);
}

TEST(Sps, PictureSizeAndFrameRate)
{
    using sps_fixture::Sps;
    struct Case
    {
        std::string name;
        Sps sps;
        int32_t width, height, frame_rate;  // frame_rate -1: left as it was
    };
    auto make = [](auto&& edit) {
        Sps s;
        edit(s);
        return s;
    };
    const std::vector<Case> cases = {
        {"1080p cropped", make([](Sps& s) {
             s.profile_idc = 100;
             s.width_mbs_minus1 = 119;
             s.height_map_units_minus1 = 67;
             s.crop = {{0, 0, 0, 4}};
         }),
         1920, 1080, -1},
        {"interlaced crop counts two lines", make([](Sps& s) {
             s.profile_idc = 100;
             s.width_mbs_minus1 = 119;
             s.height_map_units_minus1 = 33;
             s.frame_mbs_only = false;
             s.crop = {{0, 0, 0, 2}};
         }),
         1920, 1084, -1},
        {"main profile, 25 fps", make([](Sps& s) {
             s.width_mbs_minus1 = 79;
             s.height_map_units_minus1 = 44;
             s.vui = true;
             s.timing = {{1, 50}};
         }),
         1280, 720, 25},
        {"high profile, NTSC rate truncated", make([](Sps& s) {
             s.profile_idc = 100;
             s.width_mbs_minus1 = 39;
             s.height_map_units_minus1 = 29;
             s.vui = true;
             s.timing = {{1001, 60000}};
         }),
         640, 480, 29},
        {"4:4:4 reads the colour plane flag", make([](Sps& s) {
             s.profile_idc = 100;
             s.chroma_format_idc = 3;
             s.width_mbs_minus1 = 39;
             s.height_map_units_minus1 = 29;
         }),
         640, 480, -1},
        {"scaling lists, full and cut short", make([](Sps& s) {
             s.profile_idc = 100;
             std::vector<int32_t> full(16, 1);
             std::vector<int32_t> full8x8;
             for (int j = 0; j < 64; ++j)
                 full8x8.push_back(j % 2 ? -5 : 5);
             s.scaling_lists = {full, std::nullopt, std::vector<int32_t>{-8}, std::nullopt, std::nullopt,
                                std::vector<int32_t>{3, -3, 0, 0, -8}, full8x8, std::nullopt};
             s.width_mbs_minus1 = 21;
             s.height_map_units_minus1 = 17;
             s.vui = true;
             s.timing = {{1, 30}};
         }),
         352, 288, 15},
        {"picture order cycle", make([](Sps& s) {
             s.profile_idc = 110;
             s.pic_order_cnt_type = 1;
             s.offset_for_ref_frame = {4, -7, 100};
             s.width_mbs_minus1 = 10;
             s.height_map_units_minus1 = 8;
         }),
         176, 144, -1},
        {"4:2:2 with side crops", make([](Sps& s) {
             s.profile_idc = 122;
             s.chroma_format_idc = 2;
             s.width_mbs_minus1 = 39;
             s.height_map_units_minus1 = 29;
             s.crop = {{2, 2, 0, 0}};
         }),
         632, 480, -1},
        {"baseline, full VUI with both HRDs", make([](Sps& s) {
             s.profile_idc = 66;
             s.width_mbs_minus1 = 19;
             s.height_map_units_minus1 = 14;
             s.vui = true;
             s.extended_sar = true;
             s.timing = {{1, 60}};
             s.nal_hrd = sps_fixture::Hrd{2};
             s.vcl_hrd = sps_fixture::Hrd{31};
             s.bitstream_restriction = true;
         }),
         320, 240, 30},
        {"VUI without timing", make([](Sps& s) {
             s.vui = true;
             s.bitstream_restriction = true;
         }),
         16, 16, -1},
        {"timing with no tick", make([](Sps& s) {
             s.vui = true;
             s.timing = {{0, 50}};
         }),
         16, 16, -1},
    };
    for (const auto& c : cases) {
        const Bytes nal = sps_fixture::write_sps(c.sps);
        EXPECT_TRUE(sps_fixture::parses_to_trailing_bits(nal)) << c.name;
        const VideoInfo info = info_of(nal);
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.frame_rate, c.frame_rate) << c.name;
    }
}

TEST(Sps, ChromaFieldsOnlyForTheirProfiles)
{
    // Written with a 4:2:2 chroma_format_idc: read only for profile 100; a
    // profile 77 set has no such field, so its size must come out right too.
    sps_fixture::Sps s;
    s.width_mbs_minus1 = 44;
    s.height_map_units_minus1 = 22;
    s.chroma_format_idc = 2;
    for (const uint8_t profile : {66, 77, 88, 100}) {
        s.profile_idc = profile;
        just::avcodec::SeqParameterSetRbsp parsed;
        ASSERT_TRUE(sps_fixture::parses_to_trailing_bits(sps_fixture::write_sps(s), &parsed)) << int(profile);
        EXPECT_EQ(parsed.chroma_format_idc, profile == 100 ? 2u : 1u) << int(profile);
        EXPECT_EQ(parsed.pic_width_in_mbs_minus1, 44u) << int(profile);
    }
}

TEST(Sps, CutAndHostileInput)
{
    sps_fixture::Sps full;
    full.profile_idc = 100;
    full.width_mbs_minus1 = 79;
    full.height_map_units_minus1 = 44;
    full.vui = true;
    full.timing = {{1, 50}};
    full.nal_hrd = sps_fixture::Hrd{3};
    const Bytes nal = sps_fixture::write_sps(full);

    // Every cut finishes; fields past the end read as 0.
    for (size_t n = 0; n <= nal.size(); ++n) {
        const VideoInfo info = info_of(Bytes(nal.begin(), nal.begin() + n));
        EXPECT_GE(info.width, 16) << n;
        EXPECT_GE(info.height, 16) << n;
    }
    const VideoInfo empty = info_of({});
    EXPECT_EQ(empty.width, 16);
    EXPECT_EQ(empty.height, 32);
    EXPECT_EQ(empty.frame_rate, -1);
    const VideoInfo zeros = info_of(Bytes(4096, 0x00));
    EXPECT_EQ(zeros.width, 16);
    EXPECT_EQ(zeros.height, 32);
    info_of(Bytes(64, 0xFF));
    just::avcodec::video_info_from_sps(nullptr, 100, nullptr);

    // Sizes that are no picture leave width and height as they were.
    struct Case
    {
        std::string name;
        uint32_t width_mbs_minus1, height_map_units_minus1;
        std::vector<uint32_t> crop;
    };
    const std::vector<Case> no_picture = {
        {"width beyond 32 bits", 0xFFFFFFFE, 10, {0, 0, 0, 0}},
        {"height beyond 32 bits", 10, 0x7FFFFFFF, {0, 0, 0, 0}},
        {"crop wider than the picture", 0, 0, {100, 0, 0, 0}},
        {"crop eats the height", 0, 0, {0, 0, 4, 4}},
        {"huge crop", 10, 10, {0xFFFFFFFE, 0xFFFFFFFE, 0, 0}},
    };
    for (const auto& c : no_picture) {
        sps_fixture::Sps s;
        s.width_mbs_minus1 = c.width_mbs_minus1;
        s.height_map_units_minus1 = c.height_map_units_minus1;
        s.crop = c.crop;
        s.vui = true;
        s.timing = {{1, 20}};
        const VideoInfo info = info_of(sps_fixture::write_sps(s));
        EXPECT_EQ(info.width, -1) << c.name;
        EXPECT_EQ(info.height, -1) << c.name;
        EXPECT_EQ(info.frame_rate, 10) << c.name;
    }

    // Counts beyond the standard's range end the data instead of sizing lists.
    sps_fixture::Sps cycle;
    cycle.pic_order_cnt_type = 1;
    cycle.cycle_count_override = 100000;
    cycle.width_mbs_minus1 = 39;
    just::avcodec::SeqParameterSetRbsp parsed;
    EXPECT_FALSE(sps_fixture::parses_to_trailing_bits(sps_fixture::write_sps(cycle), &parsed));
    EXPECT_TRUE(parsed.offset_for_ref_frame.empty());
    EXPECT_EQ(parsed.pic_width_in_mbs_minus1, 0u);

    sps_fixture::Sps hrd;
    hrd.vui = true;
    hrd.timing = {{1, 50}};
    hrd.nal_hrd = sps_fixture::Hrd{32};
    hrd.bitstream_restriction = true;
    EXPECT_FALSE(sps_fixture::parses_to_trailing_bits(sps_fixture::write_sps(hrd), &parsed));
    EXPECT_TRUE(parsed.vui_parameters.nal_hrd_parameters.bit_rate_value_minus1.empty());
    EXPECT_EQ(parsed.vui_parameters.max_dec_frame_buffering, 0u);
    EXPECT_EQ(info_of(sps_fixture::write_sps(hrd)).frame_rate, 25);  // timing comes before the HRD
}
