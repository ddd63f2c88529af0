// The stream format derived from a first sample: the JPEG marker walk and the
// parameter sets in front of an H.264 key frame.

#include <gtest/gtest.h>

#include <string>

#include "StreamFormat.h"
#include "SpsFixture.h"
#include "VideoInfo.h"

using Bytes = std::vector<uint8_t>;

namespace {

// Builds one JPEG marker segment as 0xFF, the marker, then a big-endian length. The length counts
// its own two bytes but not the marker, so a 14-byte body gives length 16.
Bytes segment(uint8_t marker, const Bytes& body)
{
    const size_t length = body.size() + 2;
    Bytes out = {0xFF, marker, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The body is 15 bytes, so the segment length is 17: precision 8, height and width big-endian,
// then three components. Only the marker varies, so the same bytes serve as a baseline, an
// extended or a progressive header.
Bytes frame_header(uint8_t marker, uint16_t height, uint16_t width)
{
    return segment(marker, {8, uint8_t(height >> 8), uint8_t(height), uint8_t(width >> 8), uint8_t(width), 3, 1,
                            0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
}

// Puts the start-of-image marker 0xFF 0xD8 in front of the segments, in the order given.
Bytes jpeg(std::initializer_list<Bytes> parts)
{
    Bytes out = {0xFF, 0xD8};
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kApp0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});  // length 16

// Units behind start codes of the given lengths.
Bytes annexb(std::initializer_list<std::pair<int, Bytes>> units)
{
    Bytes out;
    for (const auto& [code, unit] : units) {
        // A start code length of 4 writes 00 00 00 01 and a length of 3 writes 00 00 01. An empty
        // unit still gets its start code.
        out.insert(out.end(), code - 1, 0x00);
        out.push_back(0x01);
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

Bytes sps_720p25()
{
    // The tests below expect 1280x720 at 25 frames per second from this parameter set, so a change
    // to these fields changes those expected values.
    sps_fixture::Sps s;
    s.profile_idc = 100;
    s.width_mbs_minus1 = 79;
    s.height_map_units_minus1 = 44;
    s.vui = true;
    s.timing = {{1, 50}};
    return sps_fixture::write_sps(s);
}

const Bytes kPps = {0x68, 0xEE, 0x3C, 0x80};
const Bytes kAud = {0x09, 0xF0};
const Bytes kIdr = {0x65, 0x88, 0x84, 0x00, 0x33, 0xFF};
const Bytes kSlice = {0x41, 0x9A, 0x02};

// Every output starts at -1 and the buffer at a non-null pointer, so a field the derivation leaves
// alone shows up unchanged. An empty sample is passed as null with size 0.
StreamFormat describe(const Bytes& sample)
{
    StreamFormat f;
    f.sub_type = f.width = f.height = f.frame_rate = f.format_type = f.format_size = -1;
    f.format_buffer = reinterpret_cast<const uint8_t*>(&f);  // anything but null
    derive_stream_format(sample.empty() ? nullptr : sample.data(), sample.size(), &f);
    return f;
}

}  // namespace

// Only a baseline frame header (0xC0) sets the size. Every other case must leave width and height
// at -1, so a partly read header writes nothing.
TEST(JpegScan, BaselineFrameHeader)
{
    struct Case
    {
        std::string name;
        Bytes data;
        int32_t width, height;  // -1: left as it was
    };
    Bytes cut_frame = jpeg({kApp0, frame_header(0xC0, 480, 640)});
    // Keeps the start of image, APP0, the frame marker with its length and four body bytes, so the
    // width never arrives.
    cut_frame.resize(2 + kApp0.size() + 4 + 4);  // header, precision and height only
    Bytes overlong = jpeg({kApp0});
    overlong[5] = 0xFF;  // APP0 claims more bytes than there are
    const std::vector<Case> cases = {
        {"APP0 then baseline", jpeg({kApp0, frame_header(0xC0, 480, 640)}), 640, 480},
        {"tables first", jpeg({kApp0, segment(0xE1, Bytes(300, 7)), segment(0xDB, Bytes(65, 1)),
                               segment(0xC4, Bytes(29, 2)), frame_header(0xC0, 1080, 1920)}),
         1920, 1080},
        {"progressive frame", jpeg({kApp0, frame_header(0xC2, 480, 640), segment(0xDA, Bytes(10, 0))}), -1, -1},
        {"extended frame", jpeg({kApp0, frame_header(0xC1, 480, 640)}), -1, -1},
        {"no start of image", Bytes{0xFF, 0xD9, 0xFF, 0xC0, 0x00, 0x11, 8, 1, 0, 2, 0}, -1, -1},
        {"frame header cut", cut_frame, -1, -1},
        {"segment runs past the end", overlong, -1, -1},
        {"segment length 0", jpeg({Bytes{0xFF, 0xE0, 0x00, 0x00}, frame_header(0xC0, 480, 640)}), -1, -1},
        {"segment length 1", jpeg({Bytes{0xFF, 0xE0, 0x00, 0x01}, frame_header(0xC0, 480, 640)}), -1, -1},
        {"garbage between segments", jpeg({kApp0, Bytes{0x00}, frame_header(0xC0, 480, 640)}), -1, -1},
        {"start of image only", Bytes{0xFF, 0xD8}, -1, -1},
        {"one byte", Bytes{0xFF}, -1, -1},
        {"empty", Bytes{}, -1, -1},
    };
    for (const auto& c : cases) {
        // Starts every field at -1 so that a field left unwritten is visible; frame_rate stays -1
        // for every case.
        just::avcodec::VideoInfo info{-1, -1, -1};
        just::avcodec::video_info_from_jpeg(c.data.empty() ? nullptr : c.data.data(), c.data.size(), &info);
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
        EXPECT_EQ(info.frame_rate, -1) << c.name;
    }
}

// A sample that does not open with a four-byte start code is described as Motion JPEG: sub type 1,
// frame rate 1, format type 2 and no format data. The size comes from a baseline frame header if
// there is one, otherwise it is 1280x720.
TEST(StreamFormat, MotionJpegDefaults)
{
    struct Case
    {
        std::string name;
        Bytes sample;
        int32_t width, height;
    };
    const std::vector<Case> cases = {
        {"baseline picture", jpeg({kApp0, frame_header(0xC0, 480, 640)}), 640, 480},
        {"progressive picture", jpeg({kApp0, frame_header(0xC2, 480, 640)}), 1280, 720},
        // Only a four-byte start code marks H.264.
        {"three-byte start code", annexb({{3, sps_720p25()}, {4, kPps}, {3, kIdr}}), 1280, 720},
        {"shorter than a start code", Bytes{0, 0, 0}, 1280, 720},
        {"empty sample", Bytes{}, 1280, 720},
    };
    for (const auto& c : cases) {
        const StreamFormat f = describe(c.sample);
        EXPECT_EQ(f.sub_type, 1) << c.name;
        EXPECT_EQ(f.width, c.width) << c.name;
        EXPECT_EQ(f.height, c.height) << c.name;
        EXPECT_EQ(f.frame_rate, 1) << c.name;
        EXPECT_EQ(f.format_type, 2) << c.name;
        EXPECT_EQ(f.format_size, 0) << c.name;
        // For Motion JPEG the buffer is reset to null, overwriting the non-null preset.
        EXPECT_EQ(f.format_buffer, nullptr) << c.name;
    }
}

// For H.264 the format data is the sample's own bytes in front of the first slice, start codes
// included, searched only within the first 256 bytes. Width, height and frame rate come from an
// SPS met before that slice.
TEST(StreamFormat, H264ParameterSets)
{
    const Bytes sps = sps_720p25();
    sps_fixture::Sps plain;  // main profile 16x16, no VUI
    const Bytes sps_no_vui = sps_fixture::write_sps(plain);
    Bytes long_sei = {0x06, 0x05, 0xFF};
    long_sei.resize(300, 0x55);
    struct Case
    {
        std::string name;
        Bytes sample;
        int32_t format_size;
        int32_t width, height, frame_rate;  // -1: left as it was
    };
    // Example: in "SPS PPS IDR" two four-byte start codes plus both units give 8 + sps_pps.
    // "delimiter first" adds a third start code and the 2-byte delimiter, giving 12 + sps_pps + 2.
    const auto sps_pps = static_cast<int32_t>(sps.size() + kPps.size());
    // "slice at the scan limit" sizes the filler so that 4 + SPS + 4 + PPS + 4 + filler ends at
    // exactly byte 256, where the slice's start code begins. The filler is still left out, so a
    // unit whose end lies at the limit counts as cut. "parameter sets only" shows that the end of
    // the sample does close a unit.
    const std::vector<Case> cases = {
        {"SPS PPS IDR", annexb({{4, sps}, {4, kPps}, {4, kIdr}}), 8 + sps_pps, 1280, 720, 25},
        {"slice behind a three-byte start code", annexb({{4, sps}, {4, kPps}, {3, kIdr}}), 8 + sps_pps, 1280, 720, 25},
        {"non-IDR slice stops the scan", annexb({{4, sps}, {4, kPps}, {4, kSlice}}), 8 + sps_pps, 1280, 720, 25},
        {"delimiter first", annexb({{4, kAud}, {4, sps}, {4, kPps}, {3, kIdr}}), 12 + sps_pps + int32_t(kAud.size()),
         1280, 720, 25},
        {"empty unit first", annexb({{4, {}}, {4, sps}, {4, kPps}, {3, kIdr}}), 12 + sps_pps, 1280, 720, 25},
        {"no VUI keeps the frame rate", annexb({{4, sps_no_vui}, {4, kPps}, {4, kIdr}}),
         8 + int32_t(sps_no_vui.size() + kPps.size()), 16, 16, -1},
        {"no SPS before the slice", annexb({{4, kPps}, {4, kIdr}, {4, sps}}), 4 + int32_t(kPps.size()), -1, -1, -1},
        {"parameter sets only", annexb({{4, sps}, {4, kPps}}), 8 + sps_pps, 1280, 720, 25},
        {"start code only", annexb({{4, {}}}), 4, -1, -1, -1},
        // The slice lies beyond the scanned 256 bytes: the cut unit is no format data.
        {"long SEI", annexb({{4, sps}, {4, kPps}, {4, long_sei}, {4, kIdr}}), 8 + sps_pps, 1280, 720, 25},
        {"slice at the scan limit", annexb({{4, sps}, {4, kPps}, {4, Bytes(256 - 12 - sps_pps, 0x66)}, {4, kIdr}}),
         8 + sps_pps, 1280, 720, 25},
    };
    for (const auto& c : cases) {
        // The same -1 and non-null presets let each case show which fields the H.264 path writes.
        const StreamFormat f = describe(c.sample);
        EXPECT_EQ(f.sub_type, 0) << c.name;
        EXPECT_EQ(f.format_type, 1) << c.name;
        // Compares pointers, so the format data must point into the sample rather than into a
        // copy.
        EXPECT_EQ(f.format_buffer, c.sample.data()) << c.name;
        EXPECT_EQ(f.format_size, c.format_size) << c.name;
        EXPECT_EQ(f.width, c.width) << c.name;
        EXPECT_EQ(f.height, c.height) << c.name;
        EXPECT_EQ(f.frame_rate, c.frame_rate) << c.name;
    }
}
