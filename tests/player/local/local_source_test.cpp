// The LAN source through the exported interface, against a test printer on
// loopback: the start message and its credentials, the default port, the
// header-only stop, samples and replies, a start that waits for the
// handshake or is left part-way, URLs that cannot be opened, what reaches
// the log, and a printer that ends the stream.

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "LocalSourcePeers.h"
#include "SourceFixtures.h"

namespace zvf_local_test {
namespace {

using namespace std::chrono_literals;
using zvf_test::bytes_of;
using zvf_test::Source;

constexpr int kControl = ZELVO_MSG_STREAM_CONTROL;
constexpr int kRequest = ZELVO_MSG_TUNNEL_REQUEST;

std::string url_for(int port, const std::string& query = "")
{
    std::string url = "zelvo:///local/127.0.0.1?port=" + std::to_string(port);
    return query.empty() ? url : url + "&" + query;
}

// A printer's stream: a picture that cannot start it, a key frame, one that
// needs a larger read buffer than the first, and a small one.
std::vector<LanCameraPrinter::Message> camera_frames()
{
    return {LanCameraPrinter::message(0, 0, pattern(900, 1)), LanCameraPrinter::message(0, 1, pattern(30000, 2)),
            LanCameraPrinter::message(0, 0, pattern(70000, 3)), LanCameraPrinter::message(0, 0, pattern(10, 4))};
}

TEST(LocalSource, StartCarriesTheUrlsCredentialsAndSamplesFollow)
{
    struct Case {
        const char* name;
        std::string user;     // as the printer expects it
        std::string password; // as the printer expects it
        bool default_port;
        std::string tail;     // the URL after the address
    };
    const std::string long_user(40, 'u');
    const std::string exact_password = "0123456789abcdef0123456789ABCDEF";
    const Case cases[] = {
        {"one trailing dot is dropped", "maker", "s3cret-Pa55", false, ".?port={port}&user=maker&passwd=s3cret-Pa55"},
        {"default port, no credentials", "", "", true, ""},
        {"values of 32 characters or more fill their field", long_user.substr(0, 32), exact_password, false,
         "?port={port}&user=" + long_user + "&passwd=" + exact_password},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LanCameraPrinter printer(printer_options(c.user, c.password, camera_frames(), c.default_port ? 5555 : 0));
        std::string tail = c.tail;
        if (const size_t at = tail.find("{port}"); at != std::string::npos)
            tail.replace(at, 6, std::to_string(printer.port()));
        Source source("zelvo:///local/127.0.0.1" + tail);
        ASSERT_EQ(source.created(), 0);
        ASSERT_EQ(source.open(), 0) << source.log().text();
        ASSERT_EQ(start_until_ready(source.handle(), true), 0) << source.log().text();

        ASSERT_TRUE(printer.wait_received(1, 5s));
        const LanCameraPrinter::Message start = printer.received()[0];
        EXPECT_EQ(start.size, 64);
        EXPECT_EQ(start.type, kControl);
        EXPECT_EQ(start.flags, 0);
        EXPECT_EQ(start.reserved, 0);
        EXPECT_TRUE(start.payload == LanCameraPrinter::credentials(c.user, c.password));
        EXPECT_EQ(printer.refused_starts(), 0);

        // The picture before the key frame is dropped; the rest arrive whole,
        // the large one after the read buffer has grown.
        const auto frames = camera_frames();
        for (size_t i = 1; i < frames.size(); ++i) {
            __Zelvo_Sample sample{};
            ASSERT_EQ(read_next(source.handle(), sample), 0) << i;
            EXPECT_EQ(sample.itrack, frames[i].type);
            EXPECT_EQ(sample.flags, frames[i].flags);
            EXPECT_EQ(sample.decode_time, 0u);
            EXPECT_TRUE(bytes_of(sample) == frames[i].payload) << i;
        }
        const std::string host_line =
            "host=127.0.0.1 port=" + std::to_string(c.default_port ? 5555 : printer.port());
        EXPECT_TRUE(source.log().has(host_line)) << source.log().text();
        if (!c.user.empty()) {
            EXPECT_FALSE(source.log().has(c.user));
            EXPECT_FALSE(source.log().has(c.password));
        }
    }
}

TEST(LocalSource, StopIsAHeaderAloneAndCloseSendsNothing)
{
    LanCameraPrinter printer(printer_options("maker", "s3cret"));
    Source source(url_for(printer.port(), "user=maker&passwd=s3cret"));
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(start_until_ready(source.handle(), false), 0);

    // As the source base sends it: the text, with a length of 0. A request
    // right behind it shows that nothing followed the stop's header.
    ASSERT_EQ(until_done([&] { return Zelvo_SendMessage(source.handle(), kControl, "stop", 0); }), 0);
    ASSERT_EQ(send_text(source.handle(), kRequest, R"({"cmdtype":1,"sequence":7})"), 0);
    ASSERT_TRUE(printer.wait_received(2, 5s));
    const auto received = printer.received();
    EXPECT_EQ(received[0].size, 0);
    EXPECT_EQ(received[0].type, kControl);
    EXPECT_TRUE(received[0].payload.empty());
    EXPECT_EQ(received[1].type, kRequest);
    EXPECT_EQ(received[1].payload, R"({"cmdtype":1,"sequence":7})");

    __Zelvo_Sample reply{};
    ASSERT_EQ(read_next(source.handle(), reply), 0);
    EXPECT_EQ(reply.itrack, kRequest);
    EXPECT_EQ(bytes_of(reply), R"(reply:{"cmdtype":1,"sequence":7})");

    source.close();
    EXPECT_TRUE(printer.wait_idle(5s));
    EXPECT_EQ(printer.received().size(), 2u);
}

TEST(LocalSource, UrlsThatNameNoPrinterDoNotOpen)
{
    struct Case {
        const char* url;
        int expected;
    };
    const Case cases[] = {
        {"zelvo:///local/", -1},
        {"zelvo:///local/.", -1},
        {"zelvo:///local/127.0.0.1?port=65536", -1},
        {"zelvo:///local/127.0.0.1?port=70000", -1},
        {"zelvo:///local/127.0.0.1?port=-1", -1},
        {"zelvo:///local/127.0.0.1?port=", -1},
        {"zelvo:///local/127.0.0.1?port=55x", -1},
        {"zelvo:///local/printer.lan", -EINVAL},
        {"zelvo:///local/127.0.0.1..", -EINVAL},
        {"zelvo:///local/127.0.0.1&passwd=s3cret", -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Source source(c.url);
        ASSERT_EQ(source.created(), 0);
        EXPECT_EQ(source.open(), c.expected);
        EXPECT_TRUE(source.log().has("[ZelvoTunnelLocal::open]")) << source.log().text();
        EXPECT_FALSE(source.log().has("s3cret")) << source.log().text();
    }
}

TEST(LocalSource, FailuresAreLoggedButWaitingIsNot)
{
    // A port that takes connections but never answers the handshake.
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(silent, 5), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const int port = ntohs(address.sin_port);

    Source waiting(url_for(port));
    ASSERT_EQ(waiting.open(), 0);
    ASSERT_EQ(waiting.start(false), 0);
    waiting.log().clear();
    __Zelvo_Sample sample{};
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(waiting.read(sample), 2);
        ASSERT_EQ(Zelvo_SendMessage(waiting.handle(), kRequest, "{}", 2), 2);
    }
    for (const auto& [level, line] : waiting.log().lines())
        EXPECT_NE(level, 1) << line;
    // The source base logs the run itself, more and more rarely.
    EXPECT_GT(waiting.log().count("would block"), 0u);
    EXPECT_LT(waiting.log().count("would block"), 10u) << waiting.log().text();
    close(silent);

    // The same port, now closed: the connection is refused.
    Source refused(url_for(port));
    const int opened = refused.open();
    if (opened == 0) {
        ASSERT_EQ(refused.start(false), 0);
        EXPECT_EQ(read_next(refused.handle(), sample), -ECONNREFUSED);
    } else {
        EXPECT_EQ(opened, -ECONNREFUSED);
    }
    EXPECT_TRUE(refused.log().has("Connection refused [-111]")) << refused.log().text();
}

TEST(LocalSource, APrinterThatRefusesOrGoesAwayEndsTheStream)
{
    struct Case {
        const char* name;
        const char* query; // the URL's credentials
        bool switch_off;   // the printer goes away after the start
    };
    const Case cases[] = {
        {"wrong password", "user=maker&passwd=guess", false},
        {"printer switched off", "user=maker&passwd=s3cret", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LanCameraPrinter printer(printer_options("maker", "s3cret"));
        Source source(url_for(printer.port(), c.query));
        ASSERT_EQ(source.open(), 0);
        ASSERT_EQ(start_until_ready(source.handle(), false), 0);
        ASSERT_EQ(until_done([&] { return Zelvo_SendMessage(source.handle(), kControl, "start", 0); }), 0);
        ASSERT_TRUE(printer.wait_received(1, 5s));
        if (c.switch_off)
            printer.disconnect();
        __Zelvo_Sample sample{};
        EXPECT_EQ(read_next(source.handle(), sample), 1);
        EXPECT_EQ(printer.refused_starts(), c.switch_off ? 0 : 1);
    }
}

// A printer end of our own, driven step by step by the test: it answers
// the handshake and reads only when asked to.
class SteppedPrinter {
public:
    int port() const { return m_listening.port; }
    // Takes the source's connection; the handshake goes on in later reads.
    int accept() { return LocalServer_Accept(m_listening.server.get(), m_end.get()); }
    // Every whole message that has arrived by now, in order.
    void read_available(std::vector<LanCameraPrinter::Message>& into)
    {
        for (;;) {
            int32_t header[4] = {static_cast<int32_t>(m_buffer.size()), 0, 0, 0};
            const int result = LocalTunnel_Read(m_end.get(), header, m_buffer.data());
            if (result == 2)
                return;
            ASSERT_EQ(result, 0);
            LanCameraPrinter::Message message = LanCameraPrinter::message(header[1], header[2],
                                                                          std::string(m_buffer.data(), header[0]));
            message.size = header[0];
            message.reserved = header[3];
            into.push_back(std::move(message));
        }
    }

private:
    Listening m_listening = make_server();
    TunnelPtr m_end = make_tunnel();
    std::vector<char> m_buffer = std::vector<char>(4096);
};

// Writes one message again while it would block, the printer reading in
// between, so that the source's writes can complete.
int send_while_printer_reads(const std::function<int()>& write, SteppedPrinter& printer,
                             std::vector<LanCameraPrinter::Message>& received)
{
    return until_done([&] {
        const int result = write();
        printer.read_available(received);
        return result;
    });
}

void read_until(SteppedPrinter& printer, std::vector<LanCameraPrinter::Message>& received, size_t count)
{
    until_done([&] {
        printer.read_available(received);
        return received.size() >= count ? 0 : 2;
    });
}

bool is_start(const LanCameraPrinter::Message& m, const std::string& credentials)
{
    return m.size == 64 && m.type == kControl && m.flags == 0 && m.reserved == 0 && m.payload == credentials;
}

// While the handshake is on, a start that asks to be written again has
// sent nothing: the next message goes out as itself, read from its own
// bytes only (26 of them here, in a buffer of exactly that size).
TEST(LocalSource, AMessageAfterAStartThatWaitedForTheHandshakeGoesAsItself)
{
    SteppedPrinter printer;
    Source source(url_for(printer.port(), "user=maker&passwd=s3cret"));
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(source.start(true), 2) << "the printer has not answered yet";
    const int accepted = printer.accept();
    ASSERT_TRUE(accepted == 0 || accepted == 2) << accepted;

    const std::string text = R"({"cmdtype":1,"sequence":7})";
    const std::vector<char> request(text.begin(), text.end());
    std::vector<LanCameraPrinter::Message> received;
    EXPECT_EQ(send_while_printer_reads(
                  [&] {
                      return Zelvo_SendMessage(source.handle(), kRequest, request.data(),
                                               static_cast<int>(request.size()));
                  },
                  printer, received),
              0);
    read_until(printer, received, 1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].size, 26);
    EXPECT_EQ(received[0].type, kRequest);
    EXPECT_EQ(received[0].payload, text);

    // The stream still starts, with the URL's credentials.
    until_done([&] {
        source.start(true);
        printer.read_available(received);
        return received.size() >= 2 ? 0 : 2;
    });
    ASSERT_EQ(received.size(), 2u);
    EXPECT_TRUE(is_start(received[1], LanCameraPrinter::credentials("maker", "s3cret")));
}

// A start part-way out holds the connection: any other message sends
// nothing and is refused, and the start written again completes.
TEST(LocalSource, AStartPartWayOutMustBeFinishedBeforeAnotherMessage)
{
    SteppedPrinter printer;
    Source source(url_for(printer.port(), "user=maker&passwd=s3cret"));
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(source.start(false), 0);
    printer.accept();
    std::vector<LanCameraPrinter::Message> received;
    ASSERT_EQ(send_while_printer_reads([&] { return source.send(kRequest, "{}"); }, printer, received), 0);
    read_until(printer, received, 1);
    ASSERT_EQ(received.size(), 1u);

    // The printer stops reading: starts go out until the connection is full
    // and one is left part-way.
    const auto start = [&] { return Zelvo_SendMessage(source.handle(), kControl, "start", 0); };
    int result = 0;
    size_t starts = 0;
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         result == 0 && std::chrono::steady_clock::now() < deadline; ++starts)
        result = start();
    ASSERT_EQ(result, 2) << "the connection never filled";
    EXPECT_EQ(source.send(kRequest, "{}"), -14);
    EXPECT_EQ(Zelvo_SendMessage(source.handle(), kControl, "stop", 0), -14);
    EXPECT_TRUE(source.log().has("a stream start is part-way out")) << source.log().text();

    EXPECT_EQ(send_while_printer_reads(start, printer, received), 0);
    ASSERT_EQ(send_while_printer_reads([&] { return source.send(kRequest, "{}"); }, printer, received), 0);
    read_until(printer, received, starts + 2);
    ASSERT_EQ(received.size(), starts + 2);
    const std::string credentials = LanCameraPrinter::credentials("maker", "s3cret");
    for (size_t i = 1; i <= starts; ++i)
        ASSERT_TRUE(is_start(received[i], credentials)) << i;
    EXPECT_EQ(received.back().type, kRequest);
    EXPECT_EQ(received.back().payload, "{}");
}

// The host's logger may call back into the library, on the same source or
// another one, while the source logs.
TEST(LocalSource, LoggerMayCallTheLibrary)
{
    struct Reentrant {
        Zelvo_TunnelHandle self = nullptr;
        int calls = 0;
        static void logger(void* context, int, const char* text)
        {
            auto* r = static_cast<Reentrant*>(context);
            ++r->calls;
            Zelvo_FreeLogMsg(text);
            EXPECT_EQ(Zelvo_GetStreamCount(r->self), 1);
            Zelvo_TunnelHandle other = nullptr;
            ASSERT_EQ(Zelvo_Create(&other, "zelvo:///local/127.0.0.1"), 0);
            Zelvo_Close(other);
            Zelvo_Destroy(other);
        }
    };
    LanCameraPrinter printer(printer_options("", ""));
    Reentrant reentrant;
    ASSERT_EQ(Zelvo_Create(&reentrant.self, url_for(printer.port()).c_str()), 0);
    Zelvo_SetLogger(reentrant.self, &Reentrant::logger, &reentrant);
    EXPECT_EQ(Zelvo_Open(reentrant.self), 0);
    ASSERT_EQ(send_text(reentrant.self, kRequest, "{}"), 0);
    Zelvo_Close(reentrant.self);
    Zelvo_Destroy(reentrant.self);
    EXPECT_GE(reentrant.calls, 2);
}

} // namespace
} // namespace zvf_local_test
