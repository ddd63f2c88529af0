// The local relay: a client source through 127.0.0.1:9016 to a remote LAN
// source and the test printer behind it, with this process's certificate
// on both ends of the relay; and every way the relay ends gives its port
// back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Eventually.h"
#include "LocalSourcePeers.h"
#include "OpensslPeer.h"
#include "SourceFixtures.h"
#include "ZelvoTunnelLocal.h"

namespace zvf_local_test {
namespace {

using namespace std::chrono_literals;
using zvf_test::bytes_of;
using zvf_test::LogCapture;

constexpr int kRelayPort = 9016;

// The relay's client as a host holds it: a handle, closed and destroyed at
// the end, with a logger that keeps its texts.
class Proxy {
public:
    explicit Proxy(std::unique_ptr<ZelvoTunnel> client) : m_handle(client.release())
    {
        if (m_handle != nullptr)
            Zelvo_SetLogger(m_handle, &LogCapture::logger, &m_log);
    }
    ~Proxy() { destroy(); }
    Proxy(const Proxy&) = delete;
    Proxy& operator=(const Proxy&) = delete;

    Zelvo_TunnelHandle handle() const { return m_handle; }
    const LogCapture& log() const { return m_log; }
    void destroy()
    {
        Zelvo_Close(m_handle);
        Zelvo_Destroy(m_handle);
        m_handle = nullptr;
    }

private:
    Zelvo_TunnelHandle m_handle;
    LogCapture m_log;
};

std::shared_ptr<ZelvoTunnel> remote_for(const std::string& url)
{
    std::shared_ptr<ZelvoTunnel> remote = ZelvoTunnel::create(url.c_str());
    EXPECT_TRUE(remote);
    return remote;
}

std::string printer_url(const LanCameraPrinter& printer)
{
    return "zelvo:///local/127.0.0.1?port=" + std::to_string(printer.port()) + "&user=maker&passwd=s3cret";
}

bool relay_port_released()
{
    return zvf_test::eventually([] { return !zvf_test::is_listening(kRelayPort); }, 5s);
}

TEST(LocalRelay, RoundTripWithAClientCertificate)
{
    const std::vector<LanCameraPrinter::Message> frames = {LanCameraPrinter::message(0, 1, pattern(40000, 1)),
                                                           LanCameraPrinter::message(0, 0, pattern(90000, 2))};
    LanCameraPrinter printer(printer_options("maker", "s3cret", frames));
    // The relay is the remote's last owner: it lets it go when done.
    Proxy proxy(ZelvoTunnelLocal::get_proxy(remote_for(printer_url(printer))));
    ASSERT_NE(proxy.handle(), nullptr);
    EXPECT_TRUE(zvf_test::is_listening(kRelayPort));
    ASSERT_EQ(Zelvo_Open(proxy.handle()), 0) << proxy.log().text();
    ASSERT_EQ(start_until_ready(proxy.handle(), true), 0) << proxy.log().text();

    // The remote started the printer's stream with its own credentials.
    ASSERT_TRUE(printer.wait_received(1, 5s));
    const LanCameraPrinter::Message start = printer.received()[0];
    EXPECT_EQ(start.type, ZELVO_MSG_STREAM_CONTROL);
    EXPECT_TRUE(start.payload == LanCameraPrinter::credentials("maker", "s3cret"));
    EXPECT_EQ(printer.refused_starts(), 0);

    for (const auto& frame : frames) {
        __Zelvo_Sample sample{};
        ASSERT_EQ(read_next(proxy.handle(), sample), 0) << proxy.log().text();
        EXPECT_EQ(sample.flags, frame.flags);
        EXPECT_TRUE(bytes_of(sample) == frame.payload);
    }

    const std::string request = R"({"cmdtype":1,"req":null,"sequence":3})";
    ASSERT_EQ(send_text(proxy.handle(), ZELVO_MSG_TUNNEL_REQUEST, request), 0);
    __Zelvo_Sample reply{};
    ASSERT_EQ(read_next(proxy.handle(), reply), 0);
    EXPECT_EQ(reply.itrack, ZELVO_MSG_TUNNEL_REQUEST);
    EXPECT_EQ(bytes_of(reply), "reply:" + request);

    proxy.destroy();
    EXPECT_TRUE(relay_port_released());
    EXPECT_TRUE(printer.wait_idle(5s));
}

// However the relay ends, it closes its remote and gives the port back.
TEST(LocalRelay, EveryEndGivesThePortBack)
{
    struct Case {
        const char* name;
        bool remote_opens;
        // What ends the relay, given its client and the printer.
        std::function<void(Proxy&, LanCameraPrinter&)> end;
    };
    const Case cases[] = {
        {"the remote cannot open", false, [](Proxy&, LanCameraPrinter&) {}},
        {"the client never connects", true, [](Proxy& proxy, LanCameraPrinter&) { proxy.destroy(); }},
        {"the client closes before its handshake", true,
         [](Proxy& proxy, LanCameraPrinter&) {
             ASSERT_EQ(Zelvo_Open(proxy.handle()), 0);
             proxy.destroy();
         }},
        {"the printer goes away", true,
         [](Proxy& proxy, LanCameraPrinter& printer) {
             ASSERT_EQ(Zelvo_Open(proxy.handle()), 0);
             ASSERT_EQ(start_until_ready(proxy.handle(), false), 0);
             ASSERT_EQ(send_text(proxy.handle(), ZELVO_MSG_TUNNEL_REQUEST, "{}"), 0);
             ASSERT_TRUE(printer.wait_received(1, 5s));
             printer.disconnect();
             // The relay ends and so does the client's connection.
             __Zelvo_Sample sample{};
             int result = read_next(proxy.handle(), sample);
             if (result == 0) // the reply, if it crossed before the printer left
                 result = read_next(proxy.handle(), sample);
             EXPECT_EQ(result, 1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LanCameraPrinter printer(printer_options("maker", "s3cret"));
        std::shared_ptr<ZelvoTunnel> remote =
            remote_for(c.remote_opens ? printer_url(printer) : "zelvo:///local/?port=1");
        Proxy proxy(ZelvoTunnelLocal::get_proxy(remote));
        ASSERT_NE(proxy.handle(), nullptr);
        c.end(proxy, printer);
        EXPECT_TRUE(relay_port_released());
        // The relay let go of the remote, closed: no connection is left.
        EXPECT_TRUE(zvf_test::eventually([&] { return remote.use_count() == 1; }, 5s));
        EXPECT_TRUE(printer.wait_idle(5s));
    }
}

TEST(LocalRelay, NoRelayWithoutItsPort)
{
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(kRelayPort);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(taken, 1), 0);

    LanCameraPrinter printer(printer_options("maker", "s3cret"));
    std::shared_ptr<ZelvoTunnel> remote = remote_for(printer_url(printer));
    EXPECT_EQ(ZelvoTunnelLocal::get_proxy(remote), nullptr);
    EXPECT_EQ(remote.use_count(), 1);
    EXPECT_EQ(ZelvoTunnelLocal::get_proxy(nullptr), nullptr);
    close(taken);
    EXPECT_EQ(printer.connections(), 0);
}

} // namespace
} // namespace zvf_local_test
