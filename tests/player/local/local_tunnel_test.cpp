// The LAN tunnel between our own client and server on 127.0.0.1.

#include <cerrno>
#include <dirent.h>
#include <vector>

#include "LocalTunnelPeers.h"

namespace zvf_local_test {
namespace {

// A client and the server's end of one connection, after one message has
// gone each way (so both handshakes are done).
struct Connected {
    // Members are destroyed in reverse order, so both tunnels go before the listening server whose
    // port they use.
    Listening listening;
    TunnelPtr client = make_tunnel();
    TunnelPtr server = make_tunnel();
};

// Connects the client and accepts the server's end, then drives one empty message through. Neither
// side waits, so only driving both ends in turn finishes the two handshakes. EXPECT is used
// instead of ASSERT because gtest's ASSERT macros only work in functions that return void.
std::unique_ptr<Connected> connect_pair()
{
    auto c = std::make_unique<Connected>();
    c->listening = make_server();
    EXPECT_EQ(LocalTunnel_Open(c->client.get(), "127.0.0.1", c->listening.port), 0);
    const int accepted = LocalServer_Accept(c->listening.server.get(), c->server.get());
    // Accept may return 0, or 2 while its handshake still waits for the client. The hello exchange
    // below finishes it either way.
    EXPECT_TRUE(accepted == 0 || accepted == 2) << accepted;
    // A size of 0 needs no payload, so nullptr is passed for both the payload and the read buffer.
    const int32_t hello[4] = {0, 1, 0, 0};
    int32_t got[4] = {0, 0, 0, 0};
    // Each starts at 2, the "not done yet" result. until_both_done leaves each side's final result
    // here.
    int rw = 2, rr = 2;
    until_both_done([&] { return LocalTunnel_Write(c->client.get(), hello, nullptr); }, rw,
                    [&] { return LocalTunnel_Read(c->server.get(), got, nullptr); }, rr);
    EXPECT_EQ(rw, 0);
    EXPECT_EQ(rr, 0);
    return c;
}

// Sends one message from one end and reads it at the other, both driven
// in turn; the received header and payload.
struct Received {
    int write_result = 2;
    int read_result = 2;
    int32_t header[4] = {};
    std::string payload;
};

// Writes the message at one end and reads it at the other within the same loop. A message larger
// than the socket buffers only completes while the reader drains, so a write finished before the
// read starts could stall.
Received transfer(LocalTunnel* from, LocalTunnel* to, int32_t type, int32_t flags, const std::string& payload,
                  bool joined)
{
    // Joined: the payload lies right behind the header record, as the LAN
    // source lays out its start message.
    std::vector<char> joined_record(16 + payload.size());
    // Header layout is size, type, flags, 0. The joined form copies these 16 bytes and the payload
    // into one block, and the write reads them in place.
    int32_t separate_header[4] = {static_cast<int32_t>(payload.size()), type, flags, 0};
    std::memcpy(joined_record.data(), separate_header, 16);
    std::memcpy(joined_record.data() + 16, payload.data(), payload.size());
    const auto* header = joined ? reinterpret_cast<const int32_t*>(joined_record.data()) : separate_header;
    const char* data = joined ? joined_record.data() + 16 : payload.data();

    Received r;
    // Size + 1 keeps the buffer non-empty for an empty payload. It also makes the capacity differ
    // from the size the read must report.
    std::vector<char> buffer(payload.size() + 1);
    until_both_done([&] { return LocalTunnel_Write(from, header, data); }, r.write_result,
                    [&] {
                        // The capacity is written again before every attempt, because a successful
                        // read replaces header[0] with the message's size.
                        r.header[0] = static_cast<int32_t>(buffer.size());
                        return LocalTunnel_Read(to, r.header, buffer.data());
                    },
                    r.read_result);
    // header[0] holds the received size only after a read that returned 0.
    if (r.read_result == 0)
        r.payload.assign(buffer.data(), static_cast<size_t>(r.header[0]));
    return r;
}

// Counts the entries of /proc/self/fd. The total includes "." and ".." and the descriptor opendir
// holds, but that offset is the same in both counts, so comparing two counts still works.
size_t open_descriptors()
{
    size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d) != nullptr)
        ++n;
    closedir(d);
    return n;
}

TEST(LocalTunnel, HandshakeNeverWaitsForThePeer)
{
    Listening l = make_server();
    TunnelPtr client = make_tunnel();
    // Connected (the kernel completes it) but the server has not even
    // accepted: the handshake cannot move, and no call waits for it.
    ASSERT_EQ(LocalTunnel_Open(client.get(), "127.0.0.1", l.port), 0);
    int32_t header[4] = {0, 0, 0, 0};
    const int32_t empty[4] = {0, 7, 0, 0};
    for (int i = 0; i < 3; ++i) {
        // While the server has not accepted, both calls keep returning 2 without blocking, however
        // often they are repeated.
        EXPECT_EQ(LocalTunnel_Read(client.get(), header, nullptr), 2);
        EXPECT_EQ(LocalTunnel_Write(client.get(), empty, nullptr), 2);
    }
    TunnelPtr server = make_tunnel();
    // The client's hello is waiting; the server's handshake needs the
    // client's answer, which comes only when the client is driven again.
    EXPECT_EQ(LocalServer_Accept(l.server.get(), server.get()), 2);
    EXPECT_EQ(LocalTunnel_Read(server.get(), header, nullptr), 2);
    int rw = 2, rr = 2;
    // Each call moves its own handshake one step, and the other side needs that step to move on.
    // Afterwards exactly the empty message with type 7 arrives.
    until_both_done([&] { return LocalTunnel_Write(client.get(), empty, nullptr); }, rw,
                    [&] { return LocalTunnel_Read(server.get(), header, nullptr); }, rr);
    EXPECT_EQ(rw, 0);
    ASSERT_EQ(rr, 0);
    EXPECT_EQ(header[1], 7);
}

TEST(LocalTunnel, MessagesArriveWholeInBothDirections)
{
    auto c = connect_pair();
    // Sizes around one TLS record (16384 bytes) and well beyond it.
    const size_t sizes[] = {1, 300, 16368, 16384, 16385, 1 << 20};
    unsigned seed = 0;
    for (const size_t size : sizes) {
        for (const bool joined : {true, false}) {
            for (const bool upstream : {true, false}) {
                SCOPED_TRACE("size " + std::to_string(size) + (joined ? " joined" : " separate") +
                             (upstream ? " client to server" : " server to client"));
                // A new seed per transfer makes every payload differ, so bytes left over from an
                // earlier message cannot pass the comparison.
                const std::string payload = pattern(size, ++seed);
                const Received r = upstream ? transfer(c->client.get(), c->server.get(), 0x3002, 1, payload, joined)
                                            : transfer(c->server.get(), c->client.get(), 0x3002, 1, payload, joined);
                ASSERT_EQ(r.write_result, 0);
                ASSERT_EQ(r.read_result, 0);
                EXPECT_EQ(r.header[0], static_cast<int32_t>(size));
                EXPECT_EQ(r.header[1], 0x3002);
                EXPECT_EQ(r.header[2], 1);
                EXPECT_EQ(r.header[3], 0);
                EXPECT_TRUE(r.payload == payload);
            }
        }
    }
}

TEST(LocalTunnel, SmallBufferGetsThreeThenTheWholeMessage)
{
    auto c = connect_pair();
    const std::string payload = pattern(300);
    const int32_t out[4] = {300, 0x3000, 1, 0};
    ASSERT_EQ(until_done([&] { return LocalTunnel_Write(c->server.get(), out, payload.data()); }), 0);
    // Two empty messages and a last one behind it: each empty one is
    // complete after its header.
    const int32_t empty[4] = {0, 0x3001, 0, 0};
    ASSERT_EQ(until_done([&] { return LocalTunnel_Write(c->server.get(), empty, nullptr); }), 0);
    ASSERT_EQ(until_done([&] { return LocalTunnel_Write(c->server.get(), empty, nullptr); }), 0);
    const int32_t last[4] = {3, 9, 0, 0};
    ASSERT_EQ(until_done([&] { return LocalTunnel_Write(c->server.get(), last, "end"); }), 0);

    char small[100];
    int32_t header[4] = {100, 0, 0, 0};
    // Capacity 100 against a 300-byte message gives 3. Nothing is consumed, and the same message
    // is read whole next with capacity 300.
    EXPECT_EQ(until_done([&] { return LocalTunnel_Read(c->client.get(), header, small); }), 3);
    std::vector<char> big(300);
    header[0] = 300;
    ASSERT_EQ(until_done([&] { return LocalTunnel_Read(c->client.get(), header, big.data()); }), 0);
    EXPECT_EQ(header[0], 300);
    EXPECT_EQ(header[1], 0x3000);
    EXPECT_EQ(header[2], 1);
    EXPECT_TRUE(std::string(big.data(), big.size()) == payload);

    for (int i = 0; i < 2; ++i) {
        int32_t h[4] = {0, 0, 0, 0};
        ASSERT_EQ(until_done([&] { return LocalTunnel_Read(c->client.get(), h, nullptr); }), 0);
        EXPECT_EQ(h[0], 0);
        EXPECT_EQ(h[1], 0x3001);
    }
    char tail[8];
    // The capacity of 8 exceeds the 3-byte message, and h[0] comes back as 3.
    int32_t h[4] = {sizeof(tail), 0, 0, 0};
    ASSERT_EQ(until_done([&] { return LocalTunnel_Read(c->client.get(), h, tail); }), 0);
    EXPECT_EQ(std::string(tail, static_cast<size_t>(h[0])), "end");
    EXPECT_EQ(h[1], 9);
}

TEST(LocalTunnel, WriteContinuedWithAnotherPayloadIsRefused)
{
    auto c = connect_pair();
    // Larger than loopback's socket buffers: the write stops half-way while
    // the server does not read.
    const std::string payload = pattern(LOCAL_TUNNEL_MAX_MESSAGE, 3);
    const int32_t header[4] = {LOCAL_TUNNEL_MAX_MESSAGE, 0x3002, 0, 0};
    int r = 0;
    // Keeps writing while the result is 2, for up to 100 calls. The assert below requires it to
    // still be 2, since the server never reads.
    for (int i = 0; i < 100 && (r = LocalTunnel_Write(c->client.get(), header, payload.data())) == 2; ++i) {
    }
    ASSERT_EQ(r, 2);
    const std::string other = payload;
    // other has the same bytes at another address, so the tunnel refuses it. Resuming a write
    // needs the same payload pointer, not just equal content, and the refusal uses the same code
    // as null arguments.
    EXPECT_EQ(LocalTunnel_Write(c->client.get(), header, other.data()), -14);

    std::vector<char> buffer(payload.size());
    int32_t got[4] = {0, 0, 0, 0};
    int rw = 2, rr = 2;
    // Resuming with the original pointer completes the write once the server reads. 30 seconds is
    // allowed for the largest legal message.
    until_both_done([&] { return LocalTunnel_Write(c->client.get(), header, payload.data()); }, rw,
                    [&] {
                        got[0] = static_cast<int32_t>(buffer.size());
                        return LocalTunnel_Read(c->server.get(), got, buffer.data());
                    },
                    rr, std::chrono::seconds(30));
    ASSERT_EQ(rw, 0);
    ASSERT_EQ(rr, 0);
    EXPECT_EQ(got[0], LOCAL_TUNNEL_MAX_MESSAGE);
    EXPECT_TRUE(std::memcmp(buffer.data(), payload.data(), payload.size()) == 0);
}

TEST(LocalTunnel, RefusesNullHandlesAndImpossibleMessages)
{
    LocalTunnel* none = nullptr;
    int32_t header[4] = {0, 0, 0, 0};
    EXPECT_EQ(LocalTunnel_Create(nullptr), -14);
    EXPECT_EQ(LocalTunnel_Open(nullptr, "127.0.0.1", 1), -14);
    EXPECT_EQ(LocalTunnel_Read(nullptr, header, nullptr), -14);
    EXPECT_EQ(LocalTunnel_Write(nullptr, header, nullptr), -14);
    EXPECT_EQ(LocalServer_Create(nullptr, "127.0.0.1", 0), -14);
    TunnelPtr idle = make_tunnel();
    EXPECT_EQ(LocalServer_Accept(nullptr, idle.get()), -14);
    Listening l = make_server();
    EXPECT_EQ(LocalServer_Accept(l.server.get(), none), -14);
    // Close and Destroy on null handles must simply return. The test only gets past these lines if
    // they do.
    LocalTunnel_Close(none);
    LocalTunnel_Destroy(none);
    LocalServer_Destroy(nullptr);
    EXPECT_STREQ(LocalTunnel_GetLastErrorMsg(none), "no tunnel");
    // A tunnel that was never opened has nothing to read or write.
    EXPECT_EQ(LocalTunnel_Read(idle.get(), header, nullptr), -ENOTCONN);

    auto c = connect_pair();
    const int32_t negative[4] = {-1, 1, 0, 0};
    const int32_t huge[4] = {LOCAL_TUNNEL_MAX_MESSAGE + 1, 1, 0, 0};
    const int32_t missing[4] = {4, 1, 0, 0};
    // A negative size gives -EINVAL, a size one above the maximum gives -EMSGSIZE, and a nonzero
    // size with no payload gives the null-argument code.
    EXPECT_EQ(LocalTunnel_Write(c->client.get(), negative, "x"), -EINVAL);
    EXPECT_EQ(LocalTunnel_Write(c->client.get(), huge, "x"), -EMSGSIZE);
    EXPECT_EQ(LocalTunnel_Write(c->client.get(), missing, nullptr), -14);
    // Nothing went out: the tunnel still carries the next message.
    const Received r = transfer(c->client.get(), c->server.get(), 5, 0, "fine", false);
    EXPECT_EQ(r.read_result, 0);
    EXPECT_EQ(r.payload, "fine");
}

TEST(LocalTunnel, AddressesThatCannotBeParsedAreInvalid)
{
    struct Case {
        const char* address;
        int port;
    };
    // Only four-part dotted IPv4 addresses and ports within 0..65535 are accepted. Host names,
    // IPv6, three parts, an octet of 256, a trailing dot and a null address all give -EINVAL.
    const Case cases[] = {{nullptr, 5555},      {"", 5555},      {"printer.local", 5555}, {"192.168.1", 5555},
                          {"256.1.1.1", 5555},  {"1.2.3.4.", 5555}, {"::1", 5555},        {"127.0.0.1", -1},
                          {"127.0.0.1", 65536}, {"127.0.0.1", 70000}};
    TunnelPtr t = make_tunnel();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.address ? c.address : "(null)") + ":" + std::to_string(c.port));
        EXPECT_EQ(LocalTunnel_Open(t.get(), c.address, c.port), -EINVAL);
        LocalServer* s = nullptr;
        EXPECT_EQ(LocalServer_Create(&s, c.address, c.port), -EINVAL);
        // A failed create leaves the out-pointer null.
        EXPECT_EQ(s, nullptr);
    }
}

TEST(LocalTunnel, RefusedConnectionIsReported)
{
    const int port = zvf_test::free_tcp_port(); // nothing listens there
    TunnelPtr t = make_tunnel();
    // The connect may fail at once, or return 0 with the refusal surfacing on the first read.
    // Either way the result, the stored last error and its message must agree.
    int r = LocalTunnel_Open(t.get(), "127.0.0.1", port);
    if (r == 0) {
        int32_t header[4] = {0, 0, 0, 0};
        r = until_done([&] { return LocalTunnel_Read(t.get(), header, nullptr); });
    }
    EXPECT_EQ(r, -ECONNREFUSED);
    EXPECT_EQ(LocalTunnel_GetLastError(t.get()), -ECONNREFUSED);
    EXPECT_STREQ(LocalTunnel_GetLastErrorMsg(t.get()), "Connection refused");
}

TEST(LocalTunnel, CloseTwiceReopenAndPeerClose)
{
    auto c = connect_pair();
    LocalTunnel_Close(c->client.get());
    LocalTunnel_Close(c->client.get());
    int32_t header[4] = {0, 0, 0, 0};
    // The server's end learns that the client went away.
    EXPECT_EQ(until_done([&] { return LocalTunnel_Read(c->server.get(), header, nullptr); }), 1);

    // A closed tunnel opens again.
    ASSERT_EQ(LocalTunnel_Open(c->client.get(), "127.0.0.1", c->listening.port), 0);
    // The same server-side tunnel object is reused for the new connection.
    const int accepted = LocalServer_Accept(c->listening.server.get(), c->server.get());
    EXPECT_TRUE(accepted == 0 || accepted == 2) << accepted;
    const Received r = transfer(c->client.get(), c->server.get(), 4, 0, "hi", true);
    EXPECT_EQ(r.read_result, 0);
    EXPECT_EQ(r.payload, "hi");

    // Opening an open tunnel again releases its old connection.
    const size_t before = open_descriptors();
    // Three opens on an already open tunnel must not raise the count. Each one releases the
    // previous socket.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(LocalTunnel_Open(c->client.get(), "127.0.0.1", c->listening.port), 0);
    EXPECT_LE(open_descriptors(), before);
}

// A certificate file the server or client cannot use: the call fails with
// -1, the reason is printed, and the process carries on. Each case runs in
// a fresh process, because a context is made once it can be.
struct CertCase {
    // Selects the file unusable_identity builds.
    const char* name;
    // True runs LocalTunnel_Open, false runs LocalServer_Accept.
    bool client;
    // A regex that EXPECT_EXIT matches against the child's stderr.
    const char* message;
};

// Lets gtest print a case by name and side rather than as raw bytes.
void PrintTo(const CertCase& c, std::ostream* os)
{
    *os << c.name << (c.client ? " (client)" : " (server)");
}

class LocalTunnelCertificate : public ::testing::TestWithParam<CertCase> {};

// "missing" returns a path and writes nothing. "mismatched" pairs the server certificate with the
// CA's key, and every other name pairs it with its own key. So "group_readable" is faulty only in
// its mode.
std::filesystem::path unusable_identity(const std::string& name)
{
    const Identity& id = identity();
    const auto path = id.dir() / (name + ".pem");
    const std::string cert = zvf_test::read_file(id.certs.server_cert);
    if (name == "missing")
        return path;
    if (name == "mismatched")
        zvf_test::write_file(path, cert + zvf_test::read_file(id.certs.ca_key));
    else
        zvf_test::write_file(path, cert + zvf_test::read_file(id.certs.server_key));
    chmod(path.c_str(), name == "group_readable" ? 0640 : 0600);
    return path;
}

TEST_P(LocalTunnelCertificate, FailsWithoutStoppingTheProcess)
{
    const CertCase& c = GetParam();
    // The environment variable is set inside the child, so the parent's contexts are unaffected.
    // Calling twice checks that a failed context stays failing. _Exit skips destructors and stdio
    // cleanup, which is why stderr is flushed first.
    EXPECT_EXIT(
        {
            setenv("ZELVO_LOCAL_CERT_FILE", unusable_identity(c.name).c_str(), 1);
            Listening l = make_server();
            TunnelPtr t = make_tunnel();
            bool ok = true;
            for (int i = 0; i < 2; ++i) {
                const int r = c.client ? LocalTunnel_Open(t.get(), "127.0.0.1", l.port)
                                       : LocalServer_Accept(l.server.get(), t.get());
                ok = ok && r == -1;
            }
            std::fflush(stderr);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Files, LocalTunnelCertificate,
    ::testing::Values(CertCase{"missing", false, "cannot open certificate file"},
                      CertCase{"group_readable", false, "accessible to group or others"},
                      CertCase{"mismatched", false, "Private key does not match the certificate public key"},
                      CertCase{"mismatched", true, "Private key does not match the certificate public key"}),
    [](const ::testing::TestParamInfo<CertCase>& info) {
        // The suffix keeps the two "mismatched" cases apart, since gtest needs unique test names.
        return std::string(info.param.name) + (info.param.client ? "_client" : "_server");
    });

} // namespace
} // namespace zvf_local_test
