// Debug sources on threads of their own share one picture clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "zelvo_source.h"

TEST(DebugSourceThreads, EachPictureOfTheProcessGetsItsOwnTime)
{
    namespace fs = std::filesystem;
    zvf_test::TempDir dir;
    const fs::path previous = fs::current_path();
    // The debug source is made with an empty path, and the checks below expect it to play the 50
    // pictures named in pic/list under the current directory.
    fs::current_path(dir.path());
    fs::create_directory("pic");
    std::string list;
    for (int i = 0; i < 50; ++i) {
        const std::string name = "p" + std::to_string(i) + ".jpg";
        // Each picture starts with the JPEG start marker and then its own name, so no two files
        // are alike.
        zvf_test::write_file(fs::path("pic") / name, "\xff\xd8" + name);
        list += name + "\n";
    }
    zvf_test::write_file("pic/list", list);

    constexpr int kSources = 4;
    std::vector<std::vector<uint64_t>> times(kSources);
    std::vector<std::thread> threads;
    for (int s = 0; s < kSources; ++s) {
        // Each thread pushes only into its own times[s], so the shared vector needs no lock.
        threads.emplace_back([&times, s] {
            Zelvo_TunnelHandle handle = nullptr;
            if (Zelvo_Create(&handle, "zelvo:///debug/") != 0)
                return;
            Zelvo_Open(handle);
            Zelvo_StartStream(handle, false);
            __Zelvo_Sample sample{};
            // Reads on while the result is a sample (0) or "nothing now" (2); any other result
            // ends the loop.
            for (int result = 0; result == 0 || result == 2;) {
                result = Zelvo_ReadSample(handle, &sample);
                if (result == 0)
                    times[s].push_back(sample.decode_time);
            }
            Zelvo_Close(handle);
            Zelvo_Destroy(handle);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    // The directory is restored before any ASSERT can return early.
    fs::current_path(previous);

    std::set<uint64_t> all;
    for (const auto& own : times) {
        EXPECT_EQ(own.size(), 50u);
        EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
        all.insert(own.begin(), own.end());
    }
    // 4 sources × 50 pictures give 200 distinct times when no time is shared.
    ASSERT_EQ(all.size(), 200u);
    // One step of 100 ms per picture, none lost or shared.
    EXPECT_EQ(*all.rbegin() - *all.begin(), 199u * 1000000u);
}
