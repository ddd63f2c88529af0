// Test main of the LAN source and relay program: every run (one test case
// per process under CTest) happens in a private network namespace, because
// the printer's default port and the relay's port are fixed; and one
// certificate per process is named by the tunnel's setting before any test
// runs, so that the relay's server has one and its client presents it.

#include <cstdio>

#include <gtest/gtest.h>

#include "LocalTunnelPeers.h"
#include "netns.h"

namespace zvf_local_test {

Identity& identity()
{
    // Owned by GoogleTest once registered.
    static Identity* const instance = new Identity;
    return *instance;
}

} // namespace zvf_local_test

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        const std::string error = zvf_tools::enter_private_netns();
        if (!error.empty()) {
            std::fprintf(stderr, "cannot run without a private network namespace: %s\n", error.c_str());
            return 1;
        }
    }
    ::testing::AddGlobalTestEnvironment(&zvf_local_test::identity());
    return RUN_ALL_TESTS();
}
