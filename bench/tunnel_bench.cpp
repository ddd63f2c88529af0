// The message tunnel through the stream source library and the device
// emulator on loopback, with the agent in this process, a local cloud for
// the camera URL and a main-thread pump as the host's main thread. Prints
//   - the time from start_subscribe("tunnel") to the host hearing
//     "tunnel/<device>" (camera URL query, P2P open, start of push): p50/p99,
//   - a tunnel request and its reply (sent on the main thread, answered by
//     the emulator, back in the reply handler): p50/p99,
//   - printer reports pushed at steady rates, as they reach the host's
//     message callback on the main thread: reports/s against the offered
//     rate, losses and tunnel reopenings (compare with bench_cloud_mqtt's
//     cloud-broker relay); goals: nothing lost or reopened, at least 0.9 of
//     min(offered, R) delivered per second, R being the run's highest
//     delivered rate, and at least 0.95 of the offered rate up to 4000/s,
//   - a tunnel request and its reply while 16000 reports/s are offered
//     (goal: under 1 s),
//   - the process's CPU while the ready tunnel idles (goal: under 0.1% of a
//     core).
//
//   bench_tunnel [reports per rate at most, default 64000]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CpuTime.h"
#include "MainThreadPump.h"
#include "TempDir.h"
#include "TunnelPrinter.h"
#include "core/AccountManager.h"
#include "core/ZelvoNetworkAgent.h"
#include "printer/TunnelMqtt.h"
#include "zelvo_networking.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double percentile_ms(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

double ms_since(Clock::time_point begin)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
}

struct Host {
    std::mutex mutex;
    std::condition_variable changed;
    size_t ready = 0;
    size_t reports = 0;

    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, pred);
    }
};

} // namespace

int main(int argc, char** argv)
{
    const size_t reports = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64000;
    zvf_test::TempDir dir;
    const auto device_map = dir.path() / "devices";
    setenv("ZELVO_P2P_DEVICE_MAP", device_map.c_str(), 1);
    zvf_test::CloudServer cloud;
    zvf_test::TunnelPrinter printer(cloud, device_map);
    zvf_test::MainThreadPump pump;
    Host host;

    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, dir.str());
    zelvo_network_init_log(agent);
    zelvo_network_set_country_code(agent, "US");
    ZVF::AccountManager& manager = *g_zelvo_network_agent->m_account_manager;
    manager.set_host(cloud.base_url() + "/v1");
    const nlohmann::json sign_in = {
        {"code", 200},
        {"data",
         {{"token", "BENCH-TOKEN"},
          {"expires_in", "3600"},
          {"refresh_token", "R1"},
          {"refresh_expires_in", "7200"},
          {"user", {{"uid", "42"}, {"account", "bench@example.org"}, {"avatar", ""}, {"name", "Bench"}}}}}};
    zelvo_network_change_user(agent, sign_in.dump());
    zelvo_network_set_queue_on_main_fn(agent, pump.queue());
    const std::string tunnel_name = "tunnel/" + printer.id();
    zelvo_network_set_on_printer_connected_fn(agent, [&](std::string name) {
        std::lock_guard<std::mutex> lock(host.mutex);
        if (name == tunnel_name)
            ++host.ready;
        host.changed.notify_all();
    });
    zelvo_network_set_on_message_fn(agent, [&](std::string, std::string) {
        std::lock_guard<std::mutex> lock(host.mutex);
        ++host.reports;
        host.changed.notify_all();
    });
    zelvo_network_set_user_selected_machine(agent, printer.id());

    // ---- Start to ready ----
    std::vector<double> ready_ms;
    for (int i = 0; i < 20; ++i) {
        const auto begin = Clock::now();
        zelvo_network_start_subscribe(agent, "tunnel");
        if (!host.wait([&] { return host.ready == static_cast<size_t>(i + 1); })) {
            std::printf("the tunnel did not become ready\n");
            return 1;
        }
        ready_ms.push_back(ms_since(begin));
        if (i < 19) {
            zelvo_network_stop_subscribe(agent, "tunnel");
            while (printer.device().open_connections() != 0)
                std::this_thread::sleep_for(1ms);
        }
    }
    std::printf("start_subscribe(\"tunnel\") to \"%s\": p50 %.1f ms, p99 %.1f ms (%zu runs)\n", tunnel_name.c_str(),
                percentile_ms(ready_ms, 0.5), percentile_ms(ready_ms, 0.99), ready_ms.size());

    // ---- Request and reply ----
    ZVF::TunnelMqtt& tunnel = *manager.m_tunnel;
    std::vector<double> round_ms;
    for (int i = 0; i < 500; ++i) {
        auto answered = std::make_shared<std::promise<void>>();
        std::future<void> done = answered->get_future();
        const auto begin = Clock::now();
        pump.post([&tunnel, answered] {
            tunnel.send_request(2, {{"ping", 1}},
                                [answered](int, const nlohmann::json&, const char*, size_t) { answered->set_value(); });
        });
        if (done.wait_for(5s) != std::future_status::ready) {
            std::printf("a request got no reply\n");
            return 1;
        }
        round_ms.push_back(ms_since(begin));
    }
    std::printf("request -> reply through the emulator: p50 %.2f ms, p99 %.2f ms (%zu requests)\n",
                percentile_ms(round_ms, 0.5), percentile_ms(round_ms, 0.99), round_ms.size());

    // ---- Report relay ----
    // Reports at a steady offered rate for 4 s. The P2P layer holds at most
    // 1024 frames for a reader, and the worker looks for samples every
    // 200 ms once the source has nothing: beyond that, TCP flow control
    // holds the printer back until the worker reads again. The last reports
    // may wait out that pause too, which a longer run weighs less.
    const std::string payload(200, 'r');
    const auto received = [&] {
        std::lock_guard<std::mutex> lock(host.mutex);
        return host.reports;
    };
    // Requests from the host's main thread, one every 100 ms while on.
    std::atomic<bool> asking{false};
    std::atomic<bool> relay_done{false};
    std::vector<double> loaded_round_ms;
    size_t unanswered = 0;
    std::thread asker([&] {
        while (!relay_done) {
            if (!asking) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            auto answered = std::make_shared<std::promise<void>>();
            std::future<void> done = answered->get_future();
            const auto begin = Clock::now();
            pump.post([&tunnel, answered] {
                tunnel.send_request(2, {{"ping", 1}}, [answered](int, const nlohmann::json&, const char*, size_t) {
                    answered->set_value();
                });
            });
            if (done.wait_for(10s) == std::future_status::ready)
                loaded_round_ms.push_back(ms_since(begin));
            else
                ++unanswered;
            std::this_thread::sleep_for(100ms);
        }
    });
    struct Row {
        double offered;
        size_t count, sent, got, reopened;
        double delivered;
    };
    std::vector<Row> rows;
    for (const double rate : {1000.0, 4000.0, 8000.0, 16000.0}) {
        const size_t count = std::min(reports, static_cast<size_t>(rate * 4));
        const size_t before = received();
        const int hellos_before = printer.device().hellos();
        asking = rate == 16000.0;
        const auto begin = Clock::now();
        size_t sent = 0;
        for (size_t i = 0; i < count; ++i) {
            std::this_thread::sleep_until(begin + std::chrono::duration<double>(static_cast<double>(i) / rate));
            sent += printer.push_report(payload) ? 1 : 0;
        }
        asking = false;
        host.wait([&] { return host.reports - before >= sent; }, 3s);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const size_t got = received() - before;
        const size_t reopened = static_cast<size_t>(printer.device().hellos() - hellos_before);
        const double delivered = static_cast<double>(got) / seconds;
        rows.push_back({rate, count, sent, got, reopened, delivered});
        std::printf("report relay, %.0f reports/s offered (%zu x %zu B): %zu reached the host, %.0f reports/s, "
                    "%zu lost, %zu reopened; %.2f of the offered rate (higher is better, 1 = all of it)\n",
                    rate, count, payload.size(), got, delivered, sent - got, reopened, delivered / rate);
    }
    relay_done = true;
    asker.join();
    if (!loaded_round_ms.empty())
        std::printf("request -> reply while 16000 reports/s are offered: p50 %.1f ms, max %.1f ms (%zu requests, "
                    "%zu unanswered in 10 s; lower is better, goal under 1000 ms)\n",
                    percentile_ms(loaded_round_ms, 0.5), percentile_ms(loaded_round_ms, 1.0), loaded_round_ms.size(),
                    unanswered);
    else
        std::printf("request -> reply while 16000 reports/s are offered: %zu unanswered in 10 s\n", unanswered);
    double highest = 0;
    for (const Row& r : rows)
        highest = std::max(highest, r.delivered);
    bool met = true;
    for (const Row& r : rows) {
        met = met && r.sent == r.count && r.got == r.sent && r.reopened == 0 &&
              r.delivered >= 0.9 * std::min(r.offered, highest) &&
              (r.offered > 4000 || r.delivered >= 0.95 * r.offered);
    }
    met = met && unanswered == 0 && !loaded_round_ms.empty() && percentile_ms(loaded_round_ms, 1.0) < 1000;
    std::printf("report relay goals (nothing lost or reopened, >= 0.9 of min(offered, %.0f), >= 0.95 of offered up "
                "to 4000/s, requests answered within 1 s): %s\n",
                highest, met ? "met" : "missed");

    // ---- Idle ----
    // A report keeps the tunnel from counting as silent; measure well within
    // the silence limit.
    printer.push_report(payload);
    std::this_thread::sleep_for(500ms);
    const double cpu_before = zvf_bench::process_cpu();
    const auto idle_begin = Clock::now();
    std::this_thread::sleep_for(8s);
    const double idle_s = std::chrono::duration<double>(Clock::now() - idle_begin).count();
    std::printf("process CPU while the ready tunnel idles: %.3f%% of a core over %.1f s\n",
                100.0 * (zvf_bench::process_cpu() - cpu_before) / idle_s, idle_s);

    zelvo_network_destroy_agent(agent);
    return 0;
}
