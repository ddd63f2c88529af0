// The user's presets against the local cloud server: the list with its
// details, progress and cancel, the limits, create, update and delete, and a
// host calling back into the plug-in from the list's callbacks.

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "ContentPeers.h"
#include "Eventually.h"

using zvf_test::AgentFixture;
using zvf_test::CloudPreset;
using zvf_test::Reply;
using zvf_test::sign_in_result;
using Preset = std::map<std::string, std::string>;
using PresetMap = std::map<std::string, Preset>;

namespace {

// The list lives at this path, and each preset's detail, update and delete at this path plus "/"
// and the setting id; creation posts to the path itself.
const std::string kSetting = "/v1/iot-service/api/slicer/setting";

// Signs in before each test, so the presets below expect the user id 42 and the requests the
// bearer token A1.
class Presets : public AgentFixture {
protected:
    void SetUp() override
    {
        AgentFixture::SetUp();
        ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("A1", "3600", "R1", "7200")), 0);
    }

    // Setting ids of the detail requests, in the order made.
    std::vector<std::string> detail_ids() const
    {
        std::vector<std::string> ids;
        for (const auto& request : cloud.requests()) {
            // rfind at position 0 tests for the prefix, and the trailing slash keeps the list
            // request itself out.
            if (request.path.rfind(kSetting + "/", 0) == 0)
                ids.push_back(request.path.substr(kSetting.size() + 1));
        }
        return ids;
    }

    // Seeds an entry that no reply holds, so comparing the result shows the export replaced the
    // host's map rather than adding to it.
    PresetMap host_presets()
    {
        PresetMap presets{{"left over", {{"setting_id", "old"}}}};
        EXPECT_EQ(zelvo_network_get_user_presets(agent, &presets), 0);
        return presets;
    }
};

} // namespace

TEST_F(Presets, FourPresetsAreListedAndCompletedByName)
{
    // The fourth value marks a public preset, and the fifth, where given, is the detail reply. The
    // three given details cover a merged setting, a refused reply and a body that is not JSON.
    std::vector<CloudPreset> presets = {
        {"Basic PLA", "S1", "filament"},
        {"My printer", "S2", "printer", false,
         R"({"message":"success","base_id":"GP001","version":"3","filament_id":"F2",)"
         R"("setting":{"base_id":"B7","version":"9","user_id":"someone","nozzle_diameter":"0.4"}})"},
        {"Fine print", "S3", "print", false, R"({"message":"fail","setting":{"x":"1"}})"},
        {"Silk PLA", "S4", "filament", false, "<html>busy</html>"},
        {"Generic PLA", "G1", "filament", true},
    };
    zvf_test::serve_presets(cloud, presets);

    std::vector<int> progress;
    // The version holds "&" and "=". The cancel callback never asks to stop.
    ASSERT_EQ(zelvo_network_get_setting_list(
                  agent, "1.7&x=y", [&](int percent) { progress.push_back(percent); }, [] { return false; }),
              0);
    // Four user presets give one report before each detail, at 100*i/4: 0, 25, 50, 75. The public
    // preset adds no step, and no 100 is reported.
    EXPECT_EQ(progress, (std::vector<int>{0, 25, 50, 75}));
    // Details follow the names' order; the public preset is never fetched.
    EXPECT_EQ(detail_ids(), (std::vector<std::string>{"S1", "S3", "S2", "S4"}));

    const auto requests = cloud.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].path, kSetting);
    EXPECT_EQ(requests[0].query, "version=1.7%26x%3Dy");
    // Every request, list and details alike, carries the JSON accept header and the bearer token,
    // but no Content-Type.
    for (const auto& request : requests) {
        EXPECT_EQ(request.header("accept"), "application/json");
        EXPECT_EQ(request.header("Authorization"), "Bearer A1");
        EXPECT_FALSE(request.has_header("Content-Type"));
    }

    // Each user preset carries its setting id, its type and the signed-in user's id 42 next to
    // whatever its detail added, and the left-over entry is gone.
    const PresetMap expected = {
        {"Basic PLA",
         {{"base_id", ""},
          {"enable_support", "true"},
          {"filament_id", "F-S1"},
          {"layer_height", "0.2"},
          {"nozzle_temperature", "210"},
          {"retraction_length", "0.80"},
          {"setting_id", "S1"},
          {"type", "filament"},
          {"user_id", "42"},
          {"version", "2.0"},
          {"wipe", "null"}}},
        // A "base_id" inside "setting" replaces the top-level one; the
        // top-level version and the user's id replace those inside it.
        {"My printer",
         {{"base_id", "B7"},
          {"filament_id", "F2"},
          {"nozzle_diameter", "0.4"},
          {"setting_id", "S2"},
          {"type", "printer"},
          {"user_id", "42"},
          {"version", "3"}}},
        // A refused and an unreadable detail keep what the list gave.
        {"Fine print", {{"setting_id", "S3"}, {"type", "print"}, {"user_id", "42"}, {"version", "1.0"}}},
        {"Silk PLA", {{"setting_id", "S4"}, {"type", "filament"}, {"user_id", "42"}, {"version", "1.0"}}},
    };
    EXPECT_EQ(host_presets(), expected);
    // The public preset keeps only its setting id and type: no user id and no detail.
    EXPECT_EQ(manager().m_public_presets, (PresetMap{{"Generic PLA", {{"setting_id", "G1"}, {"type", "filament"}}}}));
}

TEST_F(Presets, ListOutcomes)
{
    // cancel_before counts calls to the cancel callback from 0. details, progress_calls and kept
    // are the detail requests made, the progress reports and the user presets held afterwards.
    struct Case {
        const char* what;
        size_t presets;
        std::optional<Reply> list; // replaces the list reply
        int cancel_before;         // index of the preset before which cancel answers true; -1 never
        int result;
        size_t details;
        size_t progress_calls;
        size_t kept;
    };
    // 100 presets succeed. With more, the walk stops with -2 right after the 101st detail but
    // keeps every name, so 150 presets give 101 details and 150 kept. Cancelling at the third ask
    // still reports progress for it but fetches no third detail. A list status of 404 comes back
    // as the result itself; an empty object or non-JSON gives -1; a message that is "fail" or
    // missing gives 0 with nothing kept. The 404 case, run after four were kept, shows that a
    // failed list empties the user presets.
    const std::vector<Case> cases = {
        {"100 presets", 100, std::nullopt, -1, 0, 100, 100, 100},
        {"101 presets", 101, std::nullopt, -1, -2, 101, 101, 101},
        {"150 presets", 150, std::nullopt, -1, -2, 101, 101, 150},
        {"no user preset", 0, std::nullopt, -1, 0, 0, 0, 0},
        {"cancel before the third", 4, std::nullopt, 2, -1, 2, 3, 4},
        {"list 404", 4, Reply(404, R"({"message":"not found"})"), -1, 404, 0, 0, 0},
        {"empty object", 4, Reply::json("{}"), -1, -1, 0, 0, 0},
        {"not JSON", 4, Reply(200, "<html>", "text/html"), -1, -1, 0, 0, 0},
        {"message fail", 4,
         Reply::json(R"({"message":"fail","filament":{"private":[{"name":"a","setting_id":"b"}]}})"), -1, 0, 0, 0,
         0},
        {"no message", 4, Reply::json(R"({"filament":{"private":[{"name":"a","setting_id":"b"}]}})"), -1, 0, 0, 0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cloud.clear_requests();
        // The id check below expects the details in the same order as this vector.
        const auto presets = zvf_test::numbered_presets(c.presets);
        zvf_test::serve_presets(cloud, presets);
        if (c.list)
            cloud.reply("GET", kSetting, *c.list);
        std::vector<int> progress;
        int asked = 0;
        const int result = manager().get_setting_list(
            "01.07.01.04", false, [&](int percent) { progress.push_back(percent); },
            [&] { return asked++ == c.cancel_before; });
        EXPECT_EQ(result, c.result);
        const auto ids = detail_ids();
        ASSERT_EQ(ids.size(), c.details);
        for (size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ(ids[i], presets[i].setting_id);
        EXPECT_EQ(progress.size(), c.progress_calls);
        EXPECT_EQ(manager().user_presets().size(), c.kept);
    }

    // The export reports every failure as its own code.
    cloud.reply("GET", kSetting, Reply(404, "{}"));
    EXPECT_EQ(zelvo_network_get_setting_list(agent, "1", nullptr, nullptr), -9);
    zvf_test::serve_presets(cloud, zvf_test::numbered_presets(101));
    // The 101-preset list, which gives -2 from the manager, comes out as -9 through the export
    // too.
    EXPECT_EQ(zelvo_network_get_setting_list(agent, "1", nullptr, nullptr), -9);

    // A transfer failure gives the transfer's failure number.
    manager().set_host("http://127.0.0.1:1/v1");
    EXPECT_EQ(manager().get_setting_list("1", false, nullptr, nullptr), 7);
}

TEST_F(Presets, EntriesNamesAndSignedOut)
{
    // A list that mixes usable entries with ones lacking a name or an id, a bare number, a public
    // list that is a string and a type that is not an object.
    cloud.reply("GET", kSetting, Reply::json(R"({"message":"success",
        "printer":{"private":[{"name":"Same","setting_id":"P1"}],
                   "public":[{"name":"Shared","setting_id":"PUB1","version":"7"}]},
        "filament":{"private":[{"name":"Same","setting_id":"F1","version":"2"},{"setting_id":"NN"},{"name":"NoId"},
                               {"name":"Shared","setting_id":"PRIV1"},{"name":"odd id","setting_id":"a/b?c"}, 5],
                    "public":"not a list"},
        "print":"not an object"})"));
    const Reply done = Reply::json(R"({"message":"success"})");
    // Detail replies are matched on the encoded path, so "a/b?c" is served at a%2Fb%3Fc.
    for (const char* id : {"P1", "PRIV1", "a%2Fb%3Fc"})
        cloud.reply("GET", kSetting + "/" + id, done);

    ASSERT_EQ(manager().get_setting_list("1", false, nullptr, nullptr), 0);
    // The first entry of a name wins, "printer" before "filament"; an entry
    // without a name or an id is skipped; a setting id cannot leave its path.
    EXPECT_EQ(detail_ids(), (std::vector<std::string>{"P1", "PRIV1", "a%2Fb%3Fc"}));
    // A name can sit in both maps: "Shared" is a user preset from the private filament entry and a
    // public one from the printer's public list. The public entry's version 7 is not kept.
    const PresetMap expected = {
        {"Same", {{"setting_id", "P1"}, {"type", "printer"}, {"user_id", "42"}}},
        {"Shared", {{"setting_id", "PRIV1"}, {"type", "filament"}, {"user_id", "42"}}},
        {"odd id", {{"setting_id", "a/b?c"}, {"type", "filament"}, {"user_id", "42"}}},
    };
    EXPECT_EQ(manager().user_presets(), expected);
    EXPECT_EQ(manager().m_public_presets, (PresetMap{{"Shared", {{"setting_id", "PUB1"}, {"type", "printer"}}}}));

    // Only the public lists when asked.
    ASSERT_EQ(manager().get_setting_list("1", true, nullptr, nullptr), 0);
    EXPECT_TRUE(manager().user_presets().empty());
    EXPECT_EQ(manager().m_public_presets.size(), 1u);

    // Signed out, the requests carry no bearer and the presets no user id;
    // signing out does not empty the maps.
    ASSERT_EQ(manager().get_setting_list("1", false, nullptr, nullptr), 0);
    // Signing out keeps the three user presets from the list just made.
    ASSERT_EQ(zelvo_network_user_logout(agent), 0);
    EXPECT_EQ(manager().user_presets().size(), 3u);
    cloud.clear_requests();
    // A signed-out list still succeeds. Its presets then lack a user id, and no request carries
    // Authorization.
    ASSERT_EQ(manager().get_setting_list("1", false, nullptr, nullptr), 0);
    EXPECT_EQ(manager().user_presets().at("Same"), (Preset{{"setting_id", "P1"}, {"type", "printer"}}));
    for (const auto& request : cloud.requests())
        EXPECT_FALSE(request.has_header("Authorization"));
}

TEST_F(Presets, DetailOnItsOwnThread)
{
    zvf_test::serve_presets(cloud, {{"Basic PLA", "S1"}});
    Preset preset{{"setting_id", "S1"}, {"type", "filament"}};
    // Atomic, because the callback writes it on another thread while this thread polls it.
    std::atomic<bool> done{false};
    std::thread::id called_on;
    // The detail is written into preset in place; the map is read only after the callback has set
    // done.
    manager().get_setting("Basic PLA", preset, [&] {
        called_on = std::this_thread::get_id();
        done = true;
    });
    ASSERT_TRUE(zvf_test::eventually([&] { return done.load(); }));
    // The callback runs on a thread other than the caller's.
    EXPECT_NE(called_on, std::this_thread::get_id());
    EXPECT_EQ(preset.at("nozzle_temperature"), "210");
    EXPECT_EQ(preset.at("user_id"), "42");

    // Without an id the map gains an empty one and the request names none.
    Preset no_id{{"type", "print"}};
    manager().get_setting("x", no_id, nullptr);
    // The empty id is expected as soon as get_setting returns, with no wait for the callback.
    EXPECT_EQ(no_id, (Preset{{"setting_id", ""}, {"type", "print"}}));
    // The request goes to the bare path with a trailing slash.
    EXPECT_EQ(cloud.count("GET", kSetting + "/"), 1u);
}

TEST_F(Presets, CreateUpdateAndDelete)
{
    cloud.reply("POST", kSetting, Reply::json(R"({"message":"success","setting_id":"S9"})"));
    cloud.reply("PATCH", kSetting + "/S9", Reply::json(R"({"message":"success"})"));
    cloud.reply("DELETE", kSetting + "/S9", Reply::json(R"({"message":"success"})"));

    struct Create {
        std::string name;
        Preset values;
        std::string body;
    };
    // Keys are matched without regard to case: Version, Type and BASE_ID become the top-level
    // version, type and base_id. Every other key moves under "setting", which is null when nothing
    // is left. The body's keys come sorted, and "public" is false in both cases.
    const std::vector<Create> creates = {
        {"N", {{"Version", "2"}, {"Type", "filament"}},
         R"({"name":"N","public":false,"setting":null,"type":"filament","version":"2"})"},
        {"My print",
         {{"BASE_ID", "GP004"}, {"layer_height", "0.2"}, {"nozzle_temperature", "210"}, {"type", "print"},
          {"version", "2"}},
         R"({"base_id":"GP004","name":"My print","public":false,)"
         R"("setting":{"layer_height":"0.2","nozzle_temperature":"210"},"type":"print","version":"2"})"},
    };
    for (const Create& c : creates) {
        cloud.clear_requests();
        Preset values = c.values;
        unsigned int status = 0;
        // Returns the setting id from the reply and writes the HTTP status.
        EXPECT_EQ(zelvo_network_request_setting_id(agent, c.name, &values, &status), "S9");
        EXPECT_EQ(status, 200u);
        const auto requests = cloud.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "POST");
        EXPECT_EQ(requests[0].path, kSetting);
        EXPECT_EQ(requests[0].body, c.body);
        EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
        EXPECT_EQ(requests[0].header("Authorization"), "Bearer A1");
    }

    cloud.clear_requests();
    // The update body below keeps base_id, name, version and the setting, but drops the type and
    // has no "public".
    Preset update{{"base_id", "GP004"}, {"type", "filament"}, {"version", "3"}, {"wall_loops", "2"}};
    unsigned int status = 0;
    EXPECT_EQ(zelvo_network_put_setting(agent, "S9", "N", &update, &status), 0);
    EXPECT_EQ(status, 200u);
    unsigned int unused = 0;
    // Deleting through the manager and through the export each send a DELETE, so three requests
    // are recorded.
    EXPECT_EQ(manager().del_setting("S9", unused), 0);
    EXPECT_EQ(zelvo_network_delete_setting(agent, "S9"), 0);
    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].path, kSetting + "/S9");
    EXPECT_EQ(requests[0].body, R"({"base_id":"GP004","name":"N","setting":{"wall_loops":"2"},"version":"3"})");
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].path, kSetting + "/S9");
    // The DELETE goes without a body and without a Content-Type.
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].has_header("Content-Type"));
    // The preset maps do not change with these.
    EXPECT_TRUE(manager().user_presets().empty());

    struct Failure {
        const char* what;
        Reply reply;
        unsigned int status;
    };
    // status is what the status out-value must receive: the HTTP status even when the call fails.
    // Each reply makes creation return "", update -8 and delete -10.
    const std::vector<Failure> failures = {
        {"500", Reply(500, R"({"message":"error"})"), 500},
        {"message fail", Reply::json(R"({"message":"fail","setting_id":"S9"})"), 200},
        {"empty object", Reply::json("{}"), 200},
        {"not JSON", Reply(200, "<html>", "text/html"), 200},
        {"no setting id", Reply::json(R"({"message":"success"})"), 200},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.what);
        for (const char* method : {"POST", "PATCH", "DELETE"})
            cloud.reply(method, std::string(method) == "POST" ? kSetting : kSetting + "/S9", f.reply);
        Preset values{{"version", "1"}};
        unsigned int create_status = 0;
        EXPECT_EQ(zelvo_network_request_setting_id(agent, "N", &values, &create_status), "");
        EXPECT_EQ(create_status, f.status);
        // A success without a setting id fails only creation, so update and delete are not checked
        // with it.
        if (std::string(f.what) == "no setting id")
            continue; // enough for update and delete
        unsigned int put_status = 0;
        EXPECT_EQ(zelvo_network_put_setting(agent, "S9", "N", &values, &put_status), -8);
        EXPECT_EQ(put_status, f.status);
        EXPECT_EQ(zelvo_network_delete_setting(agent, "S9"), -10);
    }

    // Null pointers and foreign handles: nothing is sent.
    cloud.clear_requests();
    Preset values;
    unsigned int code = 0;
    // A null map or status pointer makes creation return "" and update -1; no request is sent, as
    // the empty list at the end shows.
    EXPECT_EQ(zelvo_network_request_setting_id(agent, "N", nullptr, &code), "");
    EXPECT_EQ(zelvo_network_request_setting_id(agent, "N", &values, nullptr), "");
    EXPECT_EQ(zelvo_network_put_setting(agent, "S9", "N", nullptr, &code), -1);
    EXPECT_EQ(zelvo_network_put_setting(agent, "S9", "N", &values, nullptr), -1);
    EXPECT_EQ(zelvo_network_get_user_presets(agent, nullptr), -1);
    // A handle that is not the agent is refused by each export tried here with -1, or "" for
    // creation.
    int other = 0;
    PresetMap map;
    EXPECT_EQ(zelvo_network_request_setting_id(&other, "N", &values, &code), "");
    EXPECT_EQ(zelvo_network_put_setting(&other, "S9", "N", &values, &code), -1);
    EXPECT_EQ(zelvo_network_delete_setting(&other, "S9"), -1);
    EXPECT_EQ(zelvo_network_get_setting_list(&other, "1", nullptr, nullptr), -1);
    EXPECT_EQ(zelvo_network_get_user_presets(&other, &map), -1);
    EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(Presets, HostCallsBackFromTheListsCallbacks)
{
    zvf_test::serve_presets(cloud, zvf_test::numbered_presets(4));

    // Reading the presets while they are fetched, and listing again from the
    // first progress report: the outer walk stops, the nested list stands.
    std::vector<size_t> seen;
    bool nested = false;
    int nested_result = 1;
    // The progress callback reads the presets and starts a nested list through the exports while
    // the outer list runs. The cancel callback asks for the user id, which stays 42, so it never
    // asks to stop.
    const int outer = zelvo_network_get_setting_list(
        agent, "1",
        [&](int) {
            PresetMap presets;
            EXPECT_EQ(zelvo_network_get_user_presets(agent, &presets), 0);
            seen.push_back(presets.size());
            if (!nested) {
                nested = true;
                nested_result = zelvo_network_get_setting_list(agent, "1", nullptr, nullptr);
            }
        },
        [&] { return zelvo_network_get_user_id(agent) != "42"; });
    EXPECT_EQ(nested_result, 0);
    EXPECT_EQ(outer, -9);
    // A single report was made, and at that moment the map already held all four names.
    EXPECT_EQ(seen, std::vector<size_t>{4});
    const PresetMap presets = host_presets();
    ASSERT_EQ(presets.size(), 4u);
    // Every preset has its detail, fetched by the nested list after the outer one stopped at its
    // first report.
    for (const auto& [name, preset] : presets)
        EXPECT_EQ(preset.at("nozzle_temperature"), "210") << name;

    // The HTTP-error callback of a failed list may read the presets too.
    size_t in_error = 99;
    ASSERT_EQ(zelvo_network_set_on_http_error_fn(agent,
                                                 [&](unsigned int, std::string) {
                                                     PresetMap during;
                                                     zelvo_network_get_user_presets(agent, &during);
                                                     in_error = during.size();
                                                 }),
              0);
    cloud.reply("GET", kSetting, Reply(503, "{}"));
    // The 503 list fails with -9 and calls the HTTP-error callback.
    EXPECT_EQ(zelvo_network_get_setting_list(agent, "1", nullptr, nullptr), -9);
    // By the time the error callback runs, the failed list has already emptied the four user
    // presets it held before.
    EXPECT_EQ(in_error, 0u);
}
