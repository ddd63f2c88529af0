// Many recorders at once: nothing lost, each recorder's order kept, and the
// process-wide property cache, host header and client id shared safely.
// The same source also runs under ThreadSanitizer (tracking_record_tsan).

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"

using ZVF::AccountManager;
using ZVF::TrackingManager;
using json = nlohmann::json;

TEST(TrackingConcurrency, EightRecordersLoseNothingAndKeepTheirOrder)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10000;

    AccountManager am;
    ASSERT_EQ(am.track_update_property("link_state", "1", "string"), 0);

    std::atomic<bool> go{false};
    std::atomic<int> recorders_left{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i) {
                json content = {{"t", t}, {"i", i}, {"dev_id", "D"}};
                am.record_track("evt_" + std::to_string(t), content);
            }
            --recorders_left;
        });
    }
    // Meanwhile the host changes properties and the header and reads them
    // back, and lines are built from what is pending.
    std::thread host([&] {
        while (!go.load())
            std::this_thread::yield();
        int round = 0;
        std::string text;
        while (recorders_left.load() > 0) {
            am.track_update_property("dev_ota_ver", std::to_string(round), "string");
            am.track_update_property("link_state", round % 2 ? "1" : "", "string");
            am.track_header(R"({"ver":")" + std::to_string(round) + R"("})");
            am.track_get_property("dev_ota_ver", text, "int");
            if (round % 1024 == 0) {
                auto pending = am.m_tracking->pending_events();
                if (!pending.empty())
                    text = pending.back().build_event();
            }
            ++round;
        }
    });
    go = true;
    for (auto& th : threads)
        th.join();
    host.join();

    const auto pending = am.m_tracking->pending_events();
    ASSERT_EQ(pending.size(), static_cast<size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    const std::string cli_id = TrackingManager::get_cli_uuid();
    for (const auto& event : pending) {
        const int t = event.content.at("t").get<int>();
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        ASSERT_EQ(event.evt, "evt_" + std::to_string(t));
        ASSERT_EQ(event.content.at("i").get<int>(), next[t]) << "thread " << t << " out of order";
        ASSERT_EQ(event.cli_id, cli_id);
        ++next[t];
    }
}
