#pragma once

// Certificates that the whole test program trusts: made once per process
// by trust_test_ca(), which the program's main calls before any thread
// starts (see trusted_ca_main.cpp). An HTTPS CloudServer built with them is
// reached by the plug-in with its peer verification on.

#include <string>
#include <vector>

#include "TestCerts.h"

namespace zvf_test {

// Storage bucket hosts that the trusted server certificate names besides
// localhost: libcurl takes every "*.localhost" name to loopback, so a
// bucket "<name>" at the endpoint "localhost:<port>" reaches a local server.
inline const std::vector<std::string> kTrustedBucketHosts = {"zvf-ratings.localhost"};

// Makes the certificates and trusts their authority; empty text on
// success, else the reason. The process's trust store holds that authority
// alone, unless `with_system_authorities` keeps the system's beside it as
// on a user's machine (benchmarks). libcurl reads the whole store for every
// HTTPS connection: with the system's hundred and more authorities, a test
// that makes 150 requests took 57 s instead of 11 s, and the programs that
// use this store took two to three times the CPU under the sanitizers.
std::string trust_test_ca(bool with_system_authorities = false);
// The certificates made by trust_test_ca(); throws before it ran.
const TestCerts& trusted_certs();

} // namespace zvf_test
