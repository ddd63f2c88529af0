// Test main of the LAN tunnel programs: one certificate per process, named
// by the tunnel's setting before any test runs.

#include <gtest/gtest.h>

#include "LocalTunnelPeers.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Certificate failures need a process whose TLS contexts are not made
    // yet: death tests re-run the program for them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::testing::AddGlobalTestEnvironment(&zvf_local_test::identity());
    return RUN_ALL_TESTS();
}
