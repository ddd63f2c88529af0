#pragma once

// A certificate authority and a server certificate for "localhost" and
// 127.0.0.1, made with the openssl tool at test time.

#include <filesystem>
#include <string>
#include <vector>

namespace zvf_test {

struct TestCerts {
    std::filesystem::path dir;
    std::filesystem::path ca_cert;
    std::filesystem::path ca_key;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;

    // Creates the files in dir (which must exist); the server certificate
    // also names the given host names. Throws on failure.
    static TestCerts make(const std::filesystem::path& dir, const std::vector<std::string>& more_names = {});
};

} // namespace zvf_test
