// LAN tunnel throughput, handshake time and CPU per GB on loopback, beside
// OpenSSL used directly: a client and a server of this process over one
// loopback connection, blocking, with the same TLS 1.3 cipher suite,
// certificate, key exchange, records and read-ahead; both ends of either in
// this process, so CPU is the process's. The ratio tunnel/OpenSSL is of
// throughput (higher is better).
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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CpuTime.h"
#include "Mosquitto.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "zelvo_local_tunnel.h"

namespace {

using Clock = std::chrono::steady_clock;
// OpenSSL's first choice for TLS 1.3, which both of our ends negotiate.
const char* const kSuite = "TLS_AES_256_GCM_SHA384";

using zvf_bench::process_cpu;

// Retries a non-blocking call while it would block.
template <typename F>
int drive(F step)
{
    int r;
    // A step result of 2 means the call would block, so it is retried after a 20 µs sleep; any
    // other value ends the loop and is returned, and callers treat only 0 as success.
    while ((r = step()) == 2)
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    return r;
}

// One timed run: wall seconds, process CPU seconds spent in it, bytes received with each 16-byte
// header included, and whole messages received.
struct Result {
    double seconds = 0;
    double cpu = 0;
    size_t bytes = 0;
    size_t messages = 0;
};

// Throughput uses decimal units: 268435456 bytes in 0.5 s prints as 536.9 MB/s, and 2 s of CPU
// over those bytes as 7.45 s per GB.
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
    // Destroys both tunnel ends and then the server, so a caller that lends its server must set
    // server to null before the Pair goes out of scope.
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
    // A result of 2 from the accept is let through; the handshake is then carried on by the read
    // loop below.
    const int a = LocalServer_Accept(p.server, p.accepted);
    if (a != 0 && a != 2)
        return false;
    // A header with no payload, sent with a null data pointer; its arrival proves both ends
    // finished the handshake.
    const int32_t hello[4] = {0, 1, 0, 0};
    int32_t got[4] = {0, 0, 0, 0};
    int rw = 2, rr = 2;
    // One thread drives both ends in turn, each call returning 2 while it would block; the loop
    // ends once neither end is still pending.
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
        // Cleared before returning so the Pair destructor leaves the caller's server alive.
        p.server = nullptr;
        std::fprintf(stderr, "our tunnel did not connect\n");
        return r;
    }
    // Messages per run: 256 MiB of 1024-byte messages gives 262144, and of 65536-byte messages
    // 4096; any remainder of total is dropped.
    const size_t count = total / message;
    // Header and payload back to back: one TLS write per message.
    std::vector<char> record(16 + message, 'x');
    const int32_t header[4] = {static_cast<int32_t>(message), 0x3002, 0, 0};
    std::memcpy(record.data(), header, 16);
    std::vector<char> buffer(message);

    // Clocks start after the handshake, so only the transfer is timed; process CPU covers the
    // writer thread and this reading thread together.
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
    // The reader stops at the first failed read, so messages counts only what actually arrived.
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
    // Headers count as bytes, 1040 per 1024-byte message, matching openssl_direct, which counts
    // the whole record.
    r.bytes = received * (message + 16);
    p.server = nullptr; // owned by the caller
    return r;
}

// OpenSSL on its own: the tunnel's settings that matter for speed (suite,
// certificates, read-ahead), blocking sockets.
class OpensslPair {
public:
    OpensslPair(const std::filesystem::path& identity)
    {
        // Both contexts share one setup: TLS 1.3 only, the single suite, read-ahead, and the same
        // PEM file, which holds both certificate chain and key.
        m_server_ctx = SSL_CTX_new(TLS_server_method());
        m_client_ctx = SSL_CTX_new(TLS_client_method());
        for (SSL_CTX* ctx : {m_server_ctx, m_client_ctx}) {
            SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
            SSL_CTX_set_ciphersuites(ctx, kSuite);
            SSL_CTX_set_read_ahead(ctx, 1);
            SSL_CTX_use_certificate_chain_file(ctx, identity.c_str());
            SSL_CTX_use_PrivateKey_file(ctx, identity.c_str(), SSL_FILETYPE_PEM);
        }
        // The server asks the client for a certificate and its callback accepts any; the client
        // verifies nothing.
        SSL_CTX_set_verify(m_server_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        SSL_CTX_set_verify(m_client_ctx, SSL_VERIFY_NONE, nullptr);
        // Binding with port 0 from the zeroed address lets the kernel choose the port, which
        // getsockname then writes back into addr.
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (bind(m_listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(m_listener, 8) != 0 ||
            getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            throw std::runtime_error("reference: cannot listen");
        m_address = addr;
    }
    ~OpensslPair()
    {
        // Connections are freed before the contexts they were made from.
        end();
        close(m_listener);
        SSL_CTX_free(m_server_ctx);
        SSL_CTX_free(m_client_ctx);
    }
    // A copy would free both contexts and close the listener a second time.
    OpensslPair(const OpensslPair&) = delete;
    OpensslPair& operator=(const OpensslPair&) = delete;

    // A new connection, handshake done on both ends (the server's on a thread).
    bool connect()
    {
        // Any earlier connection is torn down first, so each run starts on a fresh one.
        end();
        const int client_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The connect completes against the listen backlog before accept4 runs, so one thread can
        // do both.
        if (::connect(client_fd, reinterpret_cast<const sockaddr*>(&m_address), sizeof(m_address)) != 0) {
            close(client_fd);
            return false;
        }
        // Socket options as the tunnel leaves them (Nagle's algorithm on).
        const int server_fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        m_client = SSL_new(m_client_ctx);
        m_server = SSL_new(m_server_ctx);
        SSL_set_fd(m_client, client_fd);
        SSL_set_fd(m_server, server_fd);
        int accepted = 0;
        // Both handshakes block, so the server side runs on its own thread; called in turn on one
        // thread they would wait on each other.
        std::thread server([&] { accepted = SSL_accept(m_server); });
        const int connected = SSL_connect(m_client);
        server.join();
        return connected == 1 && accepted == 1;
    }
    SSL* client() const { return m_client; }
    SSL* server() const { return m_server; }

private:
    void end()
    {
        for (SSL** ssl : {&m_client, &m_server}) {
            if (*ssl) {
                // The descriptor is read before SSL_free, closed after it, and the pointer cleared
                // so repeated calls do nothing.
                const int fd = SSL_get_fd(*ssl);
                SSL_free(*ssl);
                close(fd);
                *ssl = nullptr;
            }
        }
    }

    SSL_CTX* m_server_ctx = nullptr;
    SSL_CTX* m_client_ctx = nullptr;
    int m_listener = -1;
    sockaddr_in m_address{};
    SSL* m_client = nullptr;
    SSL* m_server = nullptr;
};

// The same messages as ours(): one write of header and payload per
// message, read back as they come.
Result openssl_direct(OpensslPair& pair, size_t message, size_t total)
{
    Result r;
    if (!pair.connect()) {
        std::fprintf(stderr, "openssl reference did not connect\n");
        return r;
    }
    const size_t count = total / message;
    std::vector<char> record(16 + message, 'x');
    const int32_t header[4] = {static_cast<int32_t>(message), 0x3002, 0, 0};
    std::memcpy(record.data(), header, 16);
    // SSL_read returns whatever has arrived, not whole records, so bytes are counted; the min
    // keeps the last read from asking past the expected total.
    std::vector<char> buffer(record.size());
    const size_t bytes = count * record.size();

    const double cpu0 = process_cpu();
    const auto t0 = Clock::now();
    std::thread writer([&] {
        for (size_t i = 0; i < count; ++i) {
            if (SSL_write(pair.client(), record.data(), static_cast<int>(record.size())) <= 0) {
                std::fprintf(stderr, "reference write failed\n");
                return;
            }
        }
    });
    size_t got = 0;
    while (got < bytes) {
        const int n = SSL_read(pair.server(), buffer.data(),
                               static_cast<int>(std::min(buffer.size(), bytes - got)));
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    writer.join();
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.cpu = process_cpu() - cpu0;
    r.bytes = got;
    // Whole records are derived from bytes: 262144 × 1040 bytes gives back 262144 messages.
    r.messages = got / record.size();
    return r;
}

void handshakes(int port, LocalServer* server, int count)
{
    std::vector<double> ms;
    const double cpu0 = process_cpu();
    for (int i = 0; i < count; ++i) {
        // A new connection per iteration; its teardown at the end of the iteration falls outside
        // the timed span but inside the CPU total.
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
    // Indices after sorting: with 200 handshakes the median is element 100 and p90 element 180; a
    // failed handshake returns before this, printing nothing.
    std::sort(ms.begin(), ms.end());
    std::printf("handshake (both ends, one thread, EC P-256, TLS 1.3): median %.2f ms, p90 %.2f ms, CPU %.2f ms each\n",
                ms[ms.size() / 2], ms[ms.size() * 9 / 10], cpu * 1000 / count);
}

} // namespace

int main(int argc, char** argv)
{
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
    const int handshake_count = argc > 2 ? std::atoi(argv[2]) : 200;
    // MiB to bytes: the default 256 becomes 268435456.
    const size_t total = mib << 20;

    zvf_test::TempDir dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    const auto identity = dir.path() / "identity.pem";
    // Certificate and key are concatenated into one 0600 file, set in ZELVO_LOCAL_CERT_FILE before
    // the tunnel server is created and later given to OpensslPair, so both sides serve the same
    // identity.
    zvf_test::write_file(identity, zvf_test::read_file(certs.server_cert) + zvf_test::read_file(certs.server_key));
    chmod(identity.c_str(), 0600);
    setenv("ZELVO_LOCAL_CERT_FILE", identity.c_str(), 1);

    LocalServer* server = nullptr;
    int port = 0;
    // Each attempt tries a new port; after five failed creations the program exits with status 1.
    for (int attempt = 0; attempt < 5 && server == nullptr; ++attempt) {
        port = zvf_test::free_tcp_port();
        if (LocalServer_Create(&server, "127.0.0.1", port) != 0)
            server = nullptr;
    }
    if (server == nullptr) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }

    std::printf("%zu MiB per run over 127.0.0.1, %s; openssl: OpenSSL's own client and server in this process\n",
                mib, kSuite);
    OpensslPair reference(identity);
    int status = 0;
    // For each size the tunnel runs before OpenSSL on the same server and reference pair, and each
    // run opens its own connection.
    for (const size_t message : {size_t{1024}, size_t{65536}}) {
        const Result a = ours(port, server, message, total);
        const Result b = openssl_direct(reference, message, total);
        print("tunnel", message, a);
        print("openssl", message, b);
        const double ratio = (static_cast<double>(a.bytes) / a.seconds) / (static_cast<double>(b.bytes) / b.seconds);
        std::printf("         tunnel/openssl throughput %.2fx (higher is better; goal at least 0.8x)\n", ratio);
        // A run that moved no bytes makes the exit status 1, though its line and ratio are still
        // printed.
        if (a.bytes == 0 || b.bytes == 0)
            status = 1;
    }
    // Handshakes reuse the same server, which is destroyed only after them.
    handshakes(port, server, handshake_count);
    LocalServer_Destroy(server);
    return status;
}
