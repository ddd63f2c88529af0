// Tracking events and properties: the property cache, the link-state rule,
// recording from text, the host header and the exact event line.

#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "TempDir.h"
#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"
#include "zelvo_networking.h"

using ZVF::AccountManager;
using ZVF::TrackingEvent;
using ZVF::TrackingManager;
using json = nlohmann::json;

namespace {

// The property cache and the host header belong to the process; every test
// starts from an empty cache and no header.
class Tracking : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            // The property cache is process-wide state guarded by m_property_mutex, so it is reset
            // to an empty object under that lock.
            std::lock_guard<std::mutex> lock(TrackingManager::m_property_mutex);
            TrackingManager::cache_property() = json::object();
        }
        // An empty object as the header clears any host keys that an earlier test stored in the
        // process.
        ASSERT_EQ(am.track_header("{}"), 0);
    }

    // Returns the deque by value, so each call gives a snapshot of the queue at that moment rather
    // than a live view.
    std::deque<TrackingEvent> pending() { return am.m_tracking->pending_events(); }

    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (auto& event : pending())
            out.push_back(event.build_event());
        return out;
    }

    // The output starts as "unchanged", so a reader that leaves the caller's value alone shows up
    // as that text. Every read is expected to return 0, even for a missing name or an unknown
    // type.
    std::string read(const std::string& name, const std::string& type, std::string start = "unchanged")
    {
        EXPECT_EQ(am.track_get_property(name, start, type), 0);
        return start;
    }

    AccountManager am;
};

const std::regex kUuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

} // namespace

// Example from the rows: "12abc" stores 12 from the leading digits. "2147483648" is one past the
// int range and is refused. Leading spaces and a plus sign are accepted. For "bool", only "TRUE"
// and "1" read back as 1 here, while "yes" and "tRue" store false. The type names "Int" and
// "integer" are refused, so the type text is matched exactly.
TEST_F(Tracking, UpdatePropertyStoresByTypeAndKeepsTheOldValueOnFailure)
{
    struct Case {
        const char* value;
        const char* type;
        int result;
        const char* as_int; // the "int" reading afterwards
    };
    // Each row runs after the rows before it: a failing row shows that the
    // earlier value is kept.
    const Case cases[] = {
        {"12abc", "int", 0, "12"},
        {"abc", "int", -1, "12"},
        {"2147483648", "int", -1, "12"},
        {"-2147483649", "int", -1, "12"},
        {"", "int", -1, "12"},
        {"7", "Int", -1, "12"},
        {"7", "integer", -1, "12"},
        {"  -2147483648", "int", 0, "-2147483648"},
        {"+2147483647 apples", "int", 0, "2147483647"},
        {"yes", "bool", 0, "0"},
        {"TRUE", "bool", 0, "1"},
        {"tRue", "bool", 0, "0"},
        {"1", "bool", 0, "1"},
        {"5", "string", 0, "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " as " + c.type);
        EXPECT_EQ(am.track_update_property("p", c.value, c.type), c.result);
        EXPECT_EQ(read("p", "int"), c.as_int);
    }
    // The last row replaced the integer by a text, whatever the old type.
    EXPECT_EQ(read("p", "string"), "5");
}

// The table shows the reading rules. A string read as int or bool gives "0". A number or bool read
// as string leaves the output untouched. A bool read as int gives "1". A missing name gives "0"
// for int and bool but leaves a string read untouched. The unknown type "other" behaves like
// "string".
TEST_F(Tracking, ReadsAcrossTypes)
{
    ASSERT_EQ(am.track_update_property("text", "hello", "string"), 0);
    ASSERT_EQ(am.track_update_property("num", "5", "int"), 0);
    ASSERT_EQ(am.track_update_property("flag", "true", "bool"), 0);

    struct Case {
        const char* name;
        const char* type;
        const char* expect;
    };
    const Case cases[] = {
        {"text", "string", "hello"},     {"text", "int", "0"},      {"text", "bool", "0"},
        {"num", "string", "unchanged"},  {"num", "int", "5"},       {"num", "bool", "0"},
        {"flag", "string", "unchanged"}, {"flag", "int", "1"},      {"flag", "bool", "1"},
        {"missing", "string", "unchanged"}, {"missing", "int", "0"}, {"missing", "bool", "0"},
        {"text", "other", "hello"},      {"num", "other", "unchanged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + c.type);
        EXPECT_EQ(read(c.name, c.type), c.expect);
    }

    // The typed readers leave the caller's value when they give false.
    std::string text = "keep";
    EXPECT_FALSE(am.get_track_property_str("num", text));
    EXPECT_EQ(text, "keep");
    EXPECT_TRUE(am.get_track_property_str("text", text));
    EXPECT_EQ(text, "hello");
    int number = -7;
    EXPECT_FALSE(am.get_track_perperty_int("text", number));
    EXPECT_EQ(number, -7);
    EXPECT_TRUE(am.get_track_perperty_int("flag", number));
    EXPECT_EQ(number, 1);
    bool flag = false;
    EXPECT_FALSE(am.get_track_perperty_bool("num", flag));
    EXPECT_TRUE(am.get_track_perperty_bool("flag", flag));
    EXPECT_TRUE(flag);
}

// Only the exact text "0" counts as unlinked. In that state, record_track and track_event drop
// every event except start_bind, and each dropped one writes a log line. "00" and " 0" are
// recorded like any other state.
TEST_F(Tracking, LinkStateDecidesWhatIsRecorded)
{
    zvf_test::TempDir dir;
    std::string log_text;
    {
        // This is a separate manager with its own config dir, so its log goes to a file in the
        // temporary directory. That file is read once the manager has been destroyed.
        AccountManager logged;
        logged.set_config_dir(dir.str());
        logged.init_log();

        // Unset: everything is recorded with an empty link state.
        json print = {{"a", 1}};
        logged.record_track("start_print", print);
        // A recorded event copies the current link_state, "" while the property is unset, into the
        // caller's json as well as into the queued event.
        EXPECT_EQ(print, (json{{"a", 1}, {"link_state", ""}})) << "the caller's document gains link_state";

        ASSERT_EQ(logged.track_update_property("link_state", "0", "string"), 0);
        json dropped = {{"a", 2}};
        EXPECT_EQ(logged.record_track("start_print", dropped), 0);
        EXPECT_EQ(dropped, (json{{"a", 2}})) << "a dropped event leaves the caller's document alone";
        logged.track_event("start_mqtt_conn", R"({"result":"success"})");
        json bind = {{"stage", "connect"}};
        logged.record_track("start_bind", bind);

        // Each loop pass queues two events, one from record_track and one from track_event. This
        // shows that both entry points apply the same rule.
        for (const char* state : {"00", " 0"}) {
            ASSERT_EQ(logged.track_update_property("link_state", state, "string"), 0);
            json content = json::object();
            logged.record_track("start_print", content);
            logged.track_event("start_mqtt_conn", "{}");
        }

        const auto events = logged.m_tracking->pending_events();
        std::vector<std::pair<std::string, std::string>> seen;
        for (const auto& e : events)
            seen.emplace_back(e.evt, e.content.at("link_state").get<std::string>());
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"start_print", ""},      {"start_bind", "0"},       {"start_print", "00"},
            {"start_mqtt_conn", "00"}, {"start_print", " 0"},     {"start_mqtt_conn", " 0"}};
        EXPECT_EQ(seen, expected);
    } // tear-down flushes the log
    // only_log_file expects exactly one log file under the directory.
    log_text = zvf_test::read_file(zvf_test::only_log_file(dir.path()));
    EXPECT_NE(log_text.find("Track: link_state = 0, evt_key = start_print"), std::string::npos) << log_text;
    EXPECT_NE(log_text.find("Track: link_state = 0, evt_key = start_mqtt_conn"), std::string::npos);
}

TEST_F(Tracking, TrackEventTakesOnlyObjectsAndNull)
{
    // Each text here is rejected: empty text, non-object values, broken or trailing JSON, comments
    // and single quotes. track_event still returns 0, so rejection shows only as an empty queue.
    for (const char* text : {"", "[1]", "\"x\"", "5", "true", "{", "{\"a\":1} x", "{/*c*/}", "{'a':1}"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(am.track_event("k", text), 0);
    }
    EXPECT_TRUE(pending().empty());

    // The text "null" is accepted and becomes an empty object before link_state is added, as the
    // first content check shows.
    EXPECT_EQ(am.track_event("n", "null"), 0);
    EXPECT_EQ(am.track_event("o", R"({"x":[1,2]})"), 0);
    const auto events = pending();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].content, (json{{"link_state", ""}}));
    EXPECT_EQ(events[1].content, (json{{"x", {1, 2}}, {"link_state", ""}}));

    // A content that is not an object reaches record_track only from code;
    // it is dropped, never thrown.
    json array = json::array({1});
    EXPECT_EQ(am.record_track("a", array), 0);
    EXPECT_EQ(pending().size(), 2u);
}

TEST_F(Tracking, HostHeaderKeysGoIntoTheLine)
{
    // Empty or truncated JSON is refused with -1.
    EXPECT_EQ(am.track_header(""), -1);
    EXPECT_EQ(am.track_header("{\"ver\":"), -1);
    ASSERT_EQ(am.track_event("a", "{}"), 0);
    // The header is read when the line is built, as the tracking thread
    // stores the events.
    auto line = [&] { return json::parse(lines().at(0)); };

    // Only the text values of "ver", "os", "name" and "uuid" are copied into the line, with "ver"
    // written as "app_ver". Other keys such as "x" are dropped.
    ASSERT_EQ(am.track_header(R"({"ver":"2.0","os":"linux","name":"host","uuid":"U1","x":1})"), 0);
    // The second round shows that the refused "not json" call from the first round left the stored
    // header intact.
    for (int round : {0, 1}) {
        SCOPED_TRACE(round);
        const json built = line();
        EXPECT_EQ(built.at("app_ver"), "2.0");
        EXPECT_EQ(built.at("os"), "linux");
        EXPECT_EQ(built.at("name"), "host");
        EXPECT_EQ(built.at("uuid"), "U1");
        EXPECT_FALSE(built.contains("x"));
        EXPECT_FALSE(built.contains("ver"));
        // Invalid JSON keeps the header.
        EXPECT_EQ(am.track_header("not json"), -1);
    }

    // An array replaces it and adds nothing.
    ASSERT_EQ(am.track_header(R"(["a"])"), 0);
    const json array_line = line();
    for (const char* key : {"app_ver", "os", "name", "uuid"})
        EXPECT_FALSE(array_line.contains(key)) << key;

    // A key that holds no text is left out.
    ASSERT_EQ(am.track_header(R"({"ver":2,"os":null,"name":"n"})"), 0);
    const json mixed = line();
    EXPECT_FALSE(mixed.contains("app_ver"));
    EXPECT_FALSE(mixed.contains("os"));
    EXPECT_EQ(mixed.at("name"), "n");
}

// The expected line has no spaces and its keys are sorted at every level, nested ones included.
// Non-ASCII text is written raw rather than escaped. Constant fields such as agent_ver, app_name,
// platform and sv sit beside the header fields.
TEST_F(Tracking, LineIsCompactAndSortedWithTheProcessClientId)
{
    ASSERT_EQ(am.track_header(R"({"uuid":"U1","ver":"2.0"})"), 0);
    // ts1 is whole seconds taken while the event is recorded, so it must fall between the two
    // std::time readings around the call.
    const long before = static_cast<long>(std::time(nullptr));
    // Keys given out of order, nested too; text outside ASCII.
    ASSERT_EQ(am.track_event("k", R"({"b":2,"a":{"z":1,"y":"é"}})"), 0);
    const long after = static_cast<long>(std::time(nullptr));

    const auto events = pending();
    ASSERT_EQ(events.size(), 1u);
    const std::string cli_id = events[0].cli_id;
    EXPECT_TRUE(std::regex_match(cli_id, kUuid4)) << cli_id;
    // The event's cli_id equals the process-wide id from get_cli_uuid.
    EXPECT_EQ(cli_id, TrackingManager::get_cli_uuid());
    const long ts = static_cast<long>(events[0].ts1);
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);

    const std::string expected = R"({"agent_ver":"01.07.01.04","app_name":"ZelvoPlintra","app_ver":"2.0","cli_id":")" +
                                 cli_id + R"(","content":{"a":{"y":"é","z":1},"b":2,"link_state":""},)" +
                                 R"("evt":"k","platform":"linux","sv":1,"ts1":)" + std::to_string(ts) +
                                 R"(,"uuid":"U1"})";
    EXPECT_EQ(lines().at(0), expected);
}

// At build time, content with a dev_id and no dev_ota_ver gains the current dev_ota_ver property.
// That is "" while the property is missing. An event's own value is kept, and content without
// dev_id is left alone.
TEST_F(Tracking, DeviceEventsGainTheFirmwareVersionWhenBuilt)
{
    json with_device = {{"dev_id", "D1"}};
    json with_version = {{"dev_id", "D2"}, {"dev_ota_ver", "own"}};
    json without_device = {{"x", 1}};
    am.record_track("a", with_device);
    am.record_track("b", with_version);
    am.record_track("c", without_device);

    // Missing property: an empty text; then the value at build time counts.
    auto events = pending();
    EXPECT_EQ(json::parse(events[0].build_event()).at("content").at("dev_ota_ver"), "");
    ASSERT_EQ(am.track_update_property("dev_ota_ver", "01.02.03", "string"), 0);
    // The queue is fetched again after the property update. The events were queued before the
    // update, so the new version shows that it is read when the line is built, not when the event
    // is recorded.
    events = pending();
    EXPECT_EQ(json::parse(events[0].build_event()).at("content").at("dev_ota_ver"), "01.02.03");
    EXPECT_EQ(events[0].content.at("dev_ota_ver"), "01.02.03") << "the event keeps the added version";
    EXPECT_EQ(json::parse(events[1].build_event()).at("content").at("dev_ota_ver"), "own");
    EXPECT_FALSE(json::parse(events[2].build_event()).at("content").contains("dev_ota_ver"));
}

// Ill-formed bytes go into the link state, the firmware property, the header, a content key and
// value, and the event name. Every call still returns 0, and every built line must parse as JSON.
TEST_F(Tracking, InvalidUtf8NeverStopsRecordingOrBuilding)
{
    const std::string bad = "x\xff\xc3";
    ASSERT_EQ(am.track_update_property("link_state", bad, "string"), 0);
    ASSERT_EQ(am.track_update_property("dev_ota_ver", "\xed\xa0\x80", "string"), 0);
    EXPECT_EQ(am.track_header("{\"name\":\"h\xfe\"}"), 0);
    json content = {{"dev_id", bad}, {"bad\xff" "key", 1}};
    EXPECT_EQ(am.record_track("r", content), 0);
    EXPECT_EQ(am.track_event("t\xff", "{\"a\":\"\xc0\xaf\"}"), 0);

    const auto built = lines();
    ASSERT_EQ(built.size(), 2u);
    const std::string fffd = "\xEF\xBF\xBD";
    for (const auto& text : built) {
        SCOPED_TRACE(text);
        json line;
        ASSERT_NO_THROW(line = json::parse(text));
        // Both lines carry the header name and the link state repaired to the same replacement
        // text, so the repair applies to every field of each line.
        EXPECT_EQ(line.at("name"), "h" + fffd);
        EXPECT_EQ(line.at("content").at("link_state"), "x" + fffd + fffd);
    }
    const json first = json::parse(built[0]);
    EXPECT_EQ(first.at("content").at("dev_ota_ver"), fffd + fffd + fffd);
    EXPECT_TRUE(first.at("content").contains("bad" + fffd + "key"));
    const json second = json::parse(built[1]);
    EXPECT_EQ(second.at("evt"), "t" + fffd);
    EXPECT_EQ(second.at("content").at("a"), fffd + fffd);
}

// This is a free test with its own manager and config dir, so its overflow log line is written to
// a fresh file.
TEST(TrackingPending, BeyondTheCapTheOldestGoWithOneLogLine)
{
    zvf_test::TempDir dir;
    const size_t cap = TrackingManager::kMaxPendingEvents;
    {
        AccountManager am;
        am.set_config_dir(dir.str());
        am.init_log();
        // Queuing cap + 5 events pushes out the five oldest, so the front holds i = 5 and the back
        // holds i = cap + 4.
        for (size_t i = 0; i < cap + 5; ++i) {
            json content = {{"i", i}};
            am.record_track("e", content);
        }
        const auto events = am.m_tracking->pending_events();
        ASSERT_EQ(events.size(), cap);
        EXPECT_EQ(events.front().content.at("i"), 5u);
        EXPECT_EQ(events.back().content.at("i"), cap + 4);
    }
    const std::string log = zvf_test::read_file(zvf_test::only_log_file(dir.path()));
    const std::string line = "dropping the oldest";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos);
    // The second search starts one past the first hit, so any repeat of the line would be found.
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "one line, not one per event";
}

// Valid multi-byte text passes through unchanged. A sequence cut short becomes a single
// replacement, while each byte of the overlong, surrogate, out-of-range and lone-continuation
// inputs is replaced separately.
TEST(TrackingText, RepairUtf8ReplacesEachIllFormedPart)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"}, // é € 𝄞
        {"a\xffz", "a" + r + "z"},
        {"\xc0\xaf", r + r},                 // overlong
        {"\xed\xa0\x80", r + r + r},         // surrogate
        {"\xe2\x82", r},                     // cut short at the end
        {"\xe2\x82x", r + "x"},              // cut short inside
        {"\xf4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
        {"\x80\x80", r + r},                 // lone continuation bytes
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(ZVF::repair_utf8(in), out);
}

TEST(TrackingClientId, OneVersion4IdPerProcess)
{
    // The id matches the version-4 pattern and stays the same on a second call within one process.
    const std::string id = TrackingManager::get_cli_uuid();
    EXPECT_TRUE(std::regex_match(id, kUuid4)) << id;
    EXPECT_EQ(TrackingManager::get_cli_uuid(), id);
    // Read by the test below from a second process.
    std::printf("cli_id=%s\n", id.c_str());
}

TEST(TrackingClientId, NewProcessGetsANewId)
{
    // The test reads /proc/self/exe to rerun this same binary, which ties it to Linux.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The filter runs only the printing test, in a new process. Stderr is merged into stdout, so
    // the pipe carries all of its output.
    const std::string command = "'" + self + "' --gtest_filter=TrackingClientId.OneVersion4IdPerProcess 2>&1";
    // The pclose deleter closes the pipe on every exit, including the early return of a failed
    // ASSERT.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe.get()))
        output += buffer;
    const auto at = output.find("cli_id=");
    ASSERT_NE(at, std::string::npos) << output;
    // The offset 7 skips the "cli_id=" prefix, and 36 is the length of a UUID in text form.
    const std::string other = output.substr(at + 7, 36);
    EXPECT_TRUE(std::regex_match(other, kUuid4)) << other;
    EXPECT_NE(other, TrackingManager::get_cli_uuid());
}

// A handle that did not come from zelvo_network_create_agent gets -1 from every export, and the
// output value is left as it was.
TEST(TrackingExports, ReturnZeroForTheAgentAndMinusOneForAForeignHandle)
{
    int foreign_object = 0;
    void* foreign = &foreign_object;
    std::string value = "untouched";
    EXPECT_EQ(zelvo_network_track_enable(foreign, true), -1);
    EXPECT_EQ(zelvo_network_track_event(foreign, "k", "{}"), -1);
    EXPECT_EQ(zelvo_network_track_header(foreign, "{}"), -1);
    EXPECT_EQ(zelvo_network_track_update_property(foreign, "ex", "1", "int"), -1);
    EXPECT_EQ(zelvo_network_track_get_property(foreign, "ex", value, "int"), -1);
    EXPECT_EQ(value, "untouched");

    void* agent = zelvo_network_create_agent();
    ASSERT_NE(agent, nullptr);
    // Failures inside stay inside: the host always sees 0.
    EXPECT_EQ(zelvo_network_track_header(agent, ""), 0);
    // The refused "abc" and "Int" updates still return 0, and the later read shows that only the
    // accepted "42" was stored.
    EXPECT_EQ(zelvo_network_track_update_property(agent, "ex", "abc", "int"), 0);
    EXPECT_EQ(zelvo_network_track_update_property(agent, "ex", "41", "Int"), 0);
    EXPECT_EQ(zelvo_network_track_update_property(agent, "ex", "42", "int"), 0);
    EXPECT_EQ(zelvo_network_track_get_property(agent, "ex", value, "int"), 0);
    EXPECT_EQ(value, "42");
    EXPECT_EQ(zelvo_network_track_event(agent, "k", "[1]"), 0);
    EXPECT_EQ(zelvo_network_track_event(agent, "k", "{}"), 0);
    // Enabling or disabling twice in a row still returns 0 each time.
    EXPECT_EQ(zelvo_network_track_enable(agent, true), 0);
    EXPECT_EQ(zelvo_network_track_enable(agent, true), 0);
    EXPECT_EQ(zelvo_network_track_enable(agent, false), 0);
    EXPECT_EQ(zelvo_network_track_enable(agent, false), 0);
    EXPECT_EQ(zelvo_network_destroy_agent(agent), 0);
    // Once destroyed, the agent pointer is treated like any other unknown handle.
    EXPECT_EQ(zelvo_network_track_enable(agent, true), -1) << "a destroyed agent is foreign";
}
