// Host callbacks, the main-thread queue and the HTTP error hook, on the
// account manager itself.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "CloudServer.h"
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

// The host may replace a callback from inside it: the running one is kept
// until its call returns, then released.
TEST(HostCallbacks, ACallbackReplacedWhileItRunsIsReleasedAfterItsCall)
{
    AccountManager am;
    auto token = std::make_shared<int>(0);
    std::vector<long> uses;
    am.set_on_message_fn([&am, &uses, token](std::string, std::string) {
        am.set_on_message_fn([](std::string, std::string) {});
        uses.push_back(token.use_count()); // still held by this call
    });
    am.call_host(&AccountManager::on_message_fn, std::string("DEV"), std::string("{}"));
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_GE(uses[0], 2);
    EXPECT_EQ(token.use_count(), 1) << "the replaced callback is released once its call is done";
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

TEST(HostCallbacks, TearDownFromARequestsOwnCallbackWaitsOnlyForTheOthers)
{
    zvf_test::Watchdog watchdog(30s);
    zvf_test::CloudServer server;
    server.reply("GET", "/fail", zvf_test::Reply::json("{}", 500));
    server.reply("GET", "/other", zvf_test::Reply::json("{}"));
    // Another request's callback is still running when tear-down begins.
    std::atomic<bool> other_inside{false};
    std::atomic<bool> other_done{false};
    ZVF::Http::get(server.base_url() + "/other")
        .on_complete([&](std::string, unsigned) {
            other_inside = true;
            std::this_thread::sleep_for(300ms);
            other_done = true;
        })
        .perform();
    while (!other_inside)
        std::this_thread::sleep_for(1ms);
    // An agent destroyed from the HTTP-error callback of a query tears down
    // on that query's thread: an hour's wait for it would hang the host.
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> all_done;
    bool other_done_then = false;
    ZVF::Http::get(server.base_url() + "/fail")
        .on_error([&](std::string, std::string, unsigned) {
            const bool done = ZVF::Http::cancel_all_async(std::chrono::hours(1));
            std::lock_guard<std::mutex> lock(mutex);
            all_done = done;
            other_done_then = other_done;
            changed.notify_all();
        })
        .perform();
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return all_done.has_value(); }));
    EXPECT_TRUE(*all_done);
    EXPECT_TRUE(other_done_then) << "the other request's callback had ended";
}

TEST(HostCallbacks, SequenceIdStartsAt50000AndIsShared)
{
    const uint32_t first = AccountManager::m_sequence_id.fetch_add(1);
    EXPECT_GE(first, 50000u);
    EXPECT_EQ(AccountManager::m_sequence_id.load(), first + 1);
}
