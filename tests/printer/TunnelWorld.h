#pragma once

// What the main of the tunnel's tests sets up for every case: a CA that the
// plug-in trusts through the system store (in the process's own mount
// namespace) with a server certificate for localhost, and the device map
// that our P2P platform layer reads.

#include <filesystem>

#include "TestCerts.h"

namespace tunnel_world {

extern const zvf_test::TestCerts* certs;
extern std::filesystem::path device_map;

} // namespace tunnel_world
