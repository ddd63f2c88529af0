// Counting who is inside something that is torn down: admission until
// closed, waits that end by a deadline and never wait for the waiting
// thread's own passes, and the last one out running the release.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "core/Occupancy.h"

namespace {

using ZVF::Occupancy;
using namespace std::chrono_literals;

TEST(Occupancy, AdmitsUntilClosedAndWaitsForOthersOnly)
{
    Occupancy occupancy;
    {
        Occupancy::Pass outer(occupancy);
        Occupancy::Pass nested(occupancy);
        ASSERT_TRUE(outer && nested);
        // here() counts this thread's passes only: the other thread sees 1 while this one holds 2,
        // and inside() below counts everyone's.
        EXPECT_EQ(occupancy.here(), 2u);
        // Only this thread is inside: nothing to wait for.
        EXPECT_TRUE(occupancy.wait(Occupancy::Clock::now()));

        std::atomic<bool> leave{false};
        std::atomic<bool> entered{false};
        std::thread other([&] {
            Occupancy::Pass pass(occupancy);
            EXPECT_EQ(occupancy.here(), 1u);
            entered = true;
            zvf_test::eventually([&] { return leave.load(); });
        });
        ASSERT_TRUE(zvf_test::eventually([&] { return entered.load(); }));
        occupancy.close();
        // Passes taken before close() stay valid, but any new Pass or Hold tests false afterwards,
        // even on a thread already inside.
        EXPECT_FALSE(Occupancy::Pass(occupancy)) << "a newcomer passed a closed occupancy";
        EXPECT_FALSE(Occupancy::Hold(occupancy));
        const auto start = Occupancy::Clock::now();
        // The other thread's pass is still held, so wait gives up at the deadline with false, no
        // earlier than 200 ms.
        EXPECT_FALSE(occupancy.wait(start + 200ms)) << "the other thread's pass was not waited for";
        EXPECT_GE(Occupancy::Clock::now() - start, 200ms);
        leave = true;
        // Once the other thread leaves, wait returns true even though this thread still holds
        // outer and nested.
        EXPECT_TRUE(occupancy.wait(Occupancy::Clock::now() + 10s));
        other.join();
    }
    EXPECT_EQ(occupancy.inside(), 0u);
}

TEST(Occupancy, AHoldIsCountedWhereverItGoesAndIsNoThreadsOwn)
{
    Occupancy occupancy;
    // A Hold is not tied to the thread that takes it, so wait below counts it even though it was
    // taken on this thread.
    Occupancy::Hold hold(occupancy);
    ASSERT_TRUE(hold);
    // Taken here for a thread that drops it as its last step.
    EXPECT_FALSE(occupancy.wait(Occupancy::Clock::now() + 50ms));
    // The hold moves into the worker; reset() ends it about 100 ms later, and that is when the
    // wait below returns true.
    std::thread worker([hold = std::move(hold)]() mutable {
        std::this_thread::sleep_for(100ms);
        hold.reset();
    });
    EXPECT_TRUE(occupancy.wait(Occupancy::Clock::now() + 10s));
    worker.join();
}

TEST(Occupancy, TheLastToLeaveRunsTheReleaseOnce)
{
    struct Case {
        const char* why;
        int others; // threads inside when it closes
    };
    // Case 0 covers a release with no one inside, and case 8 covers many threads leaving at once,
    // where only the last may release.
    for (const Case c : {Case{"no one inside: at once", 0}, Case{"one inside", 1}, Case{"many inside", 8}}) {
        SCOPED_TRACE(c.why);
        auto occupancy = std::make_unique<Occupancy>();
        std::atomic<int> released{0};
        std::atomic<int> entered{0};
        std::atomic<bool> leave{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < c.others; ++i) {
            threads.emplace_back([&] {
                Occupancy::Pass pass(*occupancy);
                ++entered;
                zvf_test::eventually([&] { return leave.load(); });
            });
        }
        ASSERT_TRUE(zvf_test::eventually([&] { return entered == c.others; }));
        occupancy->close_then([&] { ++released; });
        // With no one inside, close_then runs the release before returning; otherwise it must wait
        // for the last pass to end.
        EXPECT_EQ(released, c.others == 0 ? 1 : 0);
        // Newcomers turned away meanwhile never release it early, nor twice.
        std::thread knocking([&] {
            // Each refused Pass is built and destroyed again here, while the real passes are still
            // held or leaving.
            while (released == 0) {
                Occupancy::Pass knock(*occupancy);
                EXPECT_FALSE(knock);
            }
        });
        leave = true;
        for (std::thread& t : threads)
            t.join();
        EXPECT_TRUE(zvf_test::eventually([&] { return released.load() == 1; }));
        knocking.join();
        EXPECT_EQ(released, 1);
    }
}

TEST(Occupancy, ATagTellsWhatThisThreadIsInside)
{
    static const char kHandlers[] = "handlers";
    Occupancy tagged;
    tagged.set_tag(kHandlers);
    Occupancy other;
    Occupancy::Pass outer(other);
    // A pass of the untagged occupancy does not count, and leaving the tagged one makes this false
    // again.
    EXPECT_FALSE(Occupancy::inside_tagged(kHandlers));
    {
        Occupancy::Pass pass(tagged);
        EXPECT_TRUE(Occupancy::inside_tagged(kHandlers));
    }
    EXPECT_FALSE(Occupancy::inside_tagged(kHandlers));
}

} // namespace
