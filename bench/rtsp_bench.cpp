// RTSP cameras through libZelvoSource and our RTSP module, against
// GStreamer's RTSP server on 127.0.0.1 at 720p25:
// - latency from the server's encoder handing out a key frame to the host
//   reading it, and frames per second;
// - CPU of a whole process that opens the camera, probes its stream and
//   reads a number of frames as a host does (taking what waits every
//   10 ms), beside the whole process of `ffmpeg -rtsp_transport tcp -i URL
//   -frames:v N -c copy -f null -`, which does the same and no more, at
//   about 0.3 and 8 Mbit/s (lower is better); beside the ratio, each side's
//   bare start-up (a process of the same program that starts and ends),
//   which the ratio holds too;
// - how long Zelvo_Close takes while frames flow and with a frozen camera;
// - memory while the reader pauses (the queue keeps about two seconds).
//
// usage: bench_rtsp [seconds per run (default 10)]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CpuTime.h"
#include "PipedChild.h"
#include "RtspServer.h"
#include "TempDir.h"
#include "zelvo_source.h"

namespace rtsp_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using zvf_bench::cpu_seconds;

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

void drop_log(void*, int, const char* text)
{
    Zelvo_FreeLogMsg(text);
}

// A started video source, closed and destroyed at the end.
struct Camera {
    Zelvo_TunnelHandle handle = nullptr;
    explicit Camera(const std::string& url)
    {
        if (Zelvo_Create(&handle, url.c_str()) != 0)
            throw std::runtime_error("create failed");
        Zelvo_SetLogger(handle, &drop_log, nullptr);
        if (Zelvo_Open(handle) != 0)
            throw std::runtime_error("open failed");
        const auto deadline = Clock::now() + 20s;
        int result;
        while ((result = Zelvo_StartStream(handle, true)) == 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (result != 0)
            throw std::runtime_error("start failed");
        __Zelvo_StreamInfo info{};
        Zelvo_GetStreamInfo(handle, 0, &info);
    }
    ~Camera()
    {
        Zelvo_Close(handle);
        Zelvo_Destroy(handle);
    }
    // The next sample (waiting while none is there): its result.
    int next(__Zelvo_Sample& sample)
    {
        int result;
        while ((result = Zelvo_ReadSample(handle, &sample)) == 2)
            std::this_thread::sleep_for(500us);
        return result;
    }
};

void latency_and_rate(zvf_test::RtspServer& server, int seconds)
{
    Camera camera(server.source_url("h264"));
    server.key_frame_times(0ms); // what came before this session
    std::vector<int64_t> arrivals; // key frames read
    size_t frames = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        __Zelvo_Sample sample{};
        if (camera.next(sample) != 0)
            break;
        ++frames;
        if (sample.flags & 1)
            arrivals.push_back(now_ns());
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const std::vector<int64_t> sent = server.key_frame_times(1s);
    std::vector<double> latencies;
    for (int64_t arrival : arrivals) {
        // Key frames leave the encoder 200 ms apart: the latest one before
        // the arrival is the one read.
        auto after = std::upper_bound(sent.begin(), sent.end(), arrival);
        if (after != sent.begin())
            latencies.push_back(static_cast<double>(arrival - *(after - 1)) / 1e6);
    }
    std::printf("720p25 H.264: %.1f frames/s over %.1f s; key frame latency (encoder to sample, %zu): "
                "p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                static_cast<double>(frames) / elapsed, elapsed, latencies.size(), percentile(latencies, 0.5),
                percentile(latencies, 0.99), percentile(latencies, 1.0));
}

// The reading process: opens the camera, reads `frames` frames as a host
// does, taking what waits every 10 ms, and prints the bytes it read.
int read_frames(const std::string& url, long frames)
{
    long bytes = 0;
    long got = 0;
    {
        Camera camera(url);
        while (got < frames) {
            __Zelvo_Sample sample{};
            int result;
            while (got < frames && (result = Zelvo_ReadSample(camera.handle, &sample)) == 0) {
                ++got;
                bytes += sample.size;
            }
            if (got < frames && result != 2)
                return 1;
            std::this_thread::sleep_for(10ms);
        }
    }
    std::printf("bytes read: %ld\n", bytes);
    return 0;
}

struct ProcessCost {
    double cpu = -1; // user and system seconds
    double wall = 0;
    long bytes = 0;   // what our reader read (ffmpeg's is not counted)
};

// Runs a program to its end: its CPU time and wall time, and the number it printed.
ProcessCost run_process(const std::vector<std::string>& args, const std::filesystem::path& log)
{
    ProcessCost cost;
    const auto start = Clock::now();
    const zvf_test::FinishedChild child = zvf_test::run_piped(args, log);
    if (!child.succeeded)
        return cost;
    cost.wall = std::chrono::duration<double>(Clock::now() - start).count();
    cost.cpu = cpu_seconds(child.usage);
    const size_t at = child.output.find("bytes read: ");
    if (at != std::string::npos)
        cost.bytes = std::atol(child.output.c_str() + at + 12);
    return cost;
}

// The CPU of starting each side's program and ending it at once, the best
// of three: the part of a whole process that does not depend on the camera.
struct StartUp {
    double ours = -1;
    double ffmpeg = -1;
};

StartUp bare_start_up(const std::filesystem::path& dir)
{
    StartUp best;
    for (int turn = 0; turn < 3; ++turn) {
        const ProcessCost a = run_process({"/proc/self/exe", "--bare"}, dir / "bare.log");
        const ProcessCost b = run_process({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-version"},
                                          dir / "ffmpeg-bare.log");
        if (a.cpu >= 0 && (best.ours < 0 || a.cpu < best.ours))
            best.ours = a.cpu;
        if (b.cpu >= 0 && (best.ffmpeg < 0 || b.cpu < best.ffmpeg))
            best.ffmpeg = b.cpu;
    }
    return best;
}

// Whole processes, ours and ffmpeg's, on the same camera for the same
// number of frames; the best of three turns each.
void whole_process_cpu(const std::filesystem::path& dir, int bitrate_kbit, int seconds, const StartUp& bare)
{
    zvf_test::RtspServer::Options options;
    options.width = 1280;
    options.height = 720;
    options.key_interval = 25;
    options.bitrate_kbit = bitrate_kbit;
    options.pattern = "snow";
    zvf_test::RtspServer server(dir, options);
    const long frames = 25L * seconds;
    ProcessCost ours, ffmpeg;
    for (int turn = 0; turn < 3; ++turn) {
        const ProcessCost a = run_process({"/proc/self/exe", "--read", server.source_url("h264"),
                                           std::to_string(frames)},
                                          dir / "reader.log");
        const ProcessCost b = run_process({"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                           "-i", server.url("h264"), "-frames:v", std::to_string(frames), "-c",
                                           "copy", "-f", "null", "-"},
                                          dir / "ffmpeg.log");
        if (a.cpu < 0 || b.cpu < 0) {
            std::printf("%d kbit/s: a reading process failed\n", bitrate_kbit);
            return;
        }
        if (turn == 0 || a.cpu < ours.cpu)
            ours = a;
        if (turn == 0 || b.cpu < ffmpeg.cpu)
            ffmpeg = b;
    }
    std::printf("whole process, 720p25 H.264 at %.2f Mbit/s, %ld frames, best of 3: "
                "ours CPU %.3f s (wall %.1f s), ffmpeg -c copy CPU %.3f s (wall %.1f s); ours/ffmpeg %.2fx "
                "(lower is better; goal at most 1.2x); of which bare start-up: ours %.3f s, ffmpeg %.3f s\n",
                static_cast<double>(ours.bytes) * 8 / 1e6 / seconds, frames, ours.cpu, ours.wall,
                ffmpeg.cpu, ffmpeg.wall, ours.cpu / ffmpeg.cpu, bare.ours, bare.ffmpeg);
}

void close_times(zvf_test::RtspServer& server)
{
    for (const bool frozen : {false, true}) {
        std::vector<double> took;
        for (int i = 0; i < (frozen ? 5 : 10); ++i) {
            auto camera = std::make_unique<Camera>(server.source_url("h264"));
            __Zelvo_Sample sample{};
            for (int n = 0; n < 5; ++n)
                camera->next(sample);
            if (frozen)
                server.pause();
            const auto start = Clock::now();
            Zelvo_Close(camera->handle);
            took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            server.resume();
        }
        std::printf("Zelvo_Close %s: median %.1f ms, max %.1f ms (%zu closes; goal < 200 ms)\n",
                    frozen ? "with a frozen camera" : "while frames flow", percentile(took, 0.5),
                    percentile(took, 1.0), took.size());
    }
}

void paused_reader(zvf_test::RtspServer& server, int seconds)
{
    for (const char* mount : {"mjpeg", "h264"}) {
        Camera camera(server.source_url(mount));
        // The size of one picture, for scale.
        __Zelvo_Sample sample{};
        size_t bytes = 0;
        for (int n = 0; n < 25; ++n) {
            camera.next(sample);
            bytes += static_cast<size_t>(sample.size);
        }
        const long before = rss_kib();
        std::printf("paused reader, 720p25 %s (about %zu KiB a second): RSS growth", mount, bytes / 1024);
        for (int s = 1; s <= seconds; ++s) {
            std::this_thread::sleep_for(1s);
            if (s == 1 || s == 2 || s == 3 || s % 5 == 0)
                std::printf(" %ds %+ld KiB", s, rss_kib() - before);
        }
        std::printf("\n");
    }
}

} // namespace rtsp_bench

int main(int argc, char** argv)
{
    using namespace rtsp_bench;
    if (argc == 4 && std::string(argv[1]) == "--read")
        return read_frames(argv[2], std::atol(argv[3]));
    if (argc == 2 && std::string(argv[1]) == "--bare")
        return 0;
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    try {
        zvf_test::TempDir dir;
        {
            zvf_test::RtspServer::Options options;
            options.width = 1280;
            options.height = 720;
            options.key_interval = 5;
            options.report_keyframes = true;
            zvf_test::RtspServer server(dir.path(), options);
            latency_and_rate(server, seconds);
            close_times(server);
            paused_reader(server, seconds);
        }
        // Noise, which the encoder's rate control brings to about 0.3 and
        // 8 Mbit/s from these targets (a ball on black comes to far less).
        const StartUp bare = bare_start_up(dir.path());
        for (const int bitrate_kbit : {600, 8000})
            whole_process_cpu(dir.path(), bitrate_kbit, seconds, bare);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rtsp: %s\n", e.what());
        return 1;
    }
    return 0;
}
