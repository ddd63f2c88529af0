// LAN tunnel throughput, handshake time and CPU per GB on loopback, beside
// the openssl tool piping the same bytes (s_client -> s_server) with the
// same TLS 1.3 cipher suite, certificate and key exchange.
//
// usage: bench_local_tunnel [MiB per run (default 256)] [handshakes (default 200)]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "CpuTime.h"
#include "Mosquitto.h"
#include "OpensslPeer.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "zelvo_local_tunnel.h"

namespace {

using Clock = std::chrono::steady_clock;
// OpenSSL's first choice for TLS 1.3, which both of our ends negotiate.
const char* const kSuite = "TLS_AES_256_GCM_SHA384";

using zvf_bench::cpu_seconds;
using zvf_bench::process_cpu;

// Retries a non-blocking call while it would block.
template <typename F>
int drive(F step)
{
    int r;
    while ((r = step()) == 2)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    return r;
}

struct Result {
    double seconds = 0;
    double cpu = 0;
    size_t bytes = 0;
    size_t messages = 0;
};

void print(const char* who, size_t message, const Result& r)
{
    const double mb = static_cast<double>(r.bytes) / 1e6;
    std::printf("%-8s %6zu B messages: %9.1f MB/s %10.0f msg/s  CPU %5.2f s per GB\n", who, message, mb / r.seconds,
                static_cast<double>(r.messages) / r.seconds, r.cpu / (static_cast<double>(r.bytes) / 1e9));
}

struct Pair {
    LocalServer* server = nullptr;
    LocalTunnel* client = nullptr;
    LocalTunnel* accepted = nullptr;
    ~Pair()
    {
        LocalTunnel_Destroy(client);
        LocalTunnel_Destroy(accepted);
        LocalServer_Destroy(server);
    }
};

bool connect_pair(Pair& p, int port)
{
    LocalTunnel_Create(&p.client);
    LocalTunnel_Create(&p.accepted);
    if (LocalTunnel_Open(p.client, "127.0.0.1", port) != 0)
        return false;
    const int a = LocalServer_Accept(p.server, p.accepted);
    if (a != 0 && a != 2)
        return false;
    const int32_t hello[4] = {0, 1, 0, 0};
    int32_t got[4] = {0, 0, 0, 0};
    int rw = 2, rr = 2;
    while (rw == 2 || rr == 2) {
        if (rw == 2)
            rw = LocalTunnel_Write(p.client, hello, nullptr);
        if (rr == 2)
            rr = LocalTunnel_Read(p.accepted, got, nullptr);
    }
    return rw == 0 && rr == 0;
}

Result ours(int port, LocalServer* server, size_t message, size_t total)
{
    Pair p;
    p.server = server;
    Result r;
    if (!connect_pair(p, port)) {
        p.server = nullptr;
        std::fprintf(stderr, "our tunnel did not connect\n");
        return r;
    }
    const size_t count = total / message;
    // Header and payload back to back: one TLS write per message.
    std::vector<char> record(16 + message, 'x');
    const int32_t header[4] = {static_cast<int32_t>(message), 0x3002, 0, 0};
    std::memcpy(record.data(), header, 16);
    std::vector<char> buffer(message);

    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    std::thread writer([&] {
        for (size_t i = 0; i < count; ++i) {
            if (drive([&] {
                    return LocalTunnel_Write(p.client, reinterpret_cast<const int32_t*>(record.data()),
                                             record.data() + 16);
                }) != 0) {
                std::fprintf(stderr, "write failed\n");
                return;
            }
        }
    });
    size_t received = 0;
    for (size_t i = 0; i < count; ++i) {
        int32_t got[4];
        if (drive([&] {
                got[0] = static_cast<int32_t>(buffer.size());
                return LocalTunnel_Read(p.accepted, got, buffer.data());
            }) != 0)
            break;
        ++received;
    }
    writer.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = process_cpu() - cpu0;
    r.messages = received;
    r.bytes = received * (message + 16);
    p.server = nullptr; // owned by the caller
    return r;
}

Result openssl_pipe(const zvf_test::TestCerts& certs, const std::filesystem::path& dir, size_t message, size_t total)
{
    Result r;
    auto server = zvf_test::OpensslPeer::server(dir, certs.server_cert, certs.server_key,
                                                {"-tls1_3", "-ciphersuites", kSuite});
    auto client = zvf_test::OpensslPeer::client(dir, server.port(), {"-tls1_3", "-ciphersuites", kSuite});
    const size_t count = total / message;
    std::string record(16 + message, 'x');
    const int32_t header[4] = {static_cast<int32_t>(message), 0x3002, 0, 0};
    std::memcpy(record.data(), header, 16);
    // The tool reads its input in chunks of its own; feed it in large ones.
    std::string chunk;
    const size_t per_chunk = std::max<size_t>(1, (1 << 20) / record.size());
    for (size_t i = 0; i < per_chunk; ++i)
        chunk += record;
    // Wait for the handshake: one record through, not timed.
    client.send(record);
    if (server.drain(record.size()) != record.size()) {
        std::fprintf(stderr, "openssl pipe did not connect\n");
        return r;
    }
    const size_t bytes = count * record.size();
    const auto t0 = Clock::now();
    std::thread feeder([&] {
        for (size_t sent = 0; sent < bytes;) {
            const size_t n = std::min(chunk.size(), bytes - sent);
            client.send(chunk.substr(0, n));
            sent += n;
        }
    });
    const size_t got = server.drain(bytes);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    feeder.join();
    server.kill();
    client.kill();
    r.cpu = cpu_seconds(server.usage()) + cpu_seconds(client.usage());
    r.bytes = got;
    r.messages = got / record.size();
    return r;
}

void handshakes(int port, LocalServer* server, int count)
{
    std::vector<double> ms;
    const double cpu0 = process_cpu();
    for (int i = 0; i < count; ++i) {
        Pair p;
        p.server = server;
        const auto t0 = Clock::now();
        const bool ok = connect_pair(p, port);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        p.server = nullptr;
        if (!ok) {
            std::fprintf(stderr, "handshake failed\n");
            return;
        }
    }
    const double cpu = process_cpu() - cpu0;
    std::sort(ms.begin(), ms.end());
    std::printf("handshake (both ends, one thread, EC P-256, TLS 1.3): median %.2f ms, p90 %.2f ms, CPU %.2f ms each\n",
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], cpu * 1000 / count);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int handshake_count = argc > 2 ? std::atoi(argv[2]) : 200;
    const size_t total = mib << 20;

    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    const auto identity = dir.path() / "identity.pem";
    zvf_test::write_file(identity, zvf_test::read_file(certs.server_cert) + zvf_test::read_file(certs.server_key));
    chmod(identity.c_str(), 0600);
    setenv("ZELVO_LOCAL_CERT_FILE", identity.c_str(), 1);

    LocalServer* server = nullptr;
    int port = 0;
    for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
        port = zvf_test::free_tcp_port();
        if (LocalServer_Create(&server, "127.0.0.1", port) != 0)
            server = nullptr;
    }
    if (server == nullptr) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }

    std::printf("%zu MiB per run over 127.0.0.1, %s; openssl: s_client | s_server, CPU of both tools\n", mib, kSuite);
    int status = 0;
    for (const size_t message : {size_t{1024}, size_t{65536}}) {
        const Result a = ours(port, server, message, total);
        const Result b = openssl_pipe(certs, dir.path(), message, total);
        print("tunnel", message, a);
        print("openssl", message, b);
        const double ratio = (static_cast<double>(a.bytes) / a.seconds) / (static_cast<double>(b.bytes) / b.seconds);
        std::printf("         ratio %.2fx (goal >= 0.8x)\n", ratio);
        if (a.bytes == 0 || b.bytes == 0)
            status = 1;
    }
    handshakes(port, server, handshake_count);
    LocalServer_Destroy(server);
    return status;
}
