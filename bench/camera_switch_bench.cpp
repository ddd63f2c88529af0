// The switchable camera source's costs. Prints
//   - switch latency: from the rename that puts a new URL in place to the
//     first sample of the new stream, read by a host that polls without
//     pause (p50, p99, max), alternating the two placeholder pictures;
//   - the process's CPU while a camera source watches and nothing changes
//     (goal: under 0.1% of a core).
//
//   bench_camera_switch [switches, default 300] [idle seconds, default 5]

#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "UrlFile.h"
#include "zelvo_source.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace camera_switch_bench {

double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

double cpu_seconds()
{
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void drop_log(void*, int, const char* text)
{
    Zelvo_FreeLogMsg(text);
}

// A file beside the target holding line, ready to be renamed over it.
std::string prepared(const std::string& file, const std::string& line)
{
    std::string temporary = file + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data());
    const std::string text = line + "\n";
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        std::abort();
    ::close(fd);
    return temporary;
}

} // namespace camera_switch_bench

using namespace camera_switch_bench;

int main(int argc, char** argv)
{
    const int switches = argc > 1 ? std::atoi(argv[1]) : 300;
    const int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string urls[2] = {"zelvo:///logo/camera_h264", "zelvo:///logo/camera_jpg"};
    const int32_t sizes[2] = {camera_h264_len, camera_jpg_len};

    zvf_test::TempDir dir;
    const std::string file = (dir.path() / "url").string();
    zvf_tools::write_url_file(file, urls[0]);
    Zelvo_TunnelHandle camera = nullptr;
    if (Zelvo_Create(&camera, ("zelvo:///camera/" + file).c_str()) != 0)
        return 1;
    Zelvo_SetLogger(camera, &drop_log, nullptr);
    if (Zelvo_Open(camera) != 0)
        return 1;
    int started = 2;
    while ((started = Zelvo_StartStream(camera, true)) == 2) {
    }
    if (started != 0)
        return 1;

    // The host: reads without pause and notes when the awaited size comes.
    std::atomic<bool> stop{false};
    std::atomic<int32_t> awaited{0};
    std::atomic<int64_t> seen_ns{0};
    std::thread host([&] {
        while (!stop) {
            __Zelvo_Sample sample{};
            const int result = Zelvo_ReadSample(camera, &sample);
            if (result == 0 && sample.size == awaited.load() && seen_ns.load() == 0)
                seen_ns = Clock::now().time_since_epoch().count();
            else if (result != 0)
                std::this_thread::yield();
        }
    });

    std::vector<double> latencies_us;
    int lost = 0;
    for (int i = 1; i <= switches; ++i) {
        const int which = i % 2;
        const std::string temporary = prepared(file, urls[which]);
        seen_ns = 0;
        awaited = sizes[which];
        const auto renamed = Clock::now();
        std::rename(temporary.c_str(), file.c_str());
        const auto deadline = renamed + 5s;
        while (seen_ns.load() == 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(20us);
        if (seen_ns.load() == 0) {
            ++lost;
            continue;
        }
        const auto seen = Clock::time_point(Clock::duration(seen_ns.load()));
        latencies_us.push_back(std::chrono::duration<double, std::micro>(seen - renamed).count());
        std::this_thread::sleep_for(2ms); // the rename's last events settle
    }
    stop = true;
    host.join();
    if (latencies_us.empty())
        return 1;
    std::printf("switch latency, rename to first new sample (%zu switches, %d not seen in 5 s): "
                "p50 %.0f us, p99 %.0f us, max %.0f us\n",
                latencies_us.size(), lost, percentile(latencies_us, 0.5), percentile(latencies_us, 0.99),
                percentile(latencies_us, 1.0));

    // Watching, nobody reading, nothing changing.
    std::this_thread::sleep_for(200ms);
    const double cpu_before = cpu_seconds();
    const auto wall_before = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    std::printf("idle while watching: %.4f%% of a core (%.3f ms CPU in %.1f s; goal under 0.1%%)\n",
                100.0 * cpu / wall, cpu * 1000.0, wall);

    Zelvo_Close(camera);
    Zelvo_Destroy(camera);
    return 0;
}
