// Cost of recording tracking events: record_track per event with one and
// with eight recording threads, building the stored line, and memory held
// per pending event. Beside each recording figure, the least a recorder
// can do: one copy of the event into a queue guarded by a mutex (the ratio
// ours/queue, lower is better); and for both, how eight threads fare
// against one (per event, one thread's time over eight threads' wall time
// per event: above 1 the threads gain, higher is better).
//
// Each recording figure is taken twice: first on a heap that must grow for
// every new event (page faults dominate there), then again after the first
// manager and its events are gone, as in a running host whose tracking
// thread keeps taking the stored batches away.
//
//   bench_tracking [events per thread]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <malloc.h>
#include <string>
#include <thread>
#include <vector>

#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

// A content like the print jobs record.
json sample_content(int i)
{
    return {{"dev_id", "00M09A350100123"}, {"dev_ip", "192.168.1.20"}, {"bed_leveling", true},
            {"flow_cali", false},          {"timelapse", false},        {"use_ftu", true},
            {"dev_ota_ver", "01.02.03.04"}, {"result", "success"},      {"stage", "upload"},
            {"error_msg", ""},             {"job_id", i}};
}

// ns per event (wall time over all events) with `threads` recorders of
// `per_thread` events each, each event handed to record(content); the
// contents are built before the clock starts.
template <typename Record>
double recorders_ns(int threads, int per_thread, Record&& record)
{
    std::vector<std::vector<json>> contents(threads);
    for (auto& list : contents) {
        list.reserve(per_thread);
        for (int i = 0; i < per_thread; ++i)
            list.push_back(sample_content(i));
    }
    const auto t0 = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (auto& content : contents[t])
                record(content);
        });
    }
    for (auto& w : workers)
        w.join();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    return ns / (static_cast<double>(threads) * per_thread);
}

double record_ns(int threads, int per_thread)
{
    ZVF::AccountManager am;
    return recorders_ns(threads, per_thread, [&](json& content) { am.record_track("start_print", content); });
}

// The reference: one copy of the event into a mutex-guarded queue.
double queue_ns(int threads, int per_thread)
{
    std::mutex mutex;
    std::deque<json> queue;
    return recorders_ns(threads, per_thread, [&](json& content) {
        json copy = content;
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(std::move(copy));
    });
}

} // namespace

int main(int argc, char** argv)
{
    const int per_thread = argc > 1 ? std::atoi(argv[1]) : 100000;
    ZVF::AccountManager warm;
    warm.track_update_property("link_state", "1", "string");
    warm.track_header(R"({"ver":"2.0.0","os":"linux","name":"host","uuid":"U1"})");

    // The queue runs on the heap that record_track's runs left behind, so
    // it is compared with record_track on a reused heap.
    double ours[9] = {};
    double queue[9] = {};
    for (int threads : {1, 8}) {
        const double cold = record_ns(threads, per_thread / threads);
        ours[threads] = record_ns(threads, per_thread / threads);
        queue[threads] = queue_ns(threads, per_thread / threads);
        std::printf("record_track, %d thread%s: %8.0f ns/event growing heap, %8.0f ns/event reused heap%s\n", threads,
                    threads == 1 ? " " : "s", cold, ours[threads], threads == 1 ? "" : " (wall time / all events)");
        std::printf("  queue copy, %d thread%s:                            %8.0f ns/event reused heap; "
                    "record_track/queue %.2fx (lower is better)\n",
                    threads, threads == 1 ? " " : "s", queue[threads], ours[threads] / queue[threads]);
    }
    std::printf("8 threads against 1, reused heap (one thread's ns/event over eight's, higher is better): "
                "record_track %.2fx, queue copy %.2fx\n",
                ours[1] / ours[8], queue[1] / queue[8]);

    ZVF::AccountManager am;
    const size_t heap0 = heap_in_use();
    for (int i = 0; i < per_thread; ++i) {
        json content = sample_content(i);
        am.record_track("start_print", content);
    }
    const size_t heap1 = heap_in_use();
    std::printf("pending memory          : %8.0f bytes/event (heap in use)\n",
                static_cast<double>(heap1 - heap0) / per_thread);

    auto events = am.m_tracking->pending_events();
    size_t bytes = 0;
    const auto t0 = Clock::now();
    for (auto& event : events)
        bytes += event.build_event().size() + 1;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("build_event             : %8.0f lines/s, %.0f bytes/line\n", events.size() / s,
                static_cast<double>(bytes) / events.size());
    return 0;
}
