// The memory of secrets is written by the threads that receive secrets and
// read by every thread that logs: lines written while secrets arrive are
// whole and masked.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "LogMask.h"
#include "TempDir.h"
#include "core/LogText.h"
#include "core/Logging.h"

TEST(LogMaskThreads, LinesLoggedWhileSecretsArriveAreMasked)
{
    zvf_test::TempDir dir;
    const auto file = dir.path() / "threads.log";
    ASSERT_TRUE(start_logging(file.string()));
    constexpr int kSecrets = 200;
    auto secret = [](int i) { return "thread-secret-" + std::to_string(1000 + i) + "-x"; };
    std::atomic<int> remembered{0};
    std::thread receiving([&] {
        for (int i = 0; i < kSecrets; ++i) {
            ZVF::remember_secret(secret(i));
            remembered.store(i + 1);
        }
    });
    std::vector<std::thread> logging;
    for (int t = 0; t < 3; ++t) {
        logging.emplace_back([&] {
            while (remembered.load() == 0)
                std::this_thread::yield();
            for (int round = 0; round < 300; ++round) {
                // Only secrets remembered before the line is written must go.
                get_logger()->info("reply: {}", "{\"echo\":\"" + secret(round % remembered.load()) + "\"}");
            }
        });
    }
    receiving.join();
    for (std::thread& t : logging)
        t.join();
    stop_logging();
    const std::vector<std::string> lines = zvf_test::read_lines(file);
    ASSERT_EQ(lines.size(), 901u); // "init log" and the replies
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find("thread-secret-"), std::string::npos) << line;
        if (line.find("reply: ") != std::string::npos) {
            EXPECT_NE(line.find(R"({"echo":"<redacted>"})"), std::string::npos) << line;
        }
    }
}

TEST(LogMaskThreads, ValuesRememberedHeldAndLetGoByManyThreadsStayMaskedWhileLinesAreMasked)
{
    // Writers that make the automata move between levels and come back to
    // be reused, while searches still hold the ones before: credentials one
    // by one, replies of values of one request, and credentials held and
    // let go in turn.
    constexpr int kRounds = 400;
    auto credential = [](int i) { return "cred-" + std::to_string(100000 + i) + "-z"; };
    auto held = [](int i) { return "held-" + std::to_string(100000 + i) + "-z"; };
    std::atomic<int> credentials{0};
    std::atomic<int> holds{0};
    std::atomic<bool> done{false};
    std::atomic<int> checked{0};
    // Every few rounds a writer waits for a check made since its last wait,
    // so that checks run among the writes however fast the writes are.
    auto let_a_check_run = [&](int& seen) {
        while (checked.load() <= seen)
            std::this_thread::yield();
        seen = checked.load();
    };
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        int seen = 0;
        for (int i = 0; i < kRounds; ++i) {
            logmask::remember_credential(credential(i));
            credentials.store(i + 1);
            if ((i + 1) % 40 == 0)
                let_a_check_run(seen);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds / 4; ++i) {
            logmask::Batch reply;
            for (int k = 0; k < 20; ++k)
                reply.remember_url("https://h/o?Signature=sig-" + std::to_string(i * 20 + k) + "-abcdef");
        }
    });
    threads.emplace_back([&] {
        logmask::Held holder;
        int seen = 0;
        for (int i = 0; i < kRounds; ++i) {
            holder.hold({held(i)});
            holds.store(i + 1);
            if ((i + 1) % 40 == 0)
                let_a_check_run(seen);
        }
    });
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                const int c = credentials.load();
                const int h = holds.load();
                if (c == 0 || h == 0)
                    continue;
                const std::string line = "[" + credential(c - 1) + "] [" + held(h - 1) + "]";
                EXPECT_EQ(logmask::mask_line(line), "[<redacted>] [<redacted>]") << line;
                checked.fetch_add(1);
            }
        });
    }
    for (size_t i = 0; i < 3; ++i)
        threads[i].join();
    done.store(true);
    for (size_t i = 3; i < threads.size(); ++i)
        threads[i].join();
    EXPECT_GT(checked.load(), 0);
    for (int i = 0; i < kRounds; ++i)
        ASSERT_EQ(logmask::mask_line("[" + credential(i) + "] [" + held(i) + "]"), "[<redacted>] [<redacted>]") << i;
}
