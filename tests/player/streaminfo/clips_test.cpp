// Key frames and pictures encoded by ffmpeg when the tests were built,
// compared with what ffprobe reports for them. Streams that the stream
// source reports differently on purpose are listed with the reason and only
// parsed.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "SpsFixture.h"
#include "StreamFormat.h"

namespace {

std::vector<uint8_t> read_clip(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(FfmpegClips, AgreeWithFfprobe)
{
    const std::string dir = ZVF_STREAMINFO_CLIPS;
    std::ifstream manifest(dir + "/manifest.tsv");
    if (!manifest)
        GTEST_SKIP() << "no clips in " << dir << " (ffmpeg was not installed when the tests were built)";
    int compared = 0;
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string kind, file, reason;
        int width = 0, height = 0, fps = 0;
        fields >> kind >> file >> width >> height >> fps;
        std::getline(fields >> std::ws, reason);
        const auto sample = read_clip(file[0] == '/' ? file : dir + "/" + file);
        ASSERT_FALSE(sample.empty()) << file;

        StreamFormat f;
        derive_stream_format(sample.data(), sample.size(), &f);
        if (reason != "compare")
            continue;
        ++compared;
        if (kind == "h264" && file[0] != '/') {
            const auto sps = read_clip(dir + "/sps/" + file.substr(0, file.rfind('.')) + ".sps");
            EXPECT_TRUE(sps_fixture::parses_to_trailing_bits(sps)) << file;
        }
        EXPECT_EQ(f.sub_type, kind == "h264" ? 0 : 1) << file;
        EXPECT_EQ(f.width, width) << file;
        EXPECT_EQ(f.height, height) << file;
        if (kind == "h264") {
            EXPECT_EQ(f.frame_rate, fps) << file;
        }
    }
    EXPECT_GT(compared, 0);
}
