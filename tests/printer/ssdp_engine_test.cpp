// The SSDP engine on its own: the datagram parser, the neighbour list fed
// by real datagrams on the SSDP port, the neighbour time-out, the interface
// list and the engine's error codes. Runs inside the test program's private
// network namespace.

#include <arpa/inet.h>
#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SsdpPeers.h"
#include "netns.h"
#include "printer/SsdpEngine.h"

using zvf_test::FakePrinter;
using zvf_test::Headers;
using zvf_test::kTarget;
using zvf_test::notify_datagram;
using zvf_test::vendor_header;

namespace {


// Engine messages seen by the log hook during one test.
std::vector<std::string> g_engine_log;
// Keeps only the message text and ignores the other five hook arguments; messages pile up in the
// global until EngineLog::SetUp clears them, so tests that read the log should use that fixture.
void record_engine_log(const char*, const char*, int, int, const char*, const char* message)
{
    g_engine_log.emplace_back(message);
}

// Fixture for tests that inspect engine log messages: each test starts with an empty log and the
// recording hook installed, and the hook is removed afterwards.
class EngineLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_engine_log.clear();
        // The log is cleared before the hook is installed, so no message from an earlier test can
        // satisfy logged().
        lssdp_set_log_callback(record_engine_log);
    }
    // Resetting the hook to nullptr keeps later tests that do not use this fixture from writing
    // into g_engine_log.
    void TearDown() override { lssdp_set_log_callback(nullptr); }

    // Substring match against every recorded line: true as soon as any line contains part, false
    // on an empty log.
    static bool logged(const std::string& part)
    {
        for (const auto& line : g_engine_log) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
};

// ---- Parser -------------------------------------------------------------------

using Fields = std::map<std::string, std::string>;

// Gathers the ten string fields into one map so a single EXPECT_EQ compares them all and a
// mismatch names the key; update_time is left out and checked separately by the caller.
Fields fields_of(const lssdp_packet& p)
{
    return {{"method", p.method},         {"st", p.st},
            {"usn", p.usn},               {"location", p.location},
            {"DevModel", p.DevModel},     {"DevName", p.DevName},
            {"DevSignal", p.DevSignal},   {"DevConnect", p.DevConnect},
            {"DevBind", p.DevBind},       {"Devseclink", p.Devseclink}};
}

// The expected fields: those named, every other one empty.
Fields expect(const Fields& named)
{
    // A value-initialised packet has zeroed arrays, so every field starts as the empty string;
    // at() throws for a key fields_of does not produce, so a misspelt key fails the case instead
    // of adding an entry.
    Fields all = fields_of(lssdp_packet{});
    for (const auto& [key, value] : named)
        all.at(key) = value;
    return all;
}

// One parser scenario: the label shown by SCOPED_TRACE, the raw bytes, the parser's expected
// return value and the fields expected afterwards.
struct ParseCase {
    const char* name;
    std::string datagram;
    int result;
    Fields fields;
};

TEST(SsdpParser, TableOfDatagrams)
{
    // 300 bytes is past every limit checked below: 127 for st and DevName, 255 for location.
    const std::string x300(300, 'x');
    // 42 three-byte characters fill 126 bytes; the 43rd does not fit whole.
    std::string cjk;
    // 43 copies make 129 bytes, so the 127-byte limit falls inside the 43rd character and the
    // expected DevName keeps only the first 126 bytes.
    for (int i = 0; i < 43; ++i)
        cjk += "\xE6\x89\x93";
    // Return codes seen in the table: 0 on success, -1 when the start line is missing or not upper
    // case (no field set), and -3 for M-SEARCH, where the method is still set but no header is
    // read.
    const std::vector<ParseCase> cases = {
        {"full NOTIFY",
         notify_datagram({{"HOST", "239.255.255.250:2021"},
                          {"NT", kTarget},
                          {"USN", "DEV3"},
                          {"Location", "127.0.0.50"},
                          {vendor_header("DevModel"), "ZF1"},
                          {vendor_header("DevName"), "Shop-1"},
                          {vendor_header("DevSignal"), "-40"},
                          {vendor_header("DevConnect"), "lan"},
                          {vendor_header("DevBind"), "free"},
                          {vendor_header("Devseclink"), "secure"}}),
         0,
         expect({{"method", "NOTIFY"},
                 {"st", kTarget},
                 {"usn", "DEV3"},
                 {"location", "127.0.0.50"},
                 {"DevModel", "ZF1"},
                 {"DevName", "Shop-1"},
                 {"DevSignal", "-40"},
                 {"DevConnect", "lan"},
                 {"DevBind", "free"},
                 {"Devseclink", "secure"}})},
        {"response, blanks and control bytes around names and values",
         "HTTP/1.1 200 OK\r\n ST \t:  " + kTarget + " \x01\r\n\tUSN\x7f: a b \r\n\r\n", 0,
         expect({{"method", "RESPONSE"}, {"st", kTarget}, {"usn", "a b"}})},
        {"M-SEARCH: no header read", "M-SEARCH * HTTP/1.1\r\nST:" + kTarget + "\r\nUSN:x\r\n\r\n", -3,
         expect({{"method", "M-SEARCH"}})},
        {"start line alone", "NOTIFY * HTTP/1.1\r\n", -1, expect({})},
        {"missing start line", "USN:DEV\r\nNT:" + kTarget + "\r\n\r\n", -1, expect({})},
        {"start line in lower case", "notify * http/1.1\r\nUSN:DEV\r\n\r\n", -1, expect({})},
        {"header names in another case are ignored",
         notify_datagram({{"st", "a"},
                          {"nt", "a"},
                          {"usn", "b"},
                          {"LOCATION", "c"},
                          {"location", "c"},
                          {vendor_header("devname"), "d"},
                          {"USN", "ok"}}),
         0, expect({{"method", "NOTIFY"}, {"usn", "ok"}})},
        {"vendor names need the exact domain",
         notify_datagram({{"DevName", "a"},
                          {"DevName.example.com", "b"},
                          {vendor_header("DevName") + "x", "c"},
                          {"x" + vendor_header("DevName"), "d"}}),
         0, expect({{"method", "NOTIFY"}})},
        {"a bare LF runs into the next line", "NOTIFY * HTTP/1.1\r\nNT:a\nUSN:b\r\nLocation:c\r\n\r\n", 0,
         expect({{"method", "NOTIFY"}, {"st", "a\nUSN:b"}, {"location", "c"}})},
        {"the last line without CR LF is ignored", "NOTIFY * HTTP/1.1\r\nUSN:a\r\nLocation:b", 0,
         expect({{"method", "NOTIFY"}, {"usn", "a"}})},
        {"lines after the empty line are read", "NOTIFY * HTTP/1.1\r\nUSN:a\r\n\r\nLocation:b\r\n", 0,
         expect({{"method", "NOTIFY"}, {"usn", "a"}, {"location", "b"}})},
        {"over-long values are cut at their limits",
         notify_datagram({{"ST", x300}, {"Location", x300}, {vendor_header("DevName"), x300}}), 0,
         expect({{"method", "NOTIFY"},
                 {"st", std::string(127, 'x')},
                 {"location", std::string(255, 'x')},
                 {"DevName", std::string(127, 'x')}})},
        {"malformed lines are skipped, the rest is read",
         "NOTIFY * HTTP/1.1\r\n:x\r\nno colon\r\nUSN:\r\n  :v\r\nLocation:kept\r\n\r\n", 0,
         expect({{"method", "NOTIFY"}, {"location", "kept"}})},
        {"a header given twice: the later value replaces the earlier one",
         notify_datagram({{"NT", "urn:a-long-first-value"}, {"ST", "ab"}}), 0,
         expect({{"method", "NOTIFY"}, {"st", "ab"}})},
        {"UTF-8 names keep their letters at both ends",
         notify_datagram({{vendor_header("DevName"), " \xC3\x9C" "ber-Caf\xC3\xA9 "},
                          {vendor_header("DevModel"), "\xD0\x9F\xD1\x80\xD0\xB8"}}),
         0,
         expect({{"method", "NOTIFY"},
                 {"DevName", "\xC3\x9C" "ber-Caf\xC3\xA9"},
                 {"DevModel", "\xD0\x9F\xD1\x80\xD0\xB8"}})},
        {"a cut never splits a UTF-8 character", notify_datagram({{vendor_header("DevName"), cjk}}), 0,
         expect({{"method", "NOTIFY"}, {"DevName", cjk.substr(0, 126)}})},
    };

    // SCOPED_TRACE adds the case name to every failure inside this iteration, so one failing row
    // in the table can be identified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lssdp_packet packet;
        std::memset(&packet, 0x5a, sizeof(packet)); // the parser must zero it
        EXPECT_EQ(lssdp_packet_parser(c.datagram.data(), c.datagram.size(), &packet), c.result);
        EXPECT_EQ(fields_of(packet), c.fields);
        // A parsed packet is stamped within 5000 of get_current_time(); any failure must leave
        // update_time at zero, which also shows the 0x5a fill was cleared.
        if (c.result == 0)
            EXPECT_NEAR(static_cast<double>(packet.update_time), static_cast<double>(get_current_time()), 5000.0);
        else
            EXPECT_EQ(packet.update_time, 0);
    }

    lssdp_packet packet;
    // Both null checks give -2; in the second call 21 is the exact length of the literal, so only
    // the null packet can cause the failure.
    EXPECT_EQ(lssdp_packet_parser(nullptr, 10, &packet), -2);
    EXPECT_EQ(lssdp_packet_parser("NOTIFY * HTTP/1.1\r\n\r\n", 21, nullptr), -2);
}

TEST_F(EngineLog, MalformedLinesAreReportedToTheLogHookNotToStandardOutput)
{
    // The line after the start line begins with a colon and carries a terminal escape sequence;
    // the test proves such bytes reach only the log hook, never standard output.
    const std::string datagram = "NOTIFY * HTTP/1.1\r\n:x\x1b[2J\r\nno colon\r\nUSN:a\r\n\r\n";
    testing::internal::CaptureStdout();
    lssdp_packet packet;
    EXPECT_EQ(lssdp_packet_parser(datagram.data(), datagram.size(), &packet), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_STREQ(packet.usn, "a");
    EXPECT_TRUE(logged("the first character of line should not be colon"));
    EXPECT_TRUE(logged("there is no colon in line"));
    // The message for the colon-less line must be followed by the line's own text, here "no
    // colon".
    EXPECT_TRUE(logged("no colon")) << "the datagram's text follows the message";
}

// ---- Neighbour list over the SSDP socket --------------------------------------

struct Counters {
    // Counts calls to the neighbour-list callback.
    int neighbor_changes = 0;
    // Copy of each datagram exactly as the packet callback received it, in order.
    std::vector<std::string> packets;
    // Cleared by count_packet if any datagram arrives without a NUL directly after its last byte.
    bool nul_after_every_packet = true;
};
// Global because the engine callbacks receive only the context; each socket and time-out test
// resets it with Counters{} before use.
Counters g_counters;

int count_neighbor_change(lssdp_ctx*)
{
    ++g_counters.neighbor_changes;
    return 0;
}

// Copies length bytes, so embedded NULs or cut data show up in the comparisons against the sent
// strings.
int count_packet(lssdp_ctx*, const char* data, size_t length)
{
    g_counters.packets.emplace_back(data, length);
    // Read one byte past the datagram: must be the terminating NUL (and in
    // bounds, as the address sanitizer checks).
    if (data[length] != '\0')
        g_counters.nul_after_every_packet = false;
    return 0;
}

// Context used by the socket and time-out tests: SSDP port 2021, the test search target, a 150000
// time-out and both counting callbacks; snprintf truncates the target to the field size.
lssdp_ctx listening_context()
{
    lssdp_ctx ctx = lssdp_ctx_init();
    ctx.port = 2021;
    std::snprintf(ctx.search_target, sizeof(ctx.search_target), "%s", kTarget.c_str());
    ctx.neighbor_timeout = 150000;
    ctx.neighbor_list_changed_callback = count_neighbor_change;
    ctx.packet_received_callback = count_packet;
    return ctx;
}

// Waits for one datagram and lets the engine process it.
void read_one(lssdp_ctx& ctx)
{
    // Waits at most 2000 ms for the socket to become readable; a timeout fails the test instead of
    // letting lssdp_socket_read block.
    pollfd wait{ctx.sock, POLLIN, 0};
    ASSERT_EQ(poll(&wait, 1, 2000), 1) << "no datagram arrived";
    ASSERT_EQ(lssdp_socket_read(&ctx), 0);
}

// Walks the list from its head, so the expected vectors in the tests also fix the order of the
// neighbours as (location, usn) pairs.
std::vector<std::pair<std::string, std::string>> neighbours(const lssdp_ctx& ctx)
{
    std::vector<std::pair<std::string, std::string>> list;
    for (const lssdp_nbr* n = ctx.neighbor_list; n != nullptr; n = n->next)
        list.emplace_back(n->location, n->usn);
    return list;
}

// A NOTIFY carrying NT, USN, Location and the vendor DevName header; a different target lets a
// test send one the engine must not list.
std::string announcement(const std::string& location, const std::string& usn, const std::string& name = "P",
                         const std::string& target = kTarget)
{
    return notify_datagram({{"NT", target}, {"USN", usn}, {"Location", location}, {vendor_header("DevName"), name}});
}

TEST(SsdpSocket, NeighboursComeFromMatchingDatagramsOfOtherHosts)
{
    g_counters = Counters{};
    lssdp_ctx ctx = listening_context();
    ASSERT_EQ(lssdp_socket_create(&ctx), 0);
    ASSERT_GE(ctx.sock, 0);
    FakePrinter printer;

    // No interface stored yet, so 127.0.0.1 counts as another host.
    printer.multicast(announcement("10.0.0.1", "U1", "first name"));
    // The first matching announcement adds one neighbour and fires the change callback once.
    read_one(ctx);
    EXPECT_EQ(neighbours(ctx), (decltype(neighbours(ctx)){{"10.0.0.1", "U1"}}));
    EXPECT_EQ(g_counters.neighbor_changes, 1);
    EXPECT_STREQ(ctx.neighbor_list->DevName, "first name");

    // Zeroing the time lets the check below prove that the repeated announcement refreshed it.
    ctx.neighbor_list->update_time = 0;
    printer.unicast(announcement("10.0.0.1", "U1"));
    read_one(ctx);
    EXPECT_EQ(g_counters.neighbor_changes, 1) << "the same announcement only refreshes the time";
    EXPECT_GT(ctx.neighbor_list->update_time, 0);

    // Same location with a new USN: the entry is updated in place and counts as a change, while
    // its DevName stays "first name".
    printer.unicast(announcement("10.0.0.1", "U2", "second name"));
    read_one(ctx);
    EXPECT_EQ(neighbours(ctx), (decltype(neighbours(ctx)){{"10.0.0.1", "U2"}}));
    EXPECT_EQ(g_counters.neighbor_changes, 2);
    EXPECT_STREQ(ctx.neighbor_list->DevName, "first name") << "a known neighbour keeps its vendor values";

    // A new location is appended after the existing entry, as the ordered comparison shows.
    printer.unicast(announcement("10.0.0.2", "U3"));
    read_one(ctx);
    EXPECT_EQ(neighbours(ctx), (decltype(neighbours(ctx)){{"10.0.0.1", "U2"}, {"10.0.0.2", "U3"}}));
    EXPECT_EQ(g_counters.neighbor_changes, 3);

    // Not listed: the engine wants the exact search target, and an M-SEARCH
    // is no announcement.
    printer.unicast(announcement("10.0.0.3", "U4", "P", kTarget + "x"));
    read_one(ctx);
    const std::string msearch = "M-SEARCH * HTTP/1.1\r\nST:" + kTarget + "\r\n\r\n";
    printer.multicast(msearch);
    read_one(ctx);
    EXPECT_EQ(neighbours(ctx).size(), 2u);

    // From one of this machine's own addresses: reported, never listed.
    ctx.interface_num = 1;
    std::snprintf(ctx.interface[0].name, sizeof(ctx.interface[0].name), "lo");
    ctx.interface[0].addr = htonl(INADDR_LOOPBACK);
    printer.unicast(announcement("10.0.0.9", "U9"));
    read_one(ctx);
    EXPECT_EQ(neighbours(ctx).size(), 2u);

    // Seven datagrams were sent; the M-SEARCH is the sixth, hence index 5.
    EXPECT_EQ(g_counters.packets.size(), 7u) << "every datagram reaches the packet callback";
    EXPECT_EQ(g_counters.packets[5], msearch);
    EXPECT_EQ(g_counters.neighbor_changes, 3);

    // Closing resets sock to -1, empties the list and reports that as a fourth change.
    ASSERT_EQ(lssdp_socket_close(&ctx), 0);
    EXPECT_EQ(ctx.sock, -1);
    EXPECT_EQ(ctx.neighbor_list, nullptr);
    EXPECT_EQ(g_counters.neighbor_changes, 4) << "closing frees the neighbours and says so";
}

TEST(SsdpSocket, FullSizeAndOverlongDatagramsKeepATerminatingNul)
{
    g_counters = Counters{};
    lssdp_ctx ctx = listening_context();
    ASSERT_EQ(lssdp_socket_create(&ctx), 0);
    FakePrinter printer;

    // The trailing 'f' padding has no CR LF, so the parser ignores it and the datagram still reads
    // as the U1 announcement.
    std::string full = announcement("10.0.0.1", "U1");
    full.resize(2048, 'f');
    // 3048 bytes; its first 2048 bytes equal full, so a cut at 2048 yields the same packet and the
    // same neighbour, leaving one entry.
    std::string longer = full + std::string(1000, 'g');
    printer.unicast(full);
    read_one(ctx);
    printer.unicast(longer);
    read_one(ctx);

    ASSERT_EQ(g_counters.packets.size(), 2u);
    EXPECT_EQ(g_counters.packets[0], full);
    EXPECT_EQ(g_counters.packets[1], full) << "a longer datagram is cut at 2048 bytes";
    EXPECT_TRUE(g_counters.nul_after_every_packet);
    EXPECT_EQ(neighbours(ctx).size(), 1u);
    lssdp_socket_close(&ctx);
}

// ---- Neighbour time-out ---------------------------------------------------------

lssdp_nbr* append_neighbour(lssdp_ctx& ctx, const char* location, int64_t update_time)
{
    // calloc zeroes the node, so next is null and the unset strings are empty; the engine's list
    // takes the node, and lssdp_socket_close later empties that list.
    auto* n = static_cast<lssdp_nbr*>(std::calloc(1, sizeof(lssdp_nbr)));
    std::snprintf(n->location, sizeof(n->location), "%s", location);
    n->update_time = update_time;
    // Following the address of each next link reaches the final null link, so new nodes go last
    // and an empty list is handled by the same loop.
    lssdp_nbr** tail = &ctx.neighbor_list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = n;
    return n;
}

TEST(SsdpNeighbours, TimeOutAt150000Ms)
{
    g_counters = Counters{};
    lssdp_ctx ctx = listening_context();
    // A fixed "now" makes the boundary test exact without reading the clock.
    const int64_t now = 10'000'000;
    // An age of exactly 150000 is removed while 149999 is kept, so removal happens at an age equal
    // to the time-out or greater.
    append_neighbour(ctx, "heard 150000 ms ago", now - 150000);
    append_neighbour(ctx, "heard 149999 ms ago", now - 149999);
    append_neighbour(ctx, "heard long ago", now - 900000);

    EXPECT_EQ(lssdp_neighbor_check_timeout_at(&ctx, now), 0);
    ASSERT_EQ(neighbours(ctx).size(), 1u);
    EXPECT_STREQ(ctx.neighbor_list->location, "heard 149999 ms ago");
    // Two neighbours are removed in one pass, yet the callback fires only once.
    EXPECT_EQ(g_counters.neighbor_changes, 1) << "one call for all neighbours removed";

    EXPECT_EQ(lssdp_neighbor_check_timeout_at(&ctx, now), 0);
    EXPECT_EQ(g_counters.neighbor_changes, 1) << "nothing removed, nothing reported";

    // The public check reads the clock.
    ctx.neighbor_list->update_time = get_current_time() - 150000;
    append_neighbour(ctx, "fresh", get_current_time());
    EXPECT_EQ(lssdp_neighbor_check_timeout(&ctx), 0);
    ASSERT_EQ(neighbours(ctx).size(), 1u);
    EXPECT_STREQ(ctx.neighbor_list->location, "fresh");

    // A time-out of 0 disables the check.
    ctx.neighbor_timeout = 0;
    // With update_time 0 the entry would be far past any time-out, so keeping it proves the check
    // is off.
    ctx.neighbor_list->update_time = 0;
    EXPECT_EQ(lssdp_neighbor_check_timeout(&ctx), 0);
    EXPECT_EQ(neighbours(ctx).size(), 1u);

    // The list is emptied on close even though no socket was ever created.
    lssdp_socket_close(&ctx);
    EXPECT_EQ(ctx.neighbor_list, nullptr);
}

// ---- Interfaces -------------------------------------------------------------------

int g_interface_changes = 0;
// Counts calls to the interface-changed callback.
int count_interface_change(lssdp_ctx*)
{
    ++g_interface_changes;
    return 0;
}

TEST_F(EngineLog, InterfaceListHoldsSixteenAndReportsChangesOnly)
{
    g_counters = Counters{};
    g_interface_changes = 0;
    lssdp_ctx ctx = listening_context();
    ctx.interface_changed_callback = count_interface_change;
    // A neighbour is added beforehand so the first update can show that the list is dropped.
    append_neighbour(ctx, "somewhere", get_current_time());

    // The stored list starts empty, so finding lo counts as a change.
    ASSERT_EQ(lssdp_network_interface_update(&ctx), 0);
    ASSERT_EQ(ctx.interface_num, 1u) << "the namespace holds lo alone";
    EXPECT_STREQ(ctx.interface[0].name, "lo");
    EXPECT_STREQ(ctx.interface[0].ip, "127.0.0.1");
    EXPECT_EQ(ctx.interface[0].addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ctx.interface[0].netmask, htonl(0xff000000));
    EXPECT_EQ(g_interface_changes, 1);
    EXPECT_EQ(ctx.neighbor_list, nullptr) << "a changed interface list drops the neighbours";

    ASSERT_EQ(lssdp_network_interface_update(&ctx), 0);
    EXPECT_EQ(g_interface_changes, 1) << "unchanged: no call";

    // lo plus 16 labelled addresses make 17 IPv4 interfaces.
    for (int i = 1; i <= 16; ++i) {
        // Each address gets its own label so it appears as a separate interface named lo:1 to
        // lo:16.
        ASSERT_TRUE(zvf_tools::run_ip("addr add 10.232.0." + std::to_string(i) + "/32 dev lo label lo:" +
                                      std::to_string(i)));
    }
    // Only the first 16 interfaces are kept: lo followed by lo:1 to lo:15, so index 15 is lo:15
    // and lo:16 is the one named in the log message.
    ASSERT_EQ(lssdp_network_interface_update(&ctx), 0);
    EXPECT_EQ(ctx.interface_num, 16u);
    EXPECT_STREQ(ctx.interface[15].name, "lo:15");
    EXPECT_EQ(g_interface_changes, 2);
    EXPECT_TRUE(logged("interface number is over than MAX SIZE (16)     lo:16 10.232.0.16"));

    // The result of the deletions is not checked here; the update below shows the return to one
    // interface.
    for (int i = 1; i <= 16; ++i)
        zvf_tools::run_ip("addr del 10.232.0." + std::to_string(i) + "/32 dev lo");
    ASSERT_EQ(lssdp_network_interface_update(&ctx), 0);
    EXPECT_EQ(ctx.interface_num, 1u);
    // Dropping back to lo alone counts as a third change.
    EXPECT_EQ(g_interface_changes, 3);
}

// ---- Error codes --------------------------------------------------------------------

TEST(SsdpEngine, ErrorCodes)
{
    // The initialised context has no socket (sock -1) and port 0.
    lssdp_ctx ctx = lssdp_ctx_init();
    EXPECT_EQ(ctx.sock, -1);
    EXPECT_EQ(lssdp_socket_create(nullptr), -1);
    // A non-null context with port 0 is rejected with -2, unlike the -1 for a null context.
    EXPECT_EQ(lssdp_socket_create(&ctx), -2) << "port not set";
    EXPECT_EQ(lssdp_socket_read(&ctx), -1) << "no socket";
    EXPECT_EQ(lssdp_socket_read(nullptr), -1);
    // Close is the one call here that returns -9 for a null context.
    EXPECT_EQ(lssdp_socket_close(nullptr), -9);
    EXPECT_EQ(lssdp_socket_close(&ctx), 0) << "no socket: only a warning";
    EXPECT_EQ(lssdp_send_msearch(nullptr), -1);
    EXPECT_EQ(lssdp_send_msearch(&ctx), -1) << "port not set";
    EXPECT_EQ(lssdp_send_notify(&ctx), -1);
    ctx.port = 2021;
    // The port is set now, but with interface_num still 0 there is nothing to send on.
    EXPECT_EQ(lssdp_send_msearch(&ctx), -1) << "no interface";
    EXPECT_EQ(lssdp_neighbor_check_timeout(nullptr), -1);
    EXPECT_EQ(lssdp_network_interface_update(nullptr), -1);

    // A second create replaces the first socket.
    ASSERT_EQ(lssdp_socket_create(&ctx), 0);
    // The second call returns 0 and leaves a valid socket, which the close below shuts.
    ASSERT_EQ(lssdp_socket_create(&ctx), 0);
    EXPECT_GE(ctx.sock, 0);
    EXPECT_EQ(lssdp_socket_close(&ctx), 0);
}

} // namespace
