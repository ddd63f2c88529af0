#pragma once

// Shared pieces of the LAN tunnel tests: a certificate made at test time
// and named by the tunnel's setting, owning handles, and loops that drive
// non-blocking calls.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "Mosquitto.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "zelvo_local_tunnel.h"

namespace zvf_local_test {

using TunnelPtr = std::unique_ptr<LocalTunnel, void (*)(LocalTunnel*)>;
using ServerPtr = std::unique_ptr<LocalServer, void (*)(LocalServer*)>;

inline TunnelPtr make_tunnel()
{
    LocalTunnel* t = nullptr;
    EXPECT_EQ(LocalTunnel_Create(&t), 0);
    return TunnelPtr(t, LocalTunnel_Destroy);
}

// A listening server on 127.0.0.1 and its port.
struct Listening {
    ServerPtr server{nullptr, LocalServer_Destroy};
    int port = 0;
};

inline Listening make_server()
{
    Listening l;
    for (int attempt = 0; attempt < 5 && !l.server; ++attempt) {
        l.port = zvf_test::free_tcp_port();
        LocalServer* s = nullptr;
        if (LocalServer_Create(&s, "127.0.0.1", l.port) == 0)
            l.server.reset(s);
    }
    EXPECT_TRUE(l.server);
    return l;
}

// The certificate and key of this process in one file, named by the
// tunnel's setting before any tunnel runs: servers show it, clients
// present it when a server asks.
class Identity : public ::testing::Environment {
public:
    void SetUp() override
    {
        m_dir = std::make_unique<zvf_test::TempDir>();
        certs = zvf_test::TestCerts::make(m_dir->path());
        file = m_dir->path() / "identity.pem";
        zvf_test::write_file(file, zvf_test::read_file(certs.server_cert) + zvf_test::read_file(certs.server_key));
        chmod(file.c_str(), 0600);
        setenv("ZELVO_LOCAL_CERT_FILE", file.c_str(), 1);
    }
    void TearDown() override { m_dir.reset(); }

    const std::filesystem::path& dir() const { return m_dir->path(); }

    zvf_test::TestCerts certs;
    std::filesystem::path file;

private:
    std::unique_ptr<zvf_test::TempDir> m_dir;
};

// The one identity of the test process; GoogleTest owns it once it is
// registered as an environment.
inline Identity& identity()
{
    static Identity* const instance = new Identity;
    return *instance;
}

// Calls step until it returns something other than 2 (would block); its
// last result, or 2 after the time-out.
inline int until_done(const std::function<int()>& step, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int r = 2;
    while ((r = step()) == 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return r;
}

// Drives two non-blocking calls in turn (say a writer and its reader)
// until neither would block; each result is stored once it is final.
inline void until_both_done(const std::function<int()>& a, int& ra, const std::function<int()>& b, int& rb,
                            std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    ra = rb = 2;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((ra == 2 || rb == 2) && std::chrono::steady_clock::now() < deadline) {
        if (ra == 2)
            ra = a();
        if (rb == 2)
            rb = b();
        if (ra == 2 || rb == 2)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

// A message laid out as the wire has it: header then payload.
inline std::string frame(int32_t type, int32_t flags, const std::string& payload)
{
    const int32_t header[4] = {static_cast<int32_t>(payload.size()), type, flags, 0};
    return std::string(reinterpret_cast<const char*>(header), sizeof(header)) + payload;
}

inline std::string pattern(size_t size, unsigned seed = 1)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xff);
    return s;
}

} // namespace zvf_local_test
