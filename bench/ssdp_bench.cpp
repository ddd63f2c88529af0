// LAN discovery through the plug-in, inside a private network namespace
// (run as root): a fake printer announces itself on 127.0.0.1:2021 and the
// host's SSDP callback takes the records. Prints
//   - NOTIFY-to-callback latency p50/p99 (one announcement per millisecond),
//   - the highest announcement rate with no lost record (bursts of 2000),
//   - the latency of a stop while idle,
//   - the discovery thread's CPU time over an idle period (goal < 0.1%),
//   - how long a destroy takes while discovery runs.
//
//   bench_ssdp [idle seconds, default 60] [path/to/libzelvo_networking.so]

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "netns.h"
#include "plugin_loader.h"
#include "printer/SsdpEngine.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Builds one SSDP NOTIFY datagram whose USN is the sequence number. Step 1 can match a record to
// its send time only if the plug-in puts this USN into the record's dev_id, because sequence_of
// reads it back from there.
std::string announcement(long sequence)
{
    std::string text = "NOTIFY * HTTP/1.1\r\nNT:urn:zelvoforge-com:device:3dprinter:1\r\nUSN:";
    text += std::to_string(sequence);
    text += "\r\nLocation:127.0.0.50\r\n";
    // The trailing empty line ends the header block, so the whole announcement fits in one
    // datagram.
    text += std::string("DevName.") + kSsdpVendorDomain + ":bench\r\n\r\n";
    return text;
}

// The sequence number back out of a record's "dev_id".
long sequence_of(const std::string& record)
{
    const std::string key = "\"dev_id\":\"";
    const size_t at = record.find(key);
    // Returns -1 when the record has no dev_id key. Otherwise strtol stops at the closing quote,
    // so `"dev_id":"17"` gives 17, and a value with no leading digits gives 0.
    return at == std::string::npos ? -1 : std::strtol(record.c_str() + at + key.size(), nullptr, 10);
}

// Written by the plug-in's callback thread and read by main, so every access goes through the
// mutex, including main's direct walk over records in step 1.
struct Received {
    std::mutex mutex;
    std::vector<std::pair<long, Clock::time_point>> records;
    void add(const std::string& record)
    {
        // The time is taken before locking, so waiting on the mutex does not add to the measured
        // latency.
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex);
        records.emplace_back(sequence_of(record), now);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        records.clear();
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return records.size();
    }
};

// Takes the values by copy because it sorts them. The index is floor(p·n) clamped to n-1: with
// 2000 values, p 0.99 picks index 1980. An empty input yields 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// Each directory name under /proc/self/task is a thread id. Comparing the sets from before and
// after a start finds the thread that discovery created.
std::set<std::string> thread_ids()
{
    std::set<std::string> ids;
    for (const auto& entry : fs::directory_iterator("/proc/self/task"))
        ids.insert(entry.path().filename().string());
    return ids;
}

// On-CPU time of one thread of this process, in nanoseconds.
long long thread_cpu_ns(const std::string& tid)
{
    // The first field of schedstat is the thread's total on-CPU time in nanoseconds. An unreadable
    // file, for example after the thread has exited, yields -1.
    std::ifstream schedstat("/proc/self/task/" + tid + "/schedstat");
    long long ns = -1;
    if (schedstat >> ns)
        return ns;
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    // Entered first, so the socket and the plug-in's discovery both live in the private namespace.
    const std::string netns_error = zvf_tools::enter_private_netns();
    if (!netns_error.empty()) {
        std::fprintf(stderr, "bench_ssdp: %s\n", netns_error.c_str());
        return 1;
    }
    // atoi turns a non-numeric argument into 0, which makes the idle measurement 0 seconds long.
    const int idle_seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const std::string path =
        argc > 2 ? argv[2] : (fs::canonical("/proc/self/exe").parent_path() / "libzelvo_networking.so").string();

    zvf_tools::Plugin plugin(path);
    auto create = ZVF_EXPORT(plugin, zelvo_network_create_agent);
    auto destroy = ZVF_EXPORT(plugin, zelvo_network_destroy_agent);
    auto set_config_dir = ZVF_EXPORT(plugin, zelvo_network_set_config_dir);
    auto init_log = ZVF_EXPORT(plugin, zelvo_network_init_log);
    auto set_on_ssdp = ZVF_EXPORT(plugin, zelvo_network_set_on_ssdp_msg_fn);
    auto discovery = ZVF_EXPORT(plugin, zelvo_network_start_discovery);

    // The pid in the name keeps parallel runs from sharing a config directory.
    const fs::path dir = fs::temp_directory_path() / ("zvf_bench_ssdp." + std::to_string(getpid()));
    fs::create_directories(dir);
    void* agent = create();
    set_config_dir(agent, dir.string());
    init_log(agent);
    Received received;
    // Runs on the plug-in's thread. The reference capture is valid because received outlives every
    // agent that uses it.
    set_on_ssdp(agent, [&received](std::string record) { received.add(record); });

    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(2021);
    dest.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto send = [&](long sequence) {
        const std::string text = announcement(sequence);
        // The result of sendto is ignored, so a failed send shows up only as a missing record.
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest));
    };
    // Polls every 5 ms until the expected count arrives or 2 s pass, then always waits 50 ms more
    // so late records land before counting.
    auto wait_drained = [&](size_t expected) {
        const auto deadline = Clock::now() + 2s;
        while (received.size() < expected && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        std::this_thread::sleep_for(50ms);
    };

    // If several threads appear, the last id in set order is taken. If none appears, the id stays
    // empty.
    const auto before = thread_ids();
    discovery(agent, true, false);
    std::string discovery_tid;
    for (const auto& id : thread_ids()) {
        if (!before.count(id))
            discovery_tid = id;
    }
    // Lets the new discovery thread get going before the first announcement.
    std::this_thread::sleep_for(100ms);

    // 1. Latency, one announcement per millisecond.
    {
        const long count = 2000;
        std::vector<Clock::time_point> sent(count);
        received.clear();
        for (long i = 0; i < count; ++i) {
            sent[i] = Clock::now();
            send(i);
            // Sleeping until a fixed point keeps the 1 ms cadence whatever the send itself costs.
            std::this_thread::sleep_until(sent[i] + 1ms);
        }
        wait_drained(count);
        std::vector<double> latencies;
        {
            std::lock_guard<std::mutex> lock(received.mutex);
            for (const auto& [sequence, when] : received.records) {
                // Skips -1 and out-of-range sequences, which would otherwise index past sent.
                if (sequence >= 0 && sequence < count)
                    latencies.push_back(std::chrono::duration<double, std::micro>(when - sent[sequence]).count());
            }
        }
        std::printf("NOTIFY -> callback latency: p50 %.0f us, p99 %.0f us (%zu of %ld records)\n",
                    percentile(latencies, 0.50), percentile(latencies, 0.99), latencies.size(), count);
    }

    // 2. Highest rate with no lost record.
    {
        const long burst = 2000;
        long best = 0;
        // Rates rise, and the loop stops at the first loss, so best is the last clean rate. If
        // 5000/s loses, best is 2000. If 1000/s loses, best is 0.
        for (long rate : {1000L, 2000L, 5000L, 10000L, 20000L, 50000L, 100000L, 200000L}) {
            received.clear();
            const auto begin = Clock::now();
            for (long i = 0; i < burst; ++i) {
                // Send i is due i/rate seconds after begin: at 2000/s, send 1000 is due at 500 ms.
                // The product reaches at most 2e12, which fits in long long.
                std::this_thread::sleep_until(begin + std::chrono::nanoseconds(1'000'000'000LL * i / rate));
                send(i);
            }
            wait_drained(burst);
            const size_t got = received.size();
            std::printf("  %6ld NOTIFY/s: %zu of %ld records\n", rate, got, burst);
            if (got == static_cast<size_t>(burst))
                best = rate;
            else
                break;
        }
        std::printf("highest NOTIFY rate with no lost record: %ld/s\n", best);
    }

    // 3. Stop latency while idle (the thread waits in 500 ms slices).
    {
        // A fixed seed repeats the same delays on every run. 0–600 ms spans a whole wait slice, so
        // stops land at every point of the wait.
        std::mt19937 random(42);
        std::uniform_int_distribution<int> delay_ms(0, 600);
        std::vector<double> stops;
        for (int i = 0; i < 40; ++i) {
            discovery(agent, true, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
            const auto begin = Clock::now();
            discovery(agent, false, false);
            stops.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
        std::printf("stop latency (idle, 40 stops): p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
                    percentile(stops, 0.50), percentile(stops, 0.99), *std::max_element(stops.begin(), stops.end()));
    }

    // 4. CPU of the discovery thread while idle.
    {
        // Step 3 stopped the earlier thread, so the new one has to be found again.
        const auto before_idle = thread_ids();
        discovery(agent, true, false);
        for (const auto& id : thread_ids()) {
            if (!before_idle.count(id))
                discovery_tid = id;
        }
        const long long cpu_begin = thread_cpu_ns(discovery_tid);
        const auto begin = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
        const long long cpu_end = thread_cpu_ns(discovery_tid);
        const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
        discovery(agent, false, false);
        // Example: 30 ms of CPU over 60 s of wall time prints 0.0500%.
        if (cpu_begin < 0 || cpu_end < 0)
            std::printf("idle CPU: discovery thread not found\n");
        else
            std::printf("idle CPU of the discovery thread over %d s: %.3f ms = %.4f%% of a core (goal < 0.1%%)\n",
                        idle_seconds, static_cast<double>(cpu_end - cpu_begin) / 1e6,
                        100.0 * static_cast<double>(cpu_end - cpu_begin) / wall_ns);
    }

    // The sender is no longer needed. Destroying the first agent lets step 5 measure only fresh
    // agents.
    close(fd);
    destroy(agent);

    // 5. Destroy while discovery runs: its stop is all of destroy's wait here.
    {
        std::mt19937 random(7);
        std::uniform_int_distribution<int> delay_ms(0, 600);
        std::vector<double> destroys;
        for (int i = 0; i < 10; ++i) {
            // Each agent gets only a config directory and a started discovery, with no log set up
            // and no callback.
            void* next = create();
            set_config_dir(next, dir.string());
            discovery(next, true, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
            const auto begin = Clock::now();
            // The timed span covers destroy's stop of the running discovery.
            destroy(next);
            destroys.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        }
        std::printf("destroy with discovery running (10 agents): p50 %.1f ms, max %.1f ms\n",
                    percentile(destroys, 0.50), *std::max_element(destroys.begin(), destroys.end()));
    }

    // The error_code overload makes a failed cleanup silent instead of throwing.
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
