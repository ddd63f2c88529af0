// LAN discovery as the host drives it: the exported start/stop and callback
// setter in front of a fake printer announcing itself on port 2021, all
// inside the test program's private network namespace.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Eventually.h"
#include "SsdpPeers.h"
#include "TempDir.h"
#include "LogMask.h"
#include "Watchdog.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "netns.h"
#include "printer/SsdpDiscovery.h"
#include "zelvo_networking.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvf_test::FakePrinter;
using zvf_test::kTarget;
using zvf_test::notify_datagram;
using zvf_test::RecordSink;
using zvf_test::vendor_header;
using zvf_test::Watchdog;

namespace {


// Covers every field of a record: USN becomes dev_id, Location becomes dev_ip, and the six vendor
// headers DevModel, DevName, DevSignal, DevConnect, DevBind and Devseclink become dev_type,
// dev_name, dev_signal, connect_type, bind_state and sec_link. The expected result is kFullRecord.
std::string full_notify()
{
    return notify_datagram({{"HOST", "239.255.255.250:2021"},
                            {"NT", kTarget},
                            {"USN", "DEV3"},
                            {"Location", "127.0.0.50"},
                            {vendor_header("DevModel"), "ZF1"},
                            {vendor_header("DevName"), "Shop-1"},
                            {vendor_header("DevSignal"), "-40"},
                            {vendor_header("DevConnect"), "lan"},
                            {vendor_header("DevBind"), "free"},
                            {vendor_header("Devseclink"), "secure"}});
}

// Records are compared as exact text, so key order (alphabetical here) and the absence of spaces
// are part of what is checked.
const char* const kFullRecord = R"({"bind_state":"free","connect_type":"lan","dev_id":"DEV3","dev_ip":"127.0.0.50",)"
                                R"("dev_name":"Shop-1","dev_signal":"-40","dev_type":"ZF1","sec_link":"secure"})";

// A datagram with only NT and USN still yields every key; each missing header becomes an empty
// string rather than being left out.
std::string usn_only_record(const std::string& usn)
{
    return R"({"bind_state":"","connect_type":"","dev_id":")" + usn +
           R"(","dev_ip":"","dev_name":"","dev_signal":"","dev_type":"","sec_link":""})";
}

// Tests assert exact counts with this, so a line logged twice, or a second line that happens to
// contain the same text, changes the result.
size_t lines_containing(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// An agent set up as a slicer does, with its SSDP callback feeding a sink.
class Discovery : public ::testing::Test {
protected:
    // The agent's config dir; init_log writes the only log file here, and final_log reads it back.
    zvf_test::TempDir dir;
    RecordSink sink;
    // Opaque handle from the exported API; null once destroyed, which is what lets destroy_agent
    // run twice.
    void* agent = nullptr;

    void SetUp() override
    {
        // Order matters: the config dir must be set before init_log, which writes into it, and the
        // callback before any start.
        agent = zelvo_network_create_agent();
        ASSERT_NE(agent, nullptr);
        ASSERT_EQ(zelvo_network_set_config_dir(agent, dir.str()), 0);
        ASSERT_EQ(zelvo_network_init_log(agent), 0);
        ASSERT_EQ(zelvo_network_set_on_ssdp_msg_fn(agent, [this](std::string r) { sink.add(std::move(r)); }), 0);
    }
    // A test that already called final_log or destroy_agent has left agent null, so tear-down
    // destroys nothing a second time.
    void TearDown() override { destroy_agent(); }

    void destroy_agent()
    {
        if (agent != nullptr) {
            // Only a live handle is destroyed, and only its destruction is checked.
            EXPECT_EQ(zelvo_network_destroy_agent(agent), 0);
        }
        agent = nullptr;
    }

    // The log as written so far (the agent is destroyed first, which
    // flushes it).
    std::vector<std::string> final_log()
    {
        destroy_agent();
        // The discovery engine is torn down after the account manager has
        // flushed the log; its last lines are flushed here.
        stop_logging();
        // Reads only after the agent is destroyed and logging stopped, so every line written by
        // tear-down is included.
        return zvf_test::read_lines(zvf_test::only_log_file(dir.path()));
    }

    // Start and stop are the same export, told apart by its first flag; the second flag is false
    // in every call in this file.
    bool start() { return zelvo_network_start_discovery(agent, true, false); }
    bool stop() { return zelvo_network_start_discovery(agent, false, false); }
};

TEST_F(Discovery, AnnouncementsReachTheHostAsExactRecords)
{
    // Discovery is started before the fake printer sends anything, so no announcement goes out
    // before the engine listens.
    ASSERT_TRUE(start());
    FakePrinter printer;
    printer.multicast(full_notify());
    // Unicast with only NT and USN, giving the all-empty record for DEV4.
    printer.unicast(notify_datagram({{"NT", kTarget}, {"USN", "DEV4"}}));
    // A response whose ST goes on after the target; a UTF-8 name passes
    // unescaped.
    printer.multicast(zvf_test::ssdp_datagram(
        "HTTP/1.1 200 OK",
        {{"ST", kTarget + ":v2"}, {"USN", "DEV5"}, {vendor_header("DevName"), "B\xC3\xBCro \xE6\x89\x93"}}));

    // The three records must arrive in send order: multicast NOTIFY, unicast NOTIFY, then the HTTP
    // response matched by ST rather than NT.
    ASSERT_TRUE(sink.wait_for(3));
    const std::string response_record =
        R"({"bind_state":"","connect_type":"","dev_id":"DEV5","dev_ip":"","dev_name":"B)"
        "\xC3\xBCro \xE6\x89\x93"
        R"(","dev_signal":"","dev_type":"","sec_link":""})";
    EXPECT_EQ(sink.records(), (std::vector<std::string>{kFullRecord, usn_only_record("DEV4"), response_record}));
}

TEST_F(Discovery, OtherDatagramsGiveNoRecordAndNoAnswer)
{
    ASSERT_TRUE(start());
    FakePrinter printer;
    // Wrong NT: logged as a mismatch, no record.
    printer.multicast(notify_datagram({{"NT", "urn:other"}, {"USN", "X1"}}));
    // M-SEARCHes, multicast and unicast, are searches by others: no record, no answer, and no
    // mismatch line.
    printer.multicast("M-SEARCH * HTTP/1.1\r\nHOST:239.255.255.250:2021\r\nMAN:\"ssdp:discover\"\r\nMX:1\r\nST:" +
                      kTarget + "\r\n\r\n");
    printer.unicast("M-SEARCH * HTTP/1.1\r\nST:" + kTarget + "\r\n\r\n");
    // Matching NT but an invalid UTF-8 name: no record, and exactly one exception line from
    // parse_sdp_message.
    printer.unicast(notify_datagram({{"NT", kTarget}, {"USN", "X2"}, {vendor_header("DevName"), "\xC3\x28"}}));
    // Not a NOTIFY or a response, so the matching NT does not make it a record, and it is not
    // counted as a mismatch either.
    printer.multicast("GET / HTTP/1.1\r\nNT:" + kTarget + "\r\n\r\n");
    // Control bytes in a value must not forge a line of the log.
    printer.unicast("NOTIFY * HTTP/1.1\r\nNT:urn:evil\n[E] forged\x1b[31m\r\nUSN:X3\r\n\r\n");
    // Sent last, so its record marks that the earlier datagrams have had their turn; the 200 ms
    // sleep then gives any stray record time to show.
    printer.unicast(notify_datagram({{"NT", kTarget}, {"USN", "SENTINEL"}}));

    ASSERT_TRUE(sink.wait_for(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.records(), std::vector<std::string>{usn_only_record("SENTINEL")});
    EXPECT_FALSE(printer.answered_within(300)) << "an M-SEARCH is never answered";

    const auto log = final_log();
    EXPECT_EQ(lines_containing(log, "SsdpDiscovery: mismatch packet.st=urn:other"), 1u);
    // The raw string holds the escaped forms: the bare line feed is logged as \n and ESC as \x1b,
    // all on the one mismatch line.
    EXPECT_EQ(lines_containing(log, R"(SsdpDiscovery: mismatch packet.st=urn:evil\n[E] forged\x1b[31m)"), 1u);
    EXPECT_EQ(lines_containing(log, "SsdpDiscovery::parse_sdp_message, exception="), 1u)
        << "invalid UTF-8: one error line";
    // Two in all: urn:other and urn:evil. This rules out a mismatch line for the M-SEARCHes, the
    // GET or the bad-UTF-8 datagram.
    EXPECT_EQ(lines_containing(log, "SsdpDiscovery: mismatch"), 2u) << "nothing else is a mismatch";
    // No raw ESC may reach the file, and no line may begin with the forged text that the bare line
    // feed tried to start.
    for (const auto& line : log) {
        EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
        EXPECT_NE(line.rfind("[E] forged", 0), 0u) << "a forged line: " << line;
    }
}

TEST_F(Discovery, AnAccessCodeLetGoIsMaskedWhereAPeerQuotesItLater)
{
    // Printer A's access code, printer B connected in its place, then more
    // values of one request than are kept: the code still opens printer A.
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV-A", "127.0.0.1:1", "lanuser", "40981327", false), 0);
    ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV-B", "127.0.0.1:1", "lanuser", "77315208", false), 0);
    // 300 further remembered values follow the two access codes; printer A's code must still be
    // masked after all of them.
    for (int i = 0; i < 300; ++i)
        ZVF::remember_secret("bind-ticket-" + std::to_string(100000 + i));
    ASSERT_TRUE(start());
    FakePrinter printer;
    // The code rides in NT, so it reaches the log through the mismatch line.
    printer.unicast(notify_datagram({{"NT", "urn:ctl:40981327"}, {"USN", "X1"}}));
    printer.unicast(notify_datagram({{"NT", kTarget}, {"USN", "SENTINEL"}}));
    ASSERT_TRUE(sink.wait_for(1));
    const auto log = final_log();
    EXPECT_EQ(lines_containing(log, "SsdpDiscovery: mismatch packet.st=urn:ctl:<redacted>"), 1u);
    // The code appears nowhere, in the mismatch line or in any other.
    EXPECT_EQ(lines_containing(log, "40981327"), 0u);
}

TEST_F(Discovery, StopReturnsPromptlyAndNothingArrivesAfterIt)
{
    // Idle: the thread waits in 500 ms slices.
    ASSERT_TRUE(start());
    // Lets the thread reach its idle wait, so the stop has to interrupt a wait instead of catching
    // the thread before it starts.
    std::this_thread::sleep_for(100ms);
    auto begin = Clock::now();
    EXPECT_TRUE(stop());
    // Under 1000 ms, which is two of the 500 ms slices.
    EXPECT_LT(Clock::now() - begin, 1000ms);

    // Under a flood of announcements.
    zvf_test::NotifyFlood flood(full_notify());
    ASSERT_TRUE(start());
    ASSERT_TRUE(sink.wait_for(10));
    begin = Clock::now();
    EXPECT_TRUE(stop());
    EXPECT_LT(Clock::now() - begin, 1000ms);
    // Counted right after stop returns; over the next 300 ms the flood keeps sending, yet the
    // count must not grow.
    const size_t after_stop = sink.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink.count(), after_stop) << "a record arrived after the stop returned";
    // Stopping an already stopped discovery still returns true.
    EXPECT_TRUE(stop()) << "a second stop only logs";
}

TEST_F(Discovery, StopWithoutStartOnlyLogsAndForeignHandlesAreRefused)
{
    // Baseline taken before anything starts; a stop with nothing running must create no thread.
    const int threads = zvf_test::count_threads();
    EXPECT_TRUE(stop());
    EXPECT_EQ(zvf_test::count_threads(), threads);
    int other = 0;
    // The address of an int is not an agent, so the call returns false and starts no thread.
    EXPECT_FALSE(zelvo_network_start_discovery(&other, true, false));
    EXPECT_EQ(zvf_test::count_threads(), threads) << "a foreign handle starts nothing";
    // One line from the explicit stop and one from the stop that destroying the agent performs, as
    // final_log does here.
    EXPECT_EQ(lines_containing(final_log(), "ssdp: stop()"), 2u) << "the host's stop, and tear-down's";
}

TEST_F(Discovery, ThousandRestartsUnderAFloodNeitherHangNorLeakRecords)
{
    // True whenever the host is not inside a start…stop window; it is cleared before each start
    // and set only after stop has returned, so late counts only records that arrive after a stop
    // returned.
    std::atomic<bool> stopped{true};
    std::atomic<int> late{0};
    std::atomic<long> delivered{0};
    // Each callback owns heap state, so a callback freed while it runs (a
    // replacement racing a call) shows under the address sanitizer.
    auto make_callback = [&](int id) {
        auto tag = std::make_shared<std::string>("callback " + std::to_string(id));
        // The tag is shared heap state captured by value; reading it after the callback is freed
        // would show under the address sanitizer.
        return [&, tag](std::string record) {
            if (stopped)
                ++late;
            if (!tag->empty() && !record.empty())
                ++delivered;
        };
    };
    ASSERT_EQ(zelvo_network_set_on_ssdp_msg_fn(agent, make_callback(0)), 0);

    zvf_test::NotifyFlood flood(full_notify());
    std::atomic<bool> replacing{true};
    // Swaps the callback every 50 µs for the whole run, so replacement races every start, stop and
    // delivery.
    std::thread replacer([&] {
        for (int id = 1; replacing; ++id) {
            zelvo_network_set_on_ssdp_msg_fn(agent, make_callback(id));
            std::this_thread::sleep_for(50us);
        }
    });

    // Waits (bounded) until the callbacks have taken n more records.
    auto take = [&](long n) {
        // Relative to what has been delivered so far; waits at most 5 s for n more records.
        const long target = delivered + n;
        const auto deadline = Clock::now() + 5s;
        while (delivered < target && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return delivered >= target;
    };

    bool all_true = true;
    bool all_delivered = true;
    {
        Watchdog watchdog(60s);
        // Records flow while the callback is being replaced.
        stopped = false;
        all_true = start();
        all_delivered = take(500);
        // stop() comes first in the && so it always runs, even after an earlier failure.
        all_true = stop() && all_true;
        stopped = true;

        // A stop right after the start must end the new thread every time.
        for (int i = 0; i < 1000 && all_true; ++i) {
            stopped = false;
            all_true = start();
            // On every hundredth pass (i = 99, 199, …) the test checks that records still flow;
            // ten checks in all.
            if (i % 100 == 99)
                all_delivered = take(1) && all_delivered;
            all_true = stop() && all_true;
            stopped = true;
        }
    }
    // The replacer is stopped only after all restarts, so it raced every one of them.
    replacing = false;
    replacer.join();
    EXPECT_TRUE(all_true);
    EXPECT_TRUE(all_delivered) << "the flood did not reach the callback";
    EXPECT_EQ(late.load(), 0) << "records arrived after a stop had returned";
}

TEST_F(Discovery, DestroyingTheAgentWhileDiscoveryRunsEndsTheCallbacks)
{
    zvf_test::NotifyFlood flood(full_notify());
    ASSERT_TRUE(start());
    ASSERT_TRUE(sink.wait_for(5));
    // Destroys while the flood is still being delivered; agent is then null, so TearDown does not
    // destroy it again.
    destroy_agent();
    const size_t after_destroy = sink.count();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(sink.count(), after_destroy);
}

TEST_F(Discovery, StopsOfHostThreadsEndRestartsFromTheCallback)
{
    std::atomic<long> calls{0};
    // The host restarts discovery from its callback, as it may at any time.
    ASSERT_EQ(zelvo_network_set_on_ssdp_msg_fn(agent,
                                               [&](std::string) {
                                                   ++calls;
                                                   // Runs on the discovery thread for every record, so
                                                   // each restart is requested from inside the thread
                                                   // being restarted.
                                                   zelvo_network_start_discovery(agent, true, false);
                                               }),
              0);
    zvf_test::NotifyFlood flood(full_notify());
    // Taken after the flood exists, so the flood's own threads count in the baseline and only
    // discovery threads show as a difference.
    const int threads = zvf_test::count_threads();
    bool all_true = true;
    bool all_called = true;
    {
        Watchdog watchdog(30s);
        for (int i = 0; i < 100 && all_true; ++i) {
            const long before = calls;
            all_true = start();
            const auto deadline = Clock::now() + 2s;
            // Waits up to 2 s for at least one call after this start.
            while (calls == before && Clock::now() < deadline)
                std::this_thread::sleep_for(100us);
            all_called = all_called && calls > before;
            // Stopped, or restarted, by a host thread while the callback
            // restarts it on the discovery thread.
            all_true = (i % 2 == 0 ? stop() : start()) && all_true;
        }
        all_true = stop() && all_true;
    }
    EXPECT_TRUE(all_true);
    EXPECT_TRUE(all_called) << "the flood did not reach the callback";
    // After the final stop no discovery thread is left behind, however many restarts the callback
    // requested.
    EXPECT_EQ(zvf_test::count_threads(), threads);
}

TEST_F(Discovery, RestartFromInsideTheCallbackKeepsOneDiscoveryThread)
{
    std::atomic<int> calls{0};
    ASSERT_EQ(zelvo_network_set_on_ssdp_msg_fn(agent,
                                               [&](std::string record) {
                                                   // Only the first record triggers the restart; later
                                                   // records are just collected.
                                                   if (calls++ == 0) {
                                                       // The host restarts discovery from its callback.
                                                       zelvo_network_start_discovery(agent, false, false);
                                                       zelvo_network_start_discovery(agent, true, false);
                                                   }
                                                   sink.add(std::move(record));
                                               }),
              0);
    const int threads = zvf_test::count_threads();
    ASSERT_TRUE(start());
    FakePrinter printer;
    printer.unicast(full_notify());
    ASSERT_TRUE(sink.wait_for(1));
    // Exactly one discovery thread remains after the callback stopped and restarted it.
    EXPECT_EQ(zvf_test::count_threads(), threads + 1);
    printer.unicast(full_notify());
    ASSERT_TRUE(sink.wait_for(2)) << "discovery goes on after the restart";
    EXPECT_TRUE(stop());
    EXPECT_EQ(zvf_test::count_threads(), threads);
    // Every start stops first, the callback's too; tear-down stops once more.
    EXPECT_EQ(lines_containing(final_log(), "ssdp: stop()"), 5u);
}

// The host's callback holds the discovery thread (it may wait for the very
// thread that now starts or stops discovery): neither waits it out. A stop
// lets no record start once it has returned; a start keeps the held thread
// going once the callback returns, so no second thread shares the engine.
TEST_F(Discovery, StartAndStopDoNotWaitOutAHeldCallback)
{
    struct Case {
        const char* name;
        std::vector<bool> starts; // each call: true a start, false a stop
    };
    const Case cases[] = {
        {"stop", {false}},
        {"start", {true}},
        {"stop then start", {false, true}},
        {"start then stop", {true, false}},
    };
    FakePrinter printer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh per case, because the callback refers to these locals.
        std::atomic<bool> held{false};
        std::atomic<bool> release{false};
        std::atomic<bool> stopped{false};
        std::atomic<int> late{0};
        std::mutex mutex;
        std::vector<std::thread::id> callers;
        ASSERT_EQ(zelvo_network_set_on_ssdp_msg_fn(agent,
                                                   [&](std::string) {
                                                       if (stopped)
                                                           ++late;
                                                       {
                                                           std::lock_guard<std::mutex> lock(mutex);
                                                           callers.push_back(std::this_thread::get_id());
                                                       }
                                                       // Only the first call holds the thread, for up to 10
                                                       // s until release is set; every later call returns
                                                       // at once.
                                                       if (!held.exchange(true))
                                                           zvf_test::eventually([&] { return release.load(); }, 10s);
                                                   }),
                  0);
        const auto caller_count = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return callers.size();
        };
        const int threads = zvf_test::count_threads();
        ASSERT_TRUE(start());
        printer.unicast(full_notify());
        // The callback is now blocking the discovery thread before any start or stop is tried.
        ASSERT_TRUE(zvf_test::eventually([&] { return held.load(); }));

        for (const bool starting : c.starts) {
            const auto begin = Clock::now();
            // Each call must return within 1 s even though the callback is still held.
            EXPECT_TRUE(starting ? start() : stop());
            const std::chrono::duration<double> took = Clock::now() - begin;
            EXPECT_LT(took.count(), 1.0) << (starting ? "the start" : "the stop") << " waited for the callback";
        }
        const bool running = c.starts.back();
        // Set only after every call has returned, so late counts records that begin after the
        // final stop.
        stopped = !running;
        // Only the held thread exists; a start did not spawn a second one.
        EXPECT_EQ(zvf_test::count_threads(), threads + 1) << "one discovery thread";
        // Sent while the callback is held: it should be delivered if discovery is running and
        // dropped if it is stopped.
        printer.unicast(full_notify());
        release = true;
        if (running) {
            printer.unicast(full_notify());
            // At least the held call and one more, all on the first caller's thread, which shows
            // the held thread went on.
            EXPECT_TRUE(zvf_test::eventually([&] { return caller_count() >= 2; })) << "discovery did not go on";
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& caller : callers)
                EXPECT_EQ(caller, callers[0]) << "a second discovery thread";
        } else {
            // Once released, the stopped thread must end, bringing the count back to the baseline.
            EXPECT_TRUE(zvf_test::eventually([&] { return zvf_test::count_threads() == threads; }))
                << "the thread did not end once the callback returned";
            EXPECT_EQ(late.load(), 0) << "a record started after the stop had returned";
        }
        EXPECT_TRUE(stop());
        EXPECT_TRUE(zvf_test::eventually([&] { return zvf_test::count_threads() == threads; }));
        // Clears the callback before this iteration's locals, which it refers to, go out of scope.
        ASSERT_EQ(zelvo_network_set_on_ssdp_msg_fn(agent, nullptr), 0);
    }
}

// ---- M-SEARCH on the wire --------------------------------------------------------

struct Captured {
    // Stamped when the packet is read; the five-second gap check uses it.
    Clock::time_point when;
    std::string payload;
};

// UDP datagrams to 239.255.255.250:2021 seen on an interface.
class MulticastCapture {
public:
    // A packet socket in datagram mode with ETH_P_IP hands over IP packets without the link
    // header, so each buffer starts at the IP header; bind limits it to one interface.
    explicit MulticastCapture(const char* interface)
    {
        m_fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (m_fd < 0)
            throw std::runtime_error("packet socket failed");
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_IP);
        where.sll_ifindex = static_cast<int>(if_nametoindex(interface));
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&where), sizeof(where)) != 0)
            throw std::runtime_error("packet socket bind failed");
    }
    ~MulticastCapture() { close(m_fd); }

    std::vector<Captured> collect(size_t count, Clock::time_point deadline)
    {
        std::vector<Captured> found;
        while (found.size() < count && Clock::now() < deadline) {
            // Time left until the deadline; it can be negative once the deadline has passed.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd wait{m_fd, POLLIN, 0};
            // Clamped to at least 1 ms, because a negative poll time-out waits forever: 3 ms past
            // the deadline gives -3, which would block, so 1 is used instead.
            if (poll(&wait, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0)
                continue;
            unsigned char packet[4096];
            const ssize_t n = recv(m_fd, packet, sizeof(packet), 0);
            // Too short to hold an IP header.
            if (n < static_cast<ssize_t>(sizeof(iphdr)))
                continue;
            iphdr ip;
            // Copied out so the header is read without an unaligned access into the byte buffer.
            std::memcpy(&ip, packet, sizeof(ip));
            // ihl counts 32-bit words: the usual 5 means a 20-byte header, which is where the UDP
            // header starts.
            const size_t header = ip.ihl * 4u;
            // inet_addr returns network byte order, the same order as daddr, so the two compare
            // directly.
            if (ip.protocol != IPPROTO_UDP || ip.daddr != inet_addr("239.255.255.250") ||
                n < static_cast<ssize_t>(header + sizeof(udphdr)))
                continue;
            udphdr udp;
            std::memcpy(&udp, packet + header, sizeof(udp));
            if (ntohs(udp.dest) != 2021)
                continue;
            // The UDP length field includes its own 8-byte header; subtracting it leaves the
            // payload length.
            found.push_back({Clock::now(), std::string(reinterpret_cast<char*>(packet) + header + sizeof(udp),
                                                       ntohs(udp.len) - sizeof(udp))});
        }
        return found;
    }

private:
    int m_fd = -1;
};

TEST_F(Discovery, MSearchGoesOutAtOnceAndEveryFiveSeconds)
{
    // A second interface in the namespace: a veth pair whose far end is
    // watched. Loopback gets no M-SEARCH.
    ASSERT_TRUE(zvf_tools::run_ip("link add zvf_msa type veth peer name zvf_msb"));
    ASSERT_TRUE(zvf_tools::run_ip("addr add 10.231.0.1/24 dev zvf_msa"));
    ASSERT_TRUE(zvf_tools::run_ip("link set zvf_msa up"));
    ASSERT_TRUE(zvf_tools::run_ip("link set zvf_msb up"));
    // Capturing on the far end zvf_msb sees exactly what crossed the pair.
    MulticastCapture capture("zvf_msb");

    const auto begin = Clock::now();
    ASSERT_TRUE(start());
    // Eight seconds allows for the first search plus the next one, five seconds later.
    const auto sent = capture.collect(2, begin + 8s);
    EXPECT_TRUE(stop());
    // Deleting one end of a veth pair removes both ends.
    zvf_tools::run_ip("link del zvf_msa");

    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, "M-SEARCH * HTTP/1.1\r\n"
                               "HOST:239.255.255.250:2021\r\n"
                               "MAN:\"ssdp:discover\"\r\n"
                               "MX:1\r\n"
                               "ST:urn:zelvoforge-com:device:3dprinter:1\r\n"
                               "USER-AGENT:OS/version product/version\r\n"
                               "\r\n");
    EXPECT_EQ(sent[1].payload, sent[0].payload);
    // The first search must go out within 1.5 s of the start.
    EXPECT_LT(sent[0].when - begin, 1500ms) << "the first search goes out on the first pass";
    const auto gap = sent[1].when - sent[0].when;
    EXPECT_GE(gap, 4900ms);
    // The repeat must come 4.9 to 6.5 s after the first: five seconds with some slack either way.
    EXPECT_LE(gap, 6500ms);
}

// ---- Diagnostics -------------------------------------------------------------------

TEST(DiscoveryLog, NetworkTextNeverReachesStandardOutputAndIsEscapedInTheLog)
{
    zvf_test::TempDir dir;
    const auto path = dir.path() / "trace.log";
    ASSERT_TRUE(start_logging(path.string()));
    // Trace level, so the per-packet line checked at the end is written.
    set_logging_level(spdlog::level::trace);
    {
        // An engine of its own, with a life as an agent gives it; it installs
        // the engine's log hook.
        ZVF::SsdpDiscovery discovery(std::make_shared<ZVF::AgentLife>());
        const std::string datagram =
            "NOTIFY * HTTP/1.1\r\n:x\x1b[2J\r\nno colon\x07\r\nNT:urn:other\x1b[31m\r\nUSN:a\r\n\r\n";
        testing::internal::CaptureStdout();
        // A malformed datagram is still processed and returns 0.
        EXPECT_EQ(ZVF::on_packet_received(&discovery.m_ctx, datagram.data(), datagram.size()), 0);
        // Nothing from the engine may reach standard output.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    // Flushes and closes the file before it is read.
    stop_logging();

    const std::string log = zvf_test::read_file(path);
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x07'), std::string::npos);
    // The escaped \n is followed by a real line feed, which ends the line.
    EXPECT_NE(log.find("level=WARN, tag=SSDP, msg=the first character of line should not be colon\\n\n"),
              std::string::npos)
        << "the engine's message keeps its line feed, escaped";
    EXPECT_NE(log.find(R"(msg=NOTIFY * HTTP/1.1\r\n:x\x1b[2J\r\nno colon\x07\r\n)"), std::string::npos)
        << "the datagram follows the message, escaped, on one line";
    EXPECT_NE(log.find(R"(SsdpDiscovery: mismatch packet.st=urn:other\x1b[31m)"), std::string::npos);
    // The per-packet trace line is logged with its CR and LF escaped.
    EXPECT_NE(log.find(R"(ssdp_mac: on_packet_received, packet = NOTIFY * HTTP/1.1\r\n)"), std::string::npos);
}

TEST(DiscoveryLog, AHeldCodeRightAfterAControlCharacterIsMasked)
{
    zvf_test::TempDir dir;
    const auto path = dir.path() / "trace.log";
    ASSERT_TRUE(start_logging(path.string()));
    set_logging_level(spdlog::level::trace);
    // A printer's access code, held while the printer is connected.
    const std::string code = "48291375";
    // Holds the code for as long as this object lives, through the whole datagram.
    logmask::Held printer;
    printer.hold({code});
    {
        ZVF::SsdpDiscovery discovery(std::make_shared<ZVF::AgentLife>());
        // \x01 sits directly before the code, so escaping it yields "\x01" followed immediately by
        // the code's digits.
        const std::string datagram = "NOTIFY * HTTP/1.1\r\nNT:urn:ctl:\x01" + code + "\r\nUSN:a\r\n\r\n";
        EXPECT_EQ(ZVF::on_packet_received(&discovery.m_ctx, datagram.data(), datagram.size()), 0);
    }
    stop_logging();

    // Escaped before the masking, the escape's last digit would touch the
    // code, which is masked only as a whole token.
    const std::string log = zvf_test::read_file(path);
    // The control byte comes out escaped and the code masked, with no digit of the code left next
    // to the escape.
    EXPECT_NE(log.find(R"(SsdpDiscovery: mismatch packet.st=urn:ctl:\x01<redacted>)"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(packet = NOTIFY * HTTP/1.1\r\nNT:urn:ctl:\x01<redacted>\r\n)"), std::string::npos) << log;
    // The code appears nowhere in the file.
    EXPECT_EQ(log.find(code), std::string::npos) << log;
}

} // namespace
