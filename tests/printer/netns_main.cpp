// Test main of the programs that need fixed ports or send SSDP traffic:
// every run (one test case per process under CTest) happens in a private
// network namespace, so nothing is sent or joined on the machine's real
// interfaces and parallel runs do not share ports such as 2021.

#include <cstdio>

#include <gtest/gtest.h>

#include "netns.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) sends nothing.
    if (!::testing::GTEST_FLAG(list_tests)) {
        const std::string error = zvf_tools::enter_private_netns();
        if (!error.empty()) {
            std::fprintf(stderr, "cannot run without a private network namespace: %s\n", error.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
