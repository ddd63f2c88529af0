// The stream source's costs. Prints
//   - a pooled log text formatted and returned (GetMsg + Zelvo_FreeLogMsg):
//     ns per pair and heap allocations per pair in steady state (goal: 0),
//   - Zelvo_ReadSample's own cost per sample over an in-memory source that
//     hands out its sample in place (ns, allocations; goal: 0 allocations),
//   - a tunnel request and its reply through the device emulator on
//     loopback: round trip p50/p99,
//   - 100 KB frames from the emulator through Zelvo_ReadSample: frames/s,
//     MB/s and frames lost, beside the same frames read straight from the
//     P2P layer with avRecvFrameData2, and the ratio of the two,
//   - Zelvo_Open against the emulator: p50/p99.
//
//   bench_source [round trips, default 5000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "DeviceEmulator.h"
#include "P2pChannel.h"
#include "TempDir.h"
#include "ZelvoTunnel.h"
#include "zelvo_p2p.h"
#include "zelvo_source.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Every heap allocation of the process passes here.
static std::atomic<long long> g_allocations{0};
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

namespace {

const char kDevice[] = "ZLVBENCHDEVICE001";
const char kKey[] = "31415926";
const char kPassword[] = "271828";

double ns_since(Clock::time_point begin, long long n)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - begin).count() / static_cast<double>(n);
}

double percentile_us(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// Hands out one fixed sample without copying it.
class InPlaceSource : public ZelvoTunnel {
public:
    InPlaceSource() : m_frame(100000, 'f') { set_path_query("bench"); }
    int open() override { return 0; }
    int read(__Zelvo_Sample* sample) override
    {
        sample->buffer = reinterpret_cast<const unsigned char*>(m_frame.data());
        sample->size = static_cast<int>(m_frame.size());
        sample->flags = 1;
        sample->decode_time = 0;
        return 0;
    }
    int write(const __Zelvo_Sample*) override { return 0; }

private:
    std::string m_frame;
};

void bench_log_texts()
{
    const long long n = 2000000;
    for (int i = 0; i < 1000; ++i) // the pool holds its buffer from here on
        Zelvo_FreeLogMsg(ZelvoTunnel::GetMsg(3, "[ZelvoTunnel::read_sample] would block [%d]", i));
    const long long allocations = g_allocations.load();
    const auto begin = Clock::now();
    for (long long i = 0; i < n; ++i)
        Zelvo_FreeLogMsg(ZelvoTunnel::GetMsg(3, "[ZelvoTunnel::read_sample] would block [%d]", static_cast<int>(i)));
    const double ns = ns_since(begin, n);
    std::printf("log text GetMsg+FreeLogMsg: %.0f ns per pair, %.3f allocations per pair (goal 0)\n", ns,
                static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(n));
}

void bench_read_sample()
{
    InPlaceSource source;
    source.start_stream(false);
    Zelvo_TunnelHandle handle = &source;
    __Zelvo_Sample sample{};
    for (int i = 0; i < 1000; ++i)
        Zelvo_ReadSample(handle, &sample);
    const long long n = 10000000;
    const long long allocations = g_allocations.load();
    const auto begin = Clock::now();
    for (long long i = 0; i < n; ++i)
        Zelvo_ReadSample(handle, &sample);
    const double ns = ns_since(begin, n);
    std::printf("Zelvo_ReadSample overhead: %.1f ns per sample, %.3f allocations per sample (goal 0)\n", ns,
                static_cast<double>(g_allocations.load() - allocations) / static_cast<double>(n));
    source.close();
}

struct Opened {
    Zelvo_TunnelHandle handle = nullptr;
    explicit Opened(const std::string& url)
    {
        if (Zelvo_Create(&handle, url.c_str()) != 0 || Zelvo_Open(handle) != 0 || Zelvo_StartStream(handle, false) != 0) {
            std::fprintf(stderr, "cannot open %s\n", url.c_str());
            std::exit(1);
        }
    }
    ~Opened()
    {
        Zelvo_Close(handle);
        Zelvo_Destroy(handle);
    }
    int read(__Zelvo_Sample& sample)
    {
        int result;
        while ((result = Zelvo_ReadSample(handle, &sample)) == 2) {
        }
        return result;
    }
};

void bench_round_trip(const std::string& url, int round_trips)
{
    Opened source(url);
    std::vector<double> us;
    us.reserve(static_cast<size_t>(round_trips));
    for (int i = 0; i < round_trips; ++i) {
        const std::string request = R"({"cmdtype":2,"req":{"print":"pushing"},"sequence":)" + std::to_string(i) + "}";
        const auto begin = Clock::now();
        if (Zelvo_SendMessage(source.handle, ZELVO_MSG_TUNNEL_REQUEST, request.data(), static_cast<int>(request.size())) != 0)
            std::exit(1);
        __Zelvo_Sample sample{};
        if (source.read(sample) != 0)
            std::exit(1);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    }
    std::printf("tunnel request/reply round trip: p50 %.0f us, p99 %.0f us (%d requests)\n", percentile_us(us, 0.5),
                percentile_us(us, 0.99), round_trips);
}

// What one reader made of the emulator's 100 KB frames.
struct FrameRun {
    int received = 0;
    int lost = 0;
    double seconds = 0;
    double per_second() const { return received / seconds; }
};

// The emulator sends 5000 frames of 100 KB and a short end mark to the
// newest AV client while read(size) takes them; read returns 0 for a frame,
// ZP2P_FRAME_LOST for a loss, anything else to stop.
template <typename Read>
FrameRun read_frames(zvf_tools::DeviceEmulator& device, Read read)
{
    const int frames = 5000;
    const std::string frame(100 * 1000, 'v');
    device.wait_for_av_client(5s);
    std::thread sender([&] {
        for (int i = 0; i < frames; ++i)
            device.send_frame(frame, (i % 25) == 0, static_cast<uint32_t>(i * 40));
        device.send_frame("end");
    });
    FrameRun run;
    const auto begin = Clock::now();
    for (;;) {
        int size = 0;
        const int result = read(size);
        if (result == ZP2P_FRAME_LOST) {
            ++run.lost;
            continue;
        }
        if (result != 0 || size != static_cast<int>(frame.size()))
            break;
        ++run.received;
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    sender.join();
    return run;
}

// The median run by frames/s.
FrameRun median(std::vector<FrameRun> runs)
{
    std::sort(runs.begin(), runs.end(),
              [](const FrameRun& a, const FrameRun& b) { return a.per_second() < b.per_second(); });
    return runs[runs.size() / 2];
}

void print_frames(const char* how, const FrameRun& run, size_t runs)
{
    std::printf("100 KB frames %s: %.0f frames/s, %.0f MB/s (median of %zu runs; %d received, %d losses reported)\n",
                how, run.per_second(), run.per_second() * 0.1, runs, run.received, run.lost);
}

// A session and an AV channel of the P2P layer itself, as the source opens them.
struct LayerChannel {
    int session = -1;
    int channel = -1;
    LayerChannel()
    {
        session = zvf_test::connect_p2p_session(kDevice, kKey, 20);
        if (session < 0 || (channel = zvf_test::start_p2p_channel(session, kPassword, 30)) < 0) {
            std::fprintf(stderr, "cannot open the P2P channel\n");
            std::exit(1);
        }
    }
    ~LayerChannel()
    {
        avClientStop(channel);
        IOTC_Session_Close(session);
    }
};

// The two readers take turns, so that both meet the same load of the machine.
void bench_frames(zvf_tools::DeviceEmulator& device, const std::string& url)
{
    std::vector<FrameRun> source_runs;
    std::vector<FrameRun> layer_runs;
    for (int round = 0; round < 3; ++round) {
        {
            Opened source(url);
            source_runs.push_back(read_frames(device, [&](int& size) {
                __Zelvo_Sample sample{};
                const int result = source.read(sample);
                size = sample.size;
                return result;
            }));
        }
        LayerChannel layer;
        std::vector<char> buffer(128 * 1024);
        layer_runs.push_back(read_frames(device, [&](int& size) {
            char info[ZP2P_FRAME_INFO_SIZE];
            int expected = 0, info_size = 0;
            unsigned number = 0;
            int result;
            while ((result = avRecvFrameData2(layer.channel, buffer.data(), static_cast<int>(buffer.size()), &size,
                                              &expected, info, &info_size, &number)) == ZP2P_NO_FRAME_YET) {
            }
            return result < 0 ? result : 0;
        }));
    }
    const FrameRun source_run = median(source_runs);
    const FrameRun layer_run = median(layer_runs);
    print_frames("through Zelvo_ReadSample", source_run, source_runs.size());
    print_frames("straight from avRecvFrameData2", layer_run, layer_runs.size());
    std::printf("Zelvo_ReadSample against avRecvFrameData2: %.2f of its frames/s (higher is better, 1 = the "
                "layer's own rate)\n",
                source_run.per_second() / layer_run.per_second());
}

void bench_open(const std::string& url)
{
    std::vector<double> us;
    for (int i = 0; i < 200; ++i) {
        Zelvo_TunnelHandle handle = nullptr;
        Zelvo_Create(&handle, url.c_str());
        const auto begin = Clock::now();
        if (Zelvo_Open(handle) != 0)
            std::exit(1);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        Zelvo_Close(handle);
        Zelvo_Destroy(handle);
    }
    std::printf("Zelvo_Open (connect and AV start on loopback): p50 %.0f us, p99 %.0f us\n", percentile_us(us, 0.5),
                percentile_us(us, 0.99));
}

} // namespace

int main(int argc, char** argv)
{
    const int round_trips = argc > 1 ? std::atoi(argv[1]) : 5000;
    bench_log_texts();
    bench_read_sample();

    zvf_test::TempDir dir;
    zvf_tools::DeviceEmulator::Options options;
    options.device_id = kDevice;
    options.authkey = kKey;
    options.password = kPassword;
    zvf_tools::DeviceEmulator device(options);
    zvf_tools::write_device_map((dir.path() / "devices").string(), {device.map_line()});
    setenv(ZELVO_P2P_DEVICE_MAP_ENV, (dir.path() / "devices").c_str(), 1);
    const std::string url = std::string("zelvo:///") + kDevice + "?authkey=" + kKey + "&passwd=" + kPassword;

    bench_round_trip(url, round_trips);
    bench_frames(device, url);
    bench_open(url);
    return 0;
}
