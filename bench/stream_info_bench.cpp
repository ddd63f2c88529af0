// Stream information cost and agreement:
//  - the SPS parse, and the first-sample description, per call, against
//    FFmpeg's H.264 parser (av_parser_parse2) given the same bytes: each
//    key frame's SPS, PPS and the first 64 bytes of its first slice, the
//    most that either needs (FFmpeg's parser would otherwise also read the
//    SEI and scan the whole slice); with a count of the clips whose picture
//    size both read from those bytes alike;
//  - the JPEG header scan per call, against libjpeg-turbo's jpeg_read_header,
//    which also reads every table (quantisation and Huffman) on the way.
// The key frames are about fifty encodes of varied sizes, crops, profiles and
// rates, made by ffmpeg into a temporary directory when the benchmark starts.
// Ratios: ours/theirs per call, lower is better.
//
//   bench_stream_info [iterations per clip, default 20000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "StreamFormat.h"
#include "VideoInfo.h"
#include "ZelvoResource.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

Bytes read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F> double ns_per_call(int iterations, F&& call)
{
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i)
        call();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / iterations;
}

// The key frame's SPS and PPS and the first bytes of its first picture
// slice, each behind a four-byte start code: what a parser needs for the
// picture size.
Bytes header_units(const Bytes& frame, size_t slice_bytes)
{
    Bytes out;
    bool sps = false, pps = false;
    size_t at = 0;
    const auto next_start = [&](size_t from) {
        for (size_t i = from; i + 3 <= frame.size(); ++i) {
            if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1)
                return i + 3;
        }
        return frame.size();
    };
    for (at = next_start(0); at < frame.size();) {
        const size_t following = next_start(at);
        size_t end = following < frame.size() ? following - 3 : frame.size();
        while (end > at && frame[end - 1] == 0) // the next start code's leading zero
            --end;
        const int type = frame[at] & 0x1F;
        const bool slice = type == 1 || type == 5;
        if ((type == 7 && !sps) || (type == 8 && !pps) || slice) {
            const Bytes start_code{0, 0, 0, 1};
            out.insert(out.end(), start_code.begin(), start_code.end());
            out.insert(out.end(), frame.begin() + static_cast<long>(at),
                       frame.begin() + static_cast<long>(slice ? std::min(end, at + slice_bytes) : end));
            sps = sps || type == 7;
            pps = pps || type == 8;
        }
        if (slice)
            break;
        at = following;
    }
    return out;
}

struct Clip
{
    std::string name;
    Bytes frame;
    Bytes header; // header_units of the frame
    Bytes sps;
    int probe_width = 0, probe_height = 0;
    bool compare = true;
};

struct FfmpegParser
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);

    FfmpegParser() { parser->flags |= PARSER_FLAG_COMPLETE_FRAMES; }
    ~FfmpegParser()
    {
        av_parser_close(parser);
        avcodec_free_context(&context);
    }
    void parse(const Bytes& frame)
    {
        uint8_t* out = nullptr;
        int out_size = 0;
        av_parser_parse2(parser, context, &out, &out_size, frame.data(), static_cast<int>(frame.size()),
                         AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    }
};

// libjpeg's default error handler exits the process; these pictures are valid.
struct JpegHeaderReader
{
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};

    JpegHeaderReader()
    {
        info.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&info);
    }
    ~JpegHeaderReader() { jpeg_destroy_decompress(&info); }
    void read(const Bytes& picture)
    {
        jpeg_mem_src(&info, picture.data(), static_cast<unsigned long>(picture.size()));
        jpeg_read_header(&info, TRUE);
        jpeg_abort_decompress(&info);
    }
};

std::vector<Clip> make_clips(const std::string& dir)
{
    const std::string command = std::string("python3 ") + ZVF_MAKE_CLIPS + " " + dir + " --bench";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "could not make the clips (ffmpeg and python3 needed)\n");
        std::exit(1);
    }
    std::vector<Clip> clips;
    std::ifstream manifest(dir + "/manifest.tsv");
    std::string line;
    while (std::getline(manifest, line)) {
        std::istringstream fields(line);
        std::string kind, file, reason;
        int fps = 0;
        Clip clip;
        fields >> kind >> file >> clip.probe_width >> clip.probe_height >> fps;
        std::getline(fields >> std::ws, reason);
        clip.name = file;
        clip.compare = reason == "compare";
        clip.frame = read_bytes(dir + "/" + file);
        clip.header = header_units(clip.frame, 64);
        clip.sps = read_bytes(dir + "/sps/" + file.substr(0, file.rfind('.')) + ".sps");
        clips.push_back(std::move(clip));
    }
    return clips;
}

}  // namespace

int main(int argc, char** argv)
{
    const int iterations = argc > 1 ? std::atoi(argv[1]) : 20000;
    char dir_template[] = "/tmp/zvf_stream_info_bench_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir)
        return 1;
    const std::vector<Clip> clips = make_clips(dir);
    std::system((std::string("rm -rf ") + dir).c_str());

    // Agreement on the picture size, and the cost per call.
    int agree_ffmpeg = 0, agree_probe = 0, compared = 0;
    double ours_sps = 0, ours_sample = 0, theirs = 0;
    size_t header_bytes = 0;
    for (const Clip& clip : clips) {
        FfmpegParser ffmpeg;
        ffmpeg.parse(clip.header);
        StreamFormat format;
        derive_stream_format(clip.header.data(), clip.header.size(), &format);
        const bool with_ffmpeg = format.width == ffmpeg.parser->width && format.height == ffmpeg.parser->height;
        if (clip.compare) {
            ++compared;
            agree_ffmpeg += with_ffmpeg;
            agree_probe += format.width == clip.probe_width && format.height == clip.probe_height;
        }
        if (!with_ffmpeg)
            std::printf("  %-34s ours %dx%d, FFmpeg %dx%d%s\n", clip.name.c_str(), format.width, format.height,
                        ffmpeg.parser->width, ffmpeg.parser->height, clip.compare ? "" : " (expected)");

        ours_sps += ns_per_call(iterations, [&] {
            just::avcodec::VideoInfo info;
            just::avcodec::video_info_from_sps(clip.sps.data(), clip.sps.size(), &info);
            asm volatile("" : : "g"(&info) : "memory");
        });
        ours_sample += ns_per_call(iterations, [&] {
            StreamFormat f;
            derive_stream_format(clip.header.data(), clip.header.size(), &f);
            asm volatile("" : : "g"(&f) : "memory");
        });
        theirs += ns_per_call(iterations, [&] { ffmpeg.parse(clip.header); });
        header_bytes += clip.header.size();
    }
    const double n = static_cast<double>(clips.size());
    std::printf("H.264 key frames: %zu clips, %d compared (others differ on purpose)\n", clips.size(), compared);
    std::printf("  picture size agrees with FFmpeg's parser: %d/%d, with ffprobe: %d/%d\n", agree_ffmpeg, compared,
                agree_probe, compared);
    std::printf("  video_info_from_sps (SPS only)        %9.1f ns/call\n", ours_sps / n);
    std::printf("  SPS, PPS and 64 bytes of slice (%.0f bytes on average):\n", header_bytes / n);
    std::printf("  derive_stream_format                  %9.1f ns/call\n", ours_sample / n);
    std::printf("  av_parser_parse2                      %9.1f ns/call\n", theirs / n);
    std::printf("  derive_stream_format/av_parser_parse2 %9.2fx (lower is better)\n", ours_sample / theirs);

    // JPEG headers: the built-in picture.
    const Bytes jpeg(camera_jpg, camera_jpg + camera_jpg_len);
    JpegHeaderReader reader;
    const double scan = ns_per_call(iterations, [&] {
        just::avcodec::VideoInfo info;
        just::avcodec::video_info_from_jpeg(jpeg.data(), jpeg.size(), &info);
        asm volatile("" : : "g"(&info) : "memory");
    });
    const double libjpeg = ns_per_call(iterations, [&] { reader.read(jpeg); });
    std::printf("JPEG header (%zu bytes, %dx%d)\n", jpeg.size(), reader.info.image_width, reader.info.image_height);
    std::printf("  video_info_from_jpeg                  %9.1f ns/call\n", scan);
    std::printf("  jpeg_read_header                      %9.1f ns/call (reads every quantisation and Huffman table "
                "too; ours reads the frame header only)\n",
                libjpeg);
    std::printf("  video_info_from_jpeg/jpeg_read_header %9.2fx (lower is better)\n", scan / libjpeg);
    return agree_ffmpeg == compared ? 0 : 2;
}
