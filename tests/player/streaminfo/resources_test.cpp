// The built-in pictures and key: sizes, layout, and what the stream
// information makes of them.

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <string>

#include "StreamFormat.h"
#include "ZelvoResource.h"

namespace {

struct Unit
{
    size_t code_length;
    size_t begin, end;  // payload, trailing zero bytes excluded
};

// Splits an Annex-B picture at its start codes, independently of the parser.
std::vector<Unit> units_of(const unsigned char* data, size_t size)
{
    std::vector<Unit> units;
    for (size_t i = 0; i + 3 <= size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const size_t code = (i > 0 && data[i - 1] == 0) ? 4 : 3;
            if (!units.empty()) {
                size_t end = i - (code - 3);
                while (end > units.back().begin && data[end - 1] == 0)
                    --end;
                units.back().end = end;
            }
            units.push_back({code, i + 3, size});
            i += 2;
        }
    }
    if (!units.empty())
        while (units.back().end > units.back().begin && data[units.back().end - 1] == 0)
            --units.back().end;
    return units;
}

struct Segment
{
    uint8_t marker;
    std::string head;  // first bytes of the segment's body
    size_t offset;     // of the body
};

std::vector<Segment> segments_of(const unsigned char* data, size_t size)
{
    std::vector<Segment> out;
    size_t pos = 2;
    while (pos + 4 <= size && data[pos] == 0xFF) {
        const size_t length = size_t{data[pos + 2]} << 8 | data[pos + 3];
        out.push_back({data[pos + 1], std::string(reinterpret_cast<const char*>(data + pos + 4), 6), pos + 4});
        if (data[pos + 1] == 0xDA)
            break;
        pos += 2 + length;
    }
    return out;
}

}  // namespace

TEST(Resources, ExportedDataAndLookUp)
{
    EXPECT_EQ(camera_h264_len, 14816);
    EXPECT_EQ(camera_jpg_len, 83572);
    EXPECT_EQ(private_pem_len, 1674);
    EXPECT_EQ(std::strlen(private_pem), 1674u);

    const ResourceData h264 = GetResource("camera_h264");
    EXPECT_EQ(h264.data, camera_h264);
    EXPECT_EQ(h264.size, camera_h264_len);
    const ResourceData jpg = GetResource("camera_jpg");
    EXPECT_EQ(jpg.data, camera_jpg);
    EXPECT_EQ(jpg.size, camera_jpg_len);
    for (const char* name : {"camera", "camera_h264 ", "private_pem", "", static_cast<const char*>(nullptr)}) {
        const ResourceData none = GetResource(name);
        EXPECT_EQ(none.data, nullptr) << (name ? name : "null");
        EXPECT_EQ(none.size, 0) << (name ? name : "null");
    }
}

TEST(Resources, H264KeyFrame)
{
    const auto units = units_of(camera_h264, camera_h264_len);
    ASSERT_EQ(units.size(), 3u);
    const size_t types[] = {7, 8, 5};
    const size_t codes[] = {4, 4, 3};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(camera_h264[units[i].begin] & 0x1F, types[i]) << i;
        EXPECT_EQ(units[i].code_length, codes[i]) << i;
    }
    EXPECT_EQ(units[0].begin, 4u);
    EXPECT_EQ(camera_h264[5], 100);  // profile_idc: High
    EXPECT_EQ(camera_h264[7], 31);   // level_idc: 3.1
    // Only zero bytes pad the picture to its size.
    for (size_t i = units[2].end; i < size_t(camera_h264_len); ++i)
        ASSERT_EQ(camera_h264[i], 0) << i;

    StreamFormat f;
    f.frame_rate = -1;
    derive_stream_format(camera_h264, camera_h264_len, &f);
    EXPECT_EQ(f.sub_type, 0);
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
    EXPECT_EQ(f.frame_rate, 25);
    EXPECT_EQ(f.format_type, 1);
    EXPECT_EQ(f.format_buffer, camera_h264);
    const auto sps = units[0].end - units[0].begin;
    const auto pps = units[1].end - units[1].begin;
    EXPECT_EQ(f.format_size, static_cast<int32_t>(8 + sps + pps));
}

TEST(Resources, JpegPicture)
{
    ASSERT_EQ(camera_jpg[0], 0xFF);
    ASSERT_EQ(camera_jpg[1], 0xD8);
    EXPECT_EQ(camera_jpg[camera_jpg_len - 2], 0xFF);
    EXPECT_EQ(camera_jpg[camera_jpg_len - 1], 0xD9);
    const auto segments = segments_of(camera_jpg, camera_jpg_len);
    ASSERT_GE(segments.size(), 3u);
    EXPECT_EQ(segments[0].marker, 0xE0);
    EXPECT_EQ(segments[0].head.substr(0, 5), std::string("JFIF\0", 5));
    EXPECT_EQ(segments[1].marker, 0xE1);
    EXPECT_EQ(segments[1].head, std::string("Exif\0\0", 6));
    bool baseline = false;
    for (const auto& s : segments) {
        EXPECT_FALSE(s.marker >= 0xC1 && s.marker <= 0xCF && s.marker != 0xC4 && s.marker != 0xC8 && s.marker != 0xCC)
            << "non-baseline frame header " << int(s.marker);
        if (s.marker == 0xC0) {
            baseline = true;
            const unsigned char* body = camera_jpg + s.offset;
            EXPECT_EQ(body[0], 8);                   // precision
            EXPECT_EQ(body[1] << 8 | body[2], 720);  // height
            EXPECT_EQ(body[3] << 8 | body[4], 1280);
        }
    }
    EXPECT_TRUE(baseline);

    StreamFormat f;
    derive_stream_format(camera_jpg, camera_jpg_len, &f);
    EXPECT_EQ(f.sub_type, 1);
    EXPECT_EQ(f.width, 1280);
    EXPECT_EQ(f.height, 720);
    EXPECT_EQ(f.frame_rate, 1);
    EXPECT_EQ(f.format_type, 2);
}

TEST(Resources, PrivateKeyParses)
{
    const std::string pem(private_pem, private_pem_len);
    EXPECT_EQ(pem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
    BIO* bio = BIO_new_mem_buf(private_pem, private_pem_len);
    ASSERT_NE(bio, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(EVP_PKEY_base_id(key), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_bits(key), 2048);
    EVP_PKEY_free(key);
}
