// Test main of the tunnel's tests. Each run (one test case per process
// under CTest) trusts the test CA through the system store of a private
// mount namespace, since the plug-in verifies its HTTPS cloud against that
// store, and finds its printers through a device map of its own.

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "DeviceEmulator.h"
#include "PrivateTrust.h"
#include "TempDir.h"
#include "TrustedCa.h"
#include "TunnelWorld.h"

namespace tunnel_world {
const zvf_test::TestCerts* certs = nullptr;
std::filesystem::path device_map;
} // namespace tunnel_world

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (CTest's discovery) needs none of it.
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    zvf_test::TempDir dir;
    // The server certificate names the rating storage's bucket host too.
    const zvf_test::TestCerts certs = zvf_test::TestCerts::make(dir.path(), zvf_test::kTrustedBucketHosts);
    const std::string error = zvf_test::enter_private_trust_store(certs.ca_cert.string());
    if (!error.empty()) {
        std::fprintf(stderr, "cannot run without a private trust store: %s\n", error.c_str());
        return 1;
    }
    tunnel_world::certs = &certs;
    tunnel_world::device_map = dir.path() / "devices";
    zvf_tools::write_device_map(tunnel_world::device_map.string(), {});
    // Read by the P2P layer at every connect; set before any thread runs.
    setenv("ZELVO_P2P_DEVICE_MAP", tunnel_world::device_map.c_str(), 1);
    return RUN_ALL_TESTS();
}
