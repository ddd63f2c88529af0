// The LAN tunnel against an independent TLS implementation: the openssl
// tool as server (for our client) and as client (for our server). It moves
// the raw bytes, so the test writes the frames itself, whole, split or
// broken.

#include <cerrno>
#include <climits>
#include <csignal>

#include "LocalTunnelPeers.h"
#include "OpensslPeer.h"

namespace zvf_local_test {
namespace {

using namespace std::chrono_literals;

// A message record whose payload lies right behind its header, as the LAN
// source lays out its start message.
struct Record {
    int32_t header[4];
    char payload[64];
};

zvf_test::OpensslPeer start_server(const std::vector<std::string>& extra = {})
{
    const Identity& id = identity();
    return zvf_test::OpensslPeer::server(id.dir(), id.certs.server_cert, id.certs.server_key, extra);
}

// Reads until the read stops waiting, giving the peer time to send.
int read_settled(LocalTunnel* t, int32_t header[4], char* buffer, int32_t capacity)
{
    return until_done([&] {
        header[0] = capacity;
        return LocalTunnel_Read(t, header, buffer);
    });
}

TEST(LocalTunnelInterop, ClientAgainstOpensslServerDemandingACertificate)
{
    // -Verify: the server refuses a client without a certificate.
    auto server = start_server({"-Verify", "1", "-CAfile", identity().certs.ca_cert.string()});
    TunnelPtr t = make_tunnel();
    ASSERT_EQ(LocalTunnel_Open(t.get(), "127.0.0.1", server.port()), 0);

    Record out{{13, 0x3002, 0, 0}, "{\"cmdtype\":1}"};
    ASSERT_EQ(until_done([&] { return LocalTunnel_Write(t.get(), out.header, out.payload); }), 0);
    EXPECT_EQ(server.receive(29, 5s), frame(0x3002, 0, "{\"cmdtype\":1}"));

    // One message in pieces across TLS records: the header cut after 7
    // bytes, the payload in two parts.
    const std::string payload = pattern(5000);
    const std::string in = frame(0x3003, 1, payload);
    std::vector<char> buffer(8192);
    int32_t header[4] = {8192, 0, 0, 0};
    server.send(in.substr(0, 7));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(LocalTunnel_Read(t.get(), header, buffer.data()), 2);
    std::vector<char> other(8192);
    EXPECT_EQ(LocalTunnel_Read(t.get(), header, other.data()), -14);
    server.send(in.substr(7, 2000));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(LocalTunnel_Read(t.get(), header, buffer.data()), 2);
    server.send(in.substr(2007));
    ASSERT_EQ(read_settled(t.get(), header, buffer.data(), 8192), 0);
    EXPECT_EQ(header[0], 5000);
    EXPECT_EQ(header[1], 0x3003);
    EXPECT_EQ(header[2], 1);
    EXPECT_TRUE(std::string(buffer.data(), 5000) == payload);
}

TEST(LocalTunnelInterop, HostileHeaderSizesAreAProtocolError)
{
    struct Case {
        int32_t size;
        int expected;
    };
    const Case cases[] = {{-1, -EPROTO},
                          {INT32_MIN, -EPROTO},
                          {INT32_MAX, -EPROTO},
                          {LOCAL_TUNNEL_MAX_MESSAGE + 1, -EPROTO},
                          // The largest message is legal: the buffer is just too small.
                          {LOCAL_TUNNEL_MAX_MESSAGE, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        auto server = start_server();
        TunnelPtr t = make_tunnel();
        ASSERT_EQ(LocalTunnel_Open(t.get(), "127.0.0.1", server.port()), 0);
        const int32_t header[4] = {c.size, 0x3002, 0, 0};
        server.send(std::string(reinterpret_cast<const char*>(header), sizeof(header)) + "payload");
        char buffer[64];
        int32_t got[4];
        EXPECT_EQ(read_settled(t.get(), got, buffer, sizeof(buffer)), c.expected);
        // It stays that way; the caller closes the tunnel.
        EXPECT_EQ(read_settled(t.get(), got, buffer, sizeof(buffer)), c.expected);
    }
}

// An open tunnel to an openssl server that has received one message.
TunnelPtr tunnel_to(const zvf_test::OpensslPeer& server)
{
    TunnelPtr t = make_tunnel();
    EXPECT_EQ(LocalTunnel_Open(t.get(), "127.0.0.1", server.port()), 0);
    Record hello{{2, 1, 0, 0}, "hi"};
    EXPECT_EQ(until_done([&] { return LocalTunnel_Write(t.get(), hello.header, hello.payload); }), 0);
    return t;
}

TEST(LocalTunnelInterop, ServerThatVanishesEndsTheConnection)
{
    // Gone without a TLS close: reads see the end of the connection.
    auto quiet = start_server();
    TunnelPtr t = tunnel_to(quiet);
    ASSERT_EQ(quiet.receive(18, 5s).size(), 18u);
    quiet.kill();
    int32_t got[4];
    char buffer[16];
    EXPECT_EQ(read_settled(t.get(), got, buffer, sizeof(buffer)), 1);

    // Writes fail with the socket's error, and raise no SIGPIPE, whose
    // default action (kept by most hosts) would end the process.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    auto gone = start_server();
    t = tunnel_to(gone);
    ASSERT_EQ(gone.receive(18, 5s).size(), 18u);
    gone.kill();
    const std::string big = pattern(65536);
    const int32_t header[4] = {65536, 0x3002, 0, 0};
    int r = 0;
    for (int i = 0; i < 2000 && (r == 0 || r == 2); ++i) {
        r = LocalTunnel_Write(t.get(), header, big.data());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(r == -EPIPE || r == -ECONNRESET) << r;
    LocalTunnel_Close(t.get());
    std::signal(SIGPIPE, previous);
}

TEST(LocalTunnelInterop, ServerAgainstOpensslClientWithACertificate)
{
    Listening l = make_server();
    const Identity& id = identity();
    auto client = zvf_test::OpensslPeer::client(
        id.dir(), l.port, {"-cert", id.certs.server_cert.string(), "-key", id.certs.server_key.string()});
    TunnelPtr t = make_tunnel();
    const int accepted = LocalServer_Accept(l.server.get(), t.get());
    ASSERT_TRUE(accepted == 0 || accepted == 2) << accepted;

    const std::string payload = pattern(3000);
    client.send(frame(0x3000, 0, payload));
    std::vector<char> buffer(4096);
    int32_t header[4];
    ASSERT_EQ(read_settled(t.get(), header, buffer.data(), 4096), 0) << client.log();
    EXPECT_EQ(header[0], 3000);
    EXPECT_EQ(header[1], 0x3000);
    EXPECT_TRUE(std::string(buffer.data(), 3000) == payload);

    Record reply{{5, 0x3002, 1, 0}, "reply"};
    ASSERT_EQ(until_done([&] { return LocalTunnel_Write(t.get(), reply.header, reply.payload); }), 0);
    EXPECT_EQ(client.receive(21, 5s), frame(0x3002, 1, "reply"));
}

TEST(LocalTunnelInterop, ServerRefusesAClientWithoutCertificate)
{
    Listening l = make_server();
    auto client = zvf_test::OpensslPeer::client(identity().dir(), l.port);
    TunnelPtr t = make_tunnel();
    int r = LocalServer_Accept(l.server.get(), t.get());
    if (r == 2) {
        int32_t header[4];
        char buffer[16];
        r = read_settled(t.get(), header, buffer, sizeof(buffer));
    }
    EXPECT_EQ(r, -1);
}

} // namespace
} // namespace zvf_local_test
