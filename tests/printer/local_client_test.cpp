// The bind client's framing against a scripted peer on loopback: frames
// split, trickled, oversized, malformed or cut off, and the TLS mode.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "FakeBindPrinter.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "core/Logging.h"
#include "printer/LocalClient.h"

using namespace std::chrono_literals;
using ZVF::LocalClient;
using zvf_test::FakeBindPrinter;

namespace {

using Printer = FakeBindPrinter;

// Any free port on 127.0.0.1: these cases do not need the bind port.
FakeBindPrinter::Options any_port(const std::string& address = "127.0.0.1")
{
    return {address, 0, "", ""};
}

// A frame header announcing `total` bytes, whatever follows.
std::string header(int total)
{
    std::string h = "\xA5\xA5";
    h += static_cast<char>(total & 0xFF);
    h += static_cast<char>((total >> 8) & 0xFF);
    return h;
}

struct RecvCase {
    const char* name;
    FakeBindPrinter::Script script;
    int result;
    std::string payload; // expected when result is 0
    std::string error;   // the error text afterwards
};

void check_recv(const RecvCase& c)
{
    SCOPED_TRACE(c.name);
    Printer printer(any_port());
    printer.set_script(c.script);
    LocalClient client(false);
    ASSERT_EQ(client.connect("127.0.0.1", printer.port()), 0);
    std::string payload = "untouched";
    std::string error = "untouched";
    EXPECT_EQ(client.recv(payload, error), c.result);
    if (c.result == 0)
        EXPECT_EQ(payload, c.payload);
    else
        EXPECT_EQ(payload, "untouched");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(client.disconnect(), 0);
}

// Writes to a peer that has closed until the system refuses one (the first
// may still be buffered); SIGPIPE there would end this test program.
int publish_until_refused(LocalClient& client)
{
    int result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i) {
        result = client.publish("{}");
        std::this_thread::sleep_for(10ms);
    }
    return result;
}

} // namespace

TEST(LocalClient, RecvAssemblesOneFrameOrRefusesIt)
{
    const std::string json = R"({"login":{"command":"login_report"}})";
    const std::string whole = Printer::frame(json);
    const std::string largest(1018, 'x');
    const RecvCase cases[] = {
        {"whole frame", {Printer::send(whole)}, 0, json, "untouched"},
        {"header 3+3, body in two pieces",
         {Printer::send(whole.substr(0, 3)), Printer::pause(30ms), Printer::send(whole.substr(3, 3)),
          Printer::pause(30ms), Printer::send(whole.substr(6, 10)), Printer::pause(30ms),
          Printer::send(whole.substr(16))},
         0, json, "untouched"},
        {"one byte per write", {Printer::send(whole, true)}, 0, json, "untouched"},
        {"empty payload", {Printer::send(Printer::frame(""))}, 0, "", "untouched"},
        {"largest frame the buffer holds", {Printer::send(Printer::frame(largest))}, 0, largest, "untouched"},
        // Nothing past the 1024-byte buffer is read or written (ASan).
        {"one byte too large", {Printer::send(Printer::frame(largest + "y"))}, -1, "", "untouched"},
        {"length far too large", {Printer::send(header(0x7FFF) + std::string(2000, 'z'))}, -1, "", "untouched"},
        {"negative length", {Printer::send(header(0xFFFF) + std::string(64, 'z'))}, -1, "", "untouched"},
        {"most negative length", {Printer::send(header(0x8000) + std::string(64, 'z'))}, -1, "", "untouched"},
        {"length below the header", {Printer::send(header(3) + "\xA7\xA7")}, -1, "", "untouched"},
        {"trailer A7 00", {Printer::send(header(8) + "ab" + std::string("\xA7\x00", 2))}, -1, "", "untouched"},
        // The first header's length covers 16 bytes; a frame sits at offset 4.
        {"frame at an even offset",
         {Printer::send(std::string("\x01\x02", 2) + std::string("\x10\x00", 2) + Printer::frame("{}") +
                        std::string(4, '\0'))},
         0, "{}", "untouched"},
        {"frame at an odd offset",
         {Printer::send(std::string("\x01\x02", 2) + std::string("\x10\x00", 2) + "\x03" + Printer::frame("{}") +
                        std::string(3, '\0'))},
         -1, "", "untouched"},
    };
    for (const auto& c : cases)
        check_recv(c);
}

TEST(LocalClient, RecvGivesUpOnASilentOrDepartedPeer)
{
    zvf_test::TempDir dir;
    const auto log_file = dir.path() / "bind.log";
    ASSERT_TRUE(start_logging(log_file.string()));
    const std::string whole = Printer::frame("{}");
    struct Case {
        RecvCase recv;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        // The 2 s receive time-out.
        {{"silent peer", {}, -1, "", "recv error = -1"}, 1900ms},
        // The 5 bytes, then zero-byte reads 200 ms apart until the 21st
        // read: 19 pauses.
        {{"peer closes mid-frame", {Printer::send(whole.substr(0, 5)), Printer::close()}, -1, "", "untouched"},
         19 * 200ms},
        // A byte within every read's time-out: the call still ends after
        // 5 s, as a read that timed out.
        {{"peer trickles a byte every 1.5 s", {Printer::send(whole, true, 1500ms)}, -1, "", "recv error = -1"},
         4900ms},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        check_recv(c.recv);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, c.at_least) << c.recv.name;
        EXPECT_LT(took, 6s) << c.recv.name;
    }
    stop_logging();
    std::vector<std::string> gave_up;
    for (const auto& line : zvf_test::read_lines(log_file)) {
        if (line.find("login_bind: retry_count = ") != std::string::npos)
            gave_up.push_back(line);
    }
    ASSERT_EQ(gave_up.size(), 1u) << zvf_test::read_file(log_file);
    EXPECT_EQ(gave_up[0].substr(gave_up[0].size() - 3), " 21") << gave_up[0];
}

TEST(LocalClient, PublishFramesUpTo1020BytesAndRefusesMore)
{
    Printer printer(any_port());
    printer.set_script({Printer::read_frame(), Printer::read_frame(), Printer::read_frame()});
    LocalClient client(false);
    ASSERT_EQ(client.connect("127.0.0.1", printer.port()), 0);
    EXPECT_EQ(client.publish(""), 6);
    EXPECT_EQ(client.publish("{\"a\":1}"), 13);
    EXPECT_EQ(client.publish(std::string(1021, 'x')), -1) << "nothing of it is sent";
    // 1026 bytes: the length bytes are 02 04.
    EXPECT_EQ(client.publish(std::string(1020, 'x')), 1026);
    ASSERT_TRUE(printer.wait_requests(3));
    EXPECT_EQ(printer.requests(), (std::vector<std::string>{"", "{\"a\":1}", std::string(1020, 'x')}));
    EXPECT_EQ(client.disconnect(), 0);
}

TEST(LocalClient, ConnectFailsCleanlyAndWritesToAGonePeerNeverRaiseSigpipe)
{
    LocalClient nowhere(false);
    int free_port = 0;
    {
        Printer closed(any_port());
        free_port = closed.port();
    }
    EXPECT_EQ(nowhere.connect("127.0.0.1", free_port), -1);
    EXPECT_EQ(nowhere.connect("not-an-address", free_port), -1);
    EXPECT_EQ(nowhere.publish("{}"), -1) << "nothing is open";

    Printer printer(any_port());
    printer.set_script({Printer::close()});
    LocalClient client(false);
    ASSERT_EQ(client.connect("127.0.0.1", printer.port()), 0);
    EXPECT_EQ(publish_until_refused(client), -1);
    client.disconnect();
}

TEST(LocalClient, TlsModeTrustsOnlyThePrinterCaAndChecksNoHostName)
{
    zvf_test::TempDir dir;
    zvf_test::TempDir other_dir;
    const auto certs = zvf_test::TestCerts::make(dir.path());
    const auto other = zvf_test::TestCerts::make(other_dir.path());

    // The certificate names localhost and 127.0.0.1; the printer is reached
    // at another address.
    FakeBindPrinter::Options tls{"127.0.0.2", 0, certs.server_cert.string(), certs.server_key.string()};
    Printer printer(tls);
    printer.set_script({Printer::read_frame(), Printer::send_frame(Printer::login_report("wait_auth", "T1")),
                        Printer::close()});

    LocalClient trusting(true, certs.ca_cert.string());
    ASSERT_EQ(trusting.connect("127.0.0.2", printer.port()), 0);
    EXPECT_EQ(trusting.publish("{}"), 8);
    std::string payload;
    std::string error;
    EXPECT_EQ(trusting.recv(payload, error), 0);
    EXPECT_EQ(payload, Printer::login_report("wait_auth", "T1"));
    ASSERT_TRUE(printer.wait_requests(1));
    EXPECT_EQ(printer.requests()[0], "{}");
    // The printer has closed: writing fails without SIGPIPE.
    EXPECT_EQ(publish_until_refused(trusting), -1);
    trusting.disconnect();

    LocalClient other_ca(true, other.ca_cert.string());
    EXPECT_EQ(other_ca.connect("127.0.0.2", printer.port()), -1);
    LocalClient no_ca(true, (dir.path() / "missing.cer").string());
    EXPECT_EQ(no_ca.connect("127.0.0.2", printer.port()), -1);
    EXPECT_EQ(no_ca.publish("{}"), -1);
}
