// Test main of programs that talk HTTPS to local peers: the process trusts
// a certificate authority of its own, made at start, before any thread runs.

#include <cstdio>

#include <gtest/gtest.h>

#include "TrustedCa.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs no peer.
    if (!::testing::GTEST_FLAG(list_tests)) {
        const std::string error = zvf_test::trust_test_ca();
        if (!error.empty()) {
            std::fprintf(stderr, "cannot trust the test certificate authority: %s\n", error.c_str());
            return 1;
        }
    }
    return RUN_ALL_TESTS();
}
