// RTSP cameras through libZelvoSource and our RTSP module, against
// GStreamer's RTSP server on 127.0.0.1 at 720p25:
// - latency from the server's encoder handing out a key frame to the host
//   reading it, and frames per second;
// - CPU beside `ffmpeg -rtsp_transport tcp -i URL -f null -` (which also
//   decodes) and the same with `-c copy` (which only reads, as we do);
// - how long Zelvo_Close takes while frames flow and with a frozen camera;
// - memory while the reader pauses (the queue keeps about two seconds).
//
// usage: bench_rtsp [seconds per run (default 10)]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "CpuTime.h"
#include "RtspServer.h"
#include "TempDir.h"
#include "zelvo_source.h"

namespace rtsp_bench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using zvf_bench::cpu_seconds;
using zvf_bench::process_cpu;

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

// CPU of this process while a viewer takes what is waiting every 10 ms.
double reading_cpu(zvf_test::RtspServer& server, int seconds)
{
    Camera camera(server.source_url("h264"));
    const double before = process_cpu();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    size_t frames = 0;
    while (Clock::now() < end) {
        __Zelvo_Sample sample{};
        int result;
        while ((result = Zelvo_ReadSample(camera.handle, &sample)) == 0)
            ++frames;
        if (result != 2)
            break;
        std::this_thread::sleep_for(10ms);
    }
    const double used = process_cpu() - before;
    std::printf("CPU of the reading process: %.3f s for %zu frames in %d s (%.1f %% of one core)\n", used, frames,
                seconds, 100 * used / seconds);
    return used;
}

double ffmpeg_cpu(const std::string& url, int seconds, bool copy)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<std::string> args{"ffmpeg", "-nostdin", "-loglevel", "error", "-rtsp_transport", "tcp",
                                      "-i", url, "-t", std::to_string(seconds)};
        if (copy)
            args.insert(args.end(), {"-c", "copy"});
        args.insert(args.end(), {"-f", "null", "-"});
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (child < 0 || wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return -1;
    return cpu_seconds(usage);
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
    const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
    try {
        zvf_test::TempDir dir;
        zvf_test::RtspServer::Options options;
        options.width = 1280;
        options.height = 720;
        options.key_interval = 5;
        options.report_keyframes = true;
        zvf_test::RtspServer server(dir.path(), options);

        latency_and_rate(server, seconds);
        const double ours = reading_cpu(server, seconds);
        const double decode = ffmpeg_cpu(server.url("h264"), seconds, false);
        const double copy = ffmpeg_cpu(server.url("h264"), seconds, true);
        std::printf("CPU for %d s of the same stream: ours %.3f s, ffmpeg -f null %.3f s (ours/ffmpeg %.2fx), "
                    "ffmpeg -c copy -f null %.3f s (ours/ffmpeg %.2fx; goal <= 1.2x)\n",
                    seconds, ours, decode, decode > 0 ? ours / decode : 0, copy, copy > 0 ? ours / copy : 0);
        close_times(server);
        paused_reader(server, seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_rtsp: %s\n", e.what());
        return 1;
    }
    return 0;
}
