// Host callbacks, the main-thread queue and the HTTP error hook, on the
// account manager itself.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "Watchdog.h"
#include "core/AccountManager.h"
#include "core/Http.h"

using ZVF::AccountManager;
using namespace std::chrono_literals;

TEST(HostCallbacks, UnsetCallbacksAreSkippedAndSettersReplace)
{
    AccountManager am;
    // Unset: nothing happens, nothing throws.
    am.call_host(&AccountManager::on_message_fn, std::string("DEV"), std::string("{}"));

    std::vector<std::string> seen;
    am.set_on_message_fn([&](std::string dev, std::string msg) { seen.push_back("first:" + dev + msg); });
    am.set_on_message_fn([&](std::string dev, std::string msg) { seen.push_back("second:" + dev + msg); });
    am.call_host(&AccountManager::on_message_fn, std::string("DEV"), std::string("{}"));
    ASSERT_EQ(seen, std::vector<std::string>{"second:DEV{}"});

    am.set_on_message_fn(nullptr);
    am.call_host(&AccountManager::on_message_fn, std::string("DEV"), std::string("{}"));
    EXPECT_EQ(seen.size(), 1u);
}

TEST(HostCallbacks, QueueOnMainDropsTasksWithoutAQueue)
{
    AccountManager am;
    auto token = std::make_shared<int>(0);
    bool ran = false;
    am.queue_on_main([token, &ran] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(token.use_count(), 1) << "a dropped task must be destroyed, not kept";

    std::vector<std::function<void()>> queued;
    am.set_queue_on_main_fn([&](std::function<void()> task) { queued.push_back(std::move(task)); });
    am.queue_on_main([&ran] { ran = true; });
    EXPECT_FALSE(ran) << "the task runs on the host's main thread, not here";
    ASSERT_EQ(queued.size(), 1u);
    queued.front()();
    EXPECT_TRUE(ran);
}

TEST(HostCallbacks, HttpErrorHookReachesTheHostUntilTearDown)
{
    zvf_test::TempDir dir;
    std::vector<std::pair<unsigned, std::string>> errors;
    {
        AccountManager am;
        am.set_config_dir(dir.str());
        am.init_log();
        // Without a host callback the hook does nothing.
        ZVF::Http::call_global_handler("nf", "", 404);
        am.set_on_http_error_fn([&](unsigned status, std::string body) { errors.emplace_back(status, body); });
        ZVF::Http::call_global_handler("nf", "", 404);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, 404u);
    EXPECT_EQ(errors[0].second, "nf");
    // The manager is gone: the hook must not reach it (a use after free
    // shows under the address sanitizer).
    ZVF::Http::call_global_handler("late", "", 500);
    EXPECT_EQ(errors.size(), 1u);
}

TEST(HostCallbacks, HttpErrorHookHoldsNoLockWhileTheHostRuns)
{
    zvf_test::TempDir dir;
    zvf_test::Watchdog watchdog(30s);
    // The host tears the manager down from inside its own callback.
    {
        auto am = std::make_unique<AccountManager>();
        am->set_config_dir(dir.str());
        am->init_log();
        int calls = 0;
        am->set_on_http_error_fn([&](unsigned, std::string) {
            ++calls;
            am.reset();
        });
        ZVF::Http::call_global_handler("x", "", 500);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(am, nullptr);
    }
    // Tear-down on another thread waits for a callback still running.
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    std::atomic<bool> left{false};
    auto am = std::make_unique<AccountManager>();
    am->set_config_dir(dir.str());
    am->init_log();
    am->set_on_http_error_fn([&](unsigned, std::string) {
        inside = true;
        while (!release)
            std::this_thread::sleep_for(1ms);
        left = true;
    });
    std::thread caller([] { ZVF::Http::call_global_handler("x", "", 500); });
    while (!inside)
        std::this_thread::sleep_for(1ms);
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        release = true;
    });
    am.reset();
    EXPECT_TRUE(left.load()) << "the manager went while its callback still ran";
    caller.join();
    releaser.join();
}

TEST(HostCallbacks, SequenceIdStartsAt50000AndIsShared)
{
    const uint32_t first = AccountManager::m_sequence_id.fetch_add(1);
    EXPECT_GE(first, 50000u);
    EXPECT_EQ(AccountManager::m_sequence_id.load(), first + 1);
}
