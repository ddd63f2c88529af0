// The memory of secrets is written by the threads that receive secrets and
// read by every thread that logs: lines written while secrets arrive are
// whole and masked.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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
