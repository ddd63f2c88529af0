// The readers of the cloud's task and project replies: what each takes from
// a reply, and that no reply, however hostile, makes one crash, throw or
// touch more than its rules allow.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QueryCloud.h"
#include "jobs/NetworkProjectTask.h"
#include "jobs/QueryReplies.h"

using namespace ZVF;
using namespace ZVF::jobs;
using json = nlohmann::json;
using zvf_test::QueryCloud;

namespace {

// Wraps an info object as the text a task reply carries in "content". The plate-index reader
// parses this text a second time, so the tests hand it a JSON string and not a nested object.
std::string task_content(const json& info)
{
    return json{{"info", info}}.dump();
}

// A task reply's text with one key replaced (or removed for null).
std::string task_reply_with(const char* key, const json& value)
{
    // Starts from the full sample task reply, so each case differs from the well-formed one in a
    // single key. Passing null erases the key instead of storing a JSON null, which the no-status
    // case needs.
    json reply = json::parse(QueryCloud::task_reply());
    if (value.is_null())
        reply.erase(key);
    else
        reply[key] = value;
    return reply.dump();
}

// A project reply with these profiles.
std::string project_with_profiles(const json& profiles)
{
    // Holds only a success message and the profiles, so whatever the slice reader writes can come
    // only from the given profiles.
    return json{{"message", "success"}, {"profiles", profiles}}.dump();
}

// The index is any JSON value, so cases can try numbers, floats, texts, null and out-of-range
// indices. The mark goes into both the weight and the G-code name, so the dumped result shows
// which plate was chosen.
json plate(const json& index, const std::string& mark)
{
    // nlohmann's default object keeps its keys sorted, so a dumped plate lists gcode, index and
    // weight in that order, as the expected texts spell out.
    return json{{"index", index}, {"weight", mark}, {"gcode", {{"name", mark + ".gcode"}}}};
}

} // namespace

// A job id is read only from an object whose message is the text "success" and whose job_id is a
// number that fits the int. 7.0 counts as 7, while a text, a null, a value near 1e20 or -1e300 is
// refused and leaves the caller's value.
TEST(QueryReplies, JobIdOfATaskReply)
{
    struct Case {
        const char* reply;
        bool read;
        int job_id;
    } cases[] = {
        {R"({"message":"success","job_id":7})", true, 7},
        {R"({"message":"success","job_id":-1})", true, -1},
        {R"({"message":"success","job_id":7.0})", true, 7},
        {R"({"message":"failed","job_id":7})", false, 99},
        {R"({"message":1,"job_id":7})", false, 99},
        {R"({"job_id":7})", false, 99},
        {R"({"message":"success"})", false, 99},
        {R"({"message":"success","job_id":"7"})", false, 99},
        {R"({"message":"success","job_id":null})", false, 99},
        {R"({"message":"success","job_id":99999999999999999999})", false, 99},
        {R"({"message":"success","job_id":-1e300})", false, 99},
    };
    for (const Case& c : cases) {
        // Starting at 99, a value no accepted case yields, lets a refused case show as untouched.
        int job_id = 99;
        EXPECT_EQ(read_job_id(c.reply, job_id), c.read) << c.reply;
        EXPECT_EQ(job_id, c.job_id) << c.reply;
    }
}

// read_task_info writes all five fields or none. A missing key resets its field to an empty text
// or -1, and a reply that is no object counts as all keys missing. One value of a wrong type
// refuses the whole reply, as does a profileId of 4294967296.
TEST(QueryReplies, ModelInformationOfAJobReply)
{
    struct Case {
        const char* reply;
        bool read;
        std::string design_title, title, model_id;
        int profile_id, design_id;
    } cases[] = {
        {R"({"designTitle":"Tug","title":"Benchy","modelId":"M-77","profileId":300,"designId":77})", true, "Tug",
         "Benchy", "M-77", 300, 77},
        // Absent keys write empty texts and -1; so does a reply that is no object.
        {"{}", true, "", "", "", -1, -1},
        {"[1,2]", true, "", "", "", -1, -1},
        {R"({"title":"only"})", true, "", "only", "", -1, -1},
        // A value of another type writes nothing at all.
        {R"({"title":"T","profileId":"12"})", false, "old", "old", "old", 5, 6},
        {R"({"title":5})", false, "old", "old", "old", 5, 6},
        {R"({"title":null})", false, "old", "old", "old", 5, 6},
        {R"({"designId":true})", false, "old", "old", "old", 5, 6},
        {R"({"profileId":4294967296})", false, "old", "old", "old", 5, 6},
        {"not json", false, "old", "old", "old", 5, 6},
    };
    for (const Case& c : cases) {
        ZVFModelTask task;
        task.design_title = task.title = task.model_id = "old";
        task.profile_id = 5;
        task.design_id = 6;
        // job_id and task_id are set only to check afterwards that the reader leaves them,
        // whatever the reply.
        task.job_id = 555;
        task.task_id = "T-1";
        EXPECT_EQ(read_task_info(c.reply, task), c.read) << c.reply;
        EXPECT_EQ(task.design_title, c.design_title) << c.reply;
        EXPECT_EQ(task.title, c.title) << c.reply;
        EXPECT_EQ(task.model_id, c.model_id) << c.reply;
        EXPECT_EQ(task.profile_id, c.profile_id) << c.reply;
        EXPECT_EQ(task.design_id, c.design_id) << c.reply;
        EXPECT_EQ(task.job_id, 555);
        EXPECT_EQ(task.task_id, "T-1");
    }
}

// The plate index sits two levels deep, in the info object of the content text. It is written only
// under a "success" message: 3.9 truncates to 3, while a text, 1e12, a non-text content or any
// missing level leaves the caller's -7.
TEST(QueryReplies, PlateIndexOfATaskContent)
{
    // A std::string or char pointer given here becomes a JSON text, as the reader expects. A json
    // object stays an object, which the case marked content must be a text relies on.
    auto reply = [](const json& content) { return json{{"message", "success"}, {"content", content}}.dump(); };
    struct Case {
        std::string reply;
        int plate;
    } cases[] = {
        {reply(task_content({{"plate_idx", 3}})), 3},
        {reply(task_content({{"plate_idx", 3.9}})), 3},
        {reply(R"({"other":1})"), -7},
        {reply(task_content({{"plate_idx", "3"}})), -7},
        {reply(task_content({{"plate_idx", 1e12}})), -7},
        {reply(task_content({{"name", "x"}})), -7},
        {reply(task_content(5)), -7},
        {reply("not json"), -7},
        {reply("[]"), -7},
        {reply(json{{"info", {{"plate_idx", 3}}}}), -7}, // content must be a text
        {json{{"message", "failed"}, {"content", task_content({{"plate_idx", 3}})}}.dump(), -7},
    };
    for (const Case& c : cases) {
        int plate = -7;
        // The return value goes unchecked here; only whether the plate was written matters.
        read_plate_index(c.reply, plate);
        EXPECT_EQ(plate, c.plate) << c.reply;
    }
}

// A full task reply read into a fresh task: the top-level fields, one subtask from "subtask" and
// one plate from the context, keyed by its index as text.
TEST(QueryReplies, TaskWithSubtasksAndPlates)
{
    ZVFTask task(nullptr);
    // Set before reading, since the subtask's parent id is expected to equal it.
    task.task_id = "T-100";
    ASSERT_TRUE(read_task(QueryCloud::task_reply(), task));
    EXPECT_EQ(task.name, "Benchy");
    EXPECT_EQ(task.project_id, "P-200");
    EXPECT_EQ(task.profile_id, "F-300");
    EXPECT_EQ(task.active, 1);
    EXPECT_EQ(task.create_time, "2024-05-01 10:00:00");
    EXPECT_EQ(task.update_time, "2024-05-01 10:05:00");
    // "subtask" replaces what the content built.
    ASSERT_EQ(task.subtasks.size(), 1u);
    const ZVFSubTask& sub = *task.subtasks[0];
    EXPECT_EQ(sub.task_id, "S-1");
    EXPECT_EQ(sub.title, "Benchy");
    EXPECT_EQ(sub.update_time, "2024-05-01 10:05:01");
    EXPECT_EQ(sub.plate_index, "2");
    EXPECT_EQ(sub.dev_id, "DEV-01");
    // Each subtask points back at the task record it was read into.
    EXPECT_EQ(sub.task, &task);
    EXPECT_EQ(sub.parent_task_id, "T-100");
    ASSERT_EQ(task.slice_infos.size(), 1u);
    // at throws if no plate is keyed "2", which fails the test instead of reading an absent entry.
    const ZVFSliceInfo& info = *task.slice_infos.at("2");
    EXPECT_EQ(info.index, "2");
    EXPECT_EQ(info.prediction, 4500);
    EXPECT_EQ(info.weight, "12.34");
    EXPECT_EQ(info.thumbnail_url, "https://cdn/plate_2.png");
    EXPECT_EQ(info.gcode_name, "plate_2.gcode");
    // Plates read from a task belong to no profile, so their profile pointer stays null.
    EXPECT_EQ(info.profile, nullptr);
}

TEST(QueryReplies, TaskReplyCases)
{
    // Removing "subtask" and giving the content its own two subtasks shows that the content's list
    // survives when nothing replaces it.
    json without = json::parse(QueryCloud::task_reply());
    without.erase("subtask");
    without["content"] = json{{"subtasks", {{{"id", "C-1"}}, {{"id", "C-2"}}}}}.dump();
    const std::string without_subtask = without.dump();
    struct Case {
        const char* label;
        std::string reply;
        std::function<void(const ZVFTask&)> check;
    } cases[] = {
        {"the first of two plates of one index wins",
         task_reply_with("context",
                         {{"plates", {{{"index", 1}, {"weight", "first"}}, {{"index", 1}, {"weight", "second"}}}}}),
         [](const ZVFTask& t) { EXPECT_EQ(t.slice_infos.at("1")->weight, "first"); }},
        {"predictions: whole integers only",
         task_reply_with("context", {{"plates",
                                      {{{"index", 1}, {"prediction", 12.5}},
                                       {{"index", 2}, {"prediction", 4500}},
                                       {{"index", 3}, {"prediction", " 77 "}},
                                       {{"index", 4}, {"prediction", "99999999999"}},
                                       {{"index", 5}, {"prediction", "12abc"}},
                                       {{"prediction", 5}}}}}),
         [](const ZVFTask& t) {
             // Only integers count: 12.5 and the text 12abc give 0, the padded text " 77 " gives
             // 77, and the too-large text "99999999999" gives 0.
             EXPECT_EQ(t.slice_infos.at("1")->prediction, 0);
             EXPECT_EQ(t.slice_infos.at("2")->prediction, 4500);
             EXPECT_EQ(t.slice_infos.at("3")->prediction, 77);
             EXPECT_EQ(t.slice_infos.at("4")->prediction, 0);
             EXPECT_EQ(t.slice_infos.at("5")->prediction, 0);
             EXPECT_EQ(t.slice_infos.size(), 5u); // the plate without an index is skipped
         }},
        {"another status is not active", task_reply_with("status", "paused"),
         [](const ZVFTask& t) { EXPECT_EQ(t.active, 0); }},
        {"no status leaves the flag", task_reply_with("status", nullptr),
         [](const ZVFTask& t) { EXPECT_EQ(t.active, 7); }},
        {"without \"subtask\" the content's subtasks stay", without_subtask,
         [](const ZVFTask& t) {
             ASSERT_EQ(t.subtasks.size(), 2u);
             EXPECT_EQ(t.subtasks[1]->task_id, "C-2");
         }},
        {"an empty \"subtask\" empties the list", task_reply_with("subtask", json::array()),
         [](const ZVFTask& t) { EXPECT_TRUE(t.subtasks.empty()); }},
        {"\"context\" without plates empties the plates", task_reply_with("context", json::object()),
         [](const ZVFTask& t) { EXPECT_TRUE(t.slice_infos.empty()); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ZVFTask task(nullptr);
        // A preset of 7, rather than 0 or 1, shows whether a status was written: "paused" writes
        // 0, and a missing status leaves 7.
        task.active = 7;
        ASSERT_TRUE(read_task(c.reply, task));
        c.check(task);
    }
}

// read_slice_info scans every profile with the asked id and every plate with the asked index, so
// the last match wins; it writes that plate's JSON indented by four. A value of a wrong type stops
// the scan but keeps a match found before it.
TEST(QueryReplies, SliceInformationOfAPlate)
{
    const json matching = {{"profile_id", "F-300"}, {"context", {{"plates", {plate(1, "one"), plate(2, "two")}}}}};
    struct Case {
        const char* label;
        std::string reply;
        // The plate asked for. The -1 case checks that 18446744073709551615 does not wrap round to
        // match it, while 2.0 does match 2.
        int plate;
        std::string expected; // "" for: the caller's text stays
    } cases[] = {
        {"the matching plate, alone, indented by four", project_with_profiles(json::array({matching})), 2,
         "{\n    \"gcode\": {\n        \"name\": \"two.gcode\"\n    },\n    \"index\": 2,\n    \"weight\": \"two\"\n}"},
        {"no such plate", project_with_profiles(json::array({matching})), 9, ""},
        {"no such profile",
         project_with_profiles({{{"profile_id", "F-1"}, {"context", {{"plates", {plate(2, "x")}}}}}}), 2, ""},
        {"the last match wins",
         project_with_profiles(
             {{{"profile_id", "F-300"}, {"context", {{"plates", {plate(2, "first"), plate(2, "second")}}}}}}),
         2, json(plate(2, "second")).dump(4)},
        {"a later matching profile wins too",
         project_with_profiles({matching, {{"profile_id", "F-300"}, {"context", {{"plates", {plate(2.0, "later")}}}}}}),
         2, json(plate(2.0, "later")).dump(4)},
        {"a numeric profile id stops the reading before a later match",
         project_with_profiles({{{"profile_id", 300}}, matching}), 2, ""},
        {"a text index stops the reading",
         project_with_profiles(
             {{{"profile_id", "F-300"}, {"context", {{"plates", {plate("2", "text"), plate(2, "after")}}}}}}),
         2, ""},
        {"a plate read before the stop stays",
         project_with_profiles(
             {{{"profile_id", "F-300"}, {"context", {{"plates", {plate(2, "kept"), plate(nullptr, "stop")}}}}}}),
         2, json(plate(2, "kept")).dump(4)},
        {"an index beyond 64 bits matches nothing",
         project_with_profiles(
             {{{"profile_id", "F-300"}, {"context", {{"plates", {plate(18446744073709551615ull, "huge")}}}}}}),
         -1, ""},
        {"non-ASCII texts stay UTF-8",
         project_with_profiles({{{"profile_id", "F-300"}, {"context", {{"plates", {plate(2, "Zo\xc3\xab")}}}}}}), 2,
         json(plate(2, "Zo\xc3\xab")).dump(4)},
        {"a matching profile without plates stops", project_with_profiles({{{"profile_id", "F-300"}}}), 2, ""},
        {"another message", R"({"message":"failed","profiles":[]})", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case begins with this text, so "no match" shows as the caller's text left as it
        // was.
        std::string out = "caller's text";
        read_slice_info(c.reply, "F-300", c.plate, out);
        EXPECT_EQ(out, c.expected.empty() ? "caller's text" : c.expected);
    }
}

// read_profile takes model_id and name into the project and each profile element's name into the
// profile, but reads plates only from the element whose id matches. So the profile ends with the
// last element's name, while its plates carry the name current when they were read.
TEST(QueryReplies, ProfileWithPlatesAndFilaments)
{
    ZVFProject project("local");
    ZVFProfile profile(&project);
    profile.profile_id = "F-300";
    profile.name = "before";
    // A plate keyed "9" is already present, to show that reading replaces the profile's plates
    // instead of adding to them.
    profile.slice_infos.emplace("9", std::make_unique<ZVFSliceInfo>(&profile));
    // Ids are stored one lower, so "2" becomes 1 and "5" becomes 4, and a null or empty id keeps
    // the element with id -1. A missing used_g, an id "x1", "-2147483648" or "99999999999", or a
    // used_m beyond float drops the element, leaving four of nine.
    const json filaments = {
        {{"id", "2"}, {"type", "PLA"}, {"color", "#FFF"}, {"used_m", "3.5"}, {"used_g", "9.25g"}},
        {{"id", nullptr}, {"type", "PETG"}, {"color", "#000"}, {"used_m", "1"}, {"used_g", "2"}},
        {{"id", ""}, {"type", "ABS"}, {"color", "#111"}, {"used_m", "1"}, {"used_g", "2"}},
        {{"id", "1"}, {"type", "TPU"}, {"color", "#222"}, {"used_m", "1"}},                   // no used_g
        {{"id", "x1"}, {"type", "PVA"}, {"color", "#333"}, {"used_m", "1"}, {"used_g", "2"}}, // id no number
        {{"id", "-2147483648"}, {"type", "ASA"}, {"color", "#444"}, {"used_m", "1"}, {"used_g", "2"}},
        {{"id", "99999999999"}, {"type", "PC"}, {"color", "#555"}, {"used_m", "1"}, {"used_g", "2"}},
        {{"id", "4"}, {"type", "PA"}, {"color", "#666"}, {"used_m", "1e99"}, {"used_g", "2"}}, // beyond float
        {{"id", "5"}, {"type", "HIPS"}, {"color", "#777"}, {"used_m", "0.5"}, {"used_g", "0.75"}}};
    const json reply = {{"message", "success"},
                        {"model_id", "M-77"},
                        {"name", "Benchy"},
                        {"profiles",
                         {{{"profile_id", "F-300"},
                           {"name", "first name"},
                           {"context",
                            {{"plates",
                              {{{"index", 1}, {"prediction", 60}, {"filaments", filaments}},
                               {{"index", 1}, {"prediction", 99}},
                               {{"index", 2}, {"thumbnail", {{"url", "u2"}}}}}},
                             {"thumbnail_files", {{{"index", 3}, {"name", "n"}, {"url", "u"}}}}}}},
                          {{"profile_id", "F-other"}, {"name", "second name"}}}}};
    ASSERT_TRUE(read_profile(reply.dump(), project, profile));
    EXPECT_EQ(project.model_id, "M-77");
    EXPECT_EQ(project.name, "Benchy");
    // Every element's name reaches the profile; the plates carry the name
    // it had while they were read.
    EXPECT_EQ(profile.name, "second name");
    ASSERT_EQ(profile.slice_infos.size(), 2u); // the old record went, only plates were read
    const ZVFSliceInfo& one = *profile.slice_infos.at("1");
    EXPECT_EQ(one.name, "first name-(plate 1)");
    // Of the two plates with index 1, the first, with prediction 60, wins over the later 99.
    EXPECT_EQ(one.prediction, 60);
    EXPECT_EQ(one.profile, &profile);
    EXPECT_EQ(profile.slice_infos.at("2")->thumbnail_url, "u2");
    ASSERT_EQ(one.filaments.size(), 4u);
    EXPECT_EQ(one.filaments[0].id, 1);
    EXPECT_EQ(one.filaments[0].type, "PLA");
    EXPECT_FLOAT_EQ(one.filaments[0].used_m, 3.5f);
    EXPECT_FLOAT_EQ(one.filaments[0].used_g, 9.25f);
    EXPECT_EQ(one.filaments[1].id, -1); // null id: the element stays, the id its initial value
    EXPECT_EQ(one.filaments[2].id, -1);
    EXPECT_EQ(one.filaments[2].type, "ABS");
    EXPECT_EQ(one.filaments[3].id, 4);
    EXPECT_EQ(one.filaments[3].type, "HIPS");
}

// Thumbnail files fill plates by index. The first of two files with one index wins, a missing dir
// leaves an empty text, and the second profile element, which has no profile id, still sets the
// name.
TEST(QueryReplies, ProfileThumbnailFiles)
{
    ZVFProject project("local");
    ZVFProfile profile(&project);
    profile.profile_id = "F-300";
    auto files_reply = [](const json& files) {
        return project_with_profiles(
            {{{"profile_id", "F-300"}, {"context", {{"thumbnail_files", files}}}}, {{"name", "after"}}});
    };
    ASSERT_TRUE(read_profile(files_reply({{{"index", 1}, {"name", "a"}, {"url", "ua"}, {"dir", "d"}},
                                          {{"index", 1}, {"name", "b"}, {"url", "ub"}},
                                          {{"index", 2}, {"name", "c"}, {"url", "uc"}}}),
                             project, profile));
    EXPECT_EQ(profile.slice_infos.at("1")->thumbnail_name, "a"); // the first wins
    EXPECT_EQ(profile.slice_infos.at("1")->thumbnail_dir, "d");
    EXPECT_EQ(profile.slice_infos.at("2")->thumbnail_dir, "");
    EXPECT_EQ(profile.name, "after");

    // An element without a URL ends the whole reading there.
    ZVFProfile other(&project);
    other.profile_id = "F-300";
    // Reading stops at the element without a URL, so neither index 3 nor the later element's name
    // arrives; "N/A" is the name the fresh profile started with.
    read_profile(files_reply({{{"index", 1}, {"name", "a"}, {"url", "ua"}},
                              {{"index", 2}, {"name", "b"}},
                              {{"index", 3}, {"name", "c"}, {"url", "uc"}}}),
                 project, other);
    EXPECT_EQ(other.slice_infos.size(), 1u);
    EXPECT_EQ(other.name, "N/A");
}

// read_project_info copies values in their text form, so a JSON null becomes the text "null", and
// it replaces the model id the project held.
TEST(QueryReplies, ProjectInformationAndGatheredFile)
{
    ZVFProject project("local");
    project.model_id = "M-1";
    ASSERT_TRUE(read_project_info(R"({"message":"success","status":"ACTIVE","model_id":"M-2","create_time":"t",
                                       "content":"c","url":null,"md5":null})",
                                  project));
    EXPECT_EQ(project.status, "ACTIVE");
    EXPECT_EQ(project.model_id, "M-2");
    EXPECT_EQ(project.create_time, "t");
    EXPECT_EQ(project.content, "c");
    EXPECT_EQ(project.url, "null"); // stored as it comes
    EXPECT_EQ(project.md5, "null");

    // The profile query leaves out a null URL and takes the last of two
    // thumbnails of one index.
    ZVFProject gathered("local");
    ZVFProfile profile(&gathered);
    profile.slice_infos.emplace("7", std::make_unique<ZVFSliceInfo>(&profile));
    // read_profile_info, unlike read_project_info, leaves url and md5 empty both for a JSON null
    // and for the text "null". Its thumbnails replace the old plates, and here the later of two
    // files with one index wins.
    ASSERT_TRUE(read_profile_info(
        R"({"message":"success","model_id":"M-3","name":"N","url":null,"md5":"null","context":{"thumbnail_files":[
            {"index":1,"name":"a","url":"ua","dir":"d"},{"index":1,"name":"b","url":"ub"}]}})",
        gathered, profile));
    EXPECT_EQ(gathered.url, "");
    EXPECT_EQ(gathered.md5, "");
    EXPECT_EQ(gathered.model_id, "M-3");
    EXPECT_EQ(gathered.name, "N");
    ASSERT_EQ(profile.slice_infos.size(), 1u);
    EXPECT_EQ(profile.slice_infos.at("1")->thumbnail_name, "b");
    EXPECT_EQ(profile.slice_infos.at("1")->thumbnail_dir, "");
    EXPECT_EQ(profile.slice_infos.at("1")->thumbnail_url, "ub");
    // A second reply without "context" updates url and md5 but keeps the plates the first reply
    // set.
    ASSERT_TRUE(read_profile_info(R"({"message":"success","url":"https://cdn/p.3mf","md5":"AB"})", gathered, profile));
    EXPECT_EQ(gathered.url, "https://cdn/p.3mf");
    EXPECT_EQ(gathered.md5, "AB");
    EXPECT_EQ(profile.slice_infos.size(), 1u); // no "context": the plates stay
}

// A success without project_id returns true and changes nothing. A model_id of the wrong type
// makes the call false, yet project_id is already written by then and name is not.
TEST(QueryReplies, FurtherProjectRequestReplies)
{
    ZVFProject project("P");
    project.project_id = "old";
    EXPECT_TRUE(read_project_id(R"({"message":"success"})", project));
    EXPECT_EQ(project.project_id, "old");
    EXPECT_FALSE(read_project_id(R"({"message":"success","project_id":"new","model_id":5,"name":"x"})", project));
    EXPECT_EQ(project.project_id, "new"); // read before the bad value
    EXPECT_EQ(project.name, "P");

    ZVFProfile profile(&project);
    // read_profile_id needs profile_id as a text together with upload_url and upload_ticket. A
    // missing ticket or a numeric id refuses the reply and writes none of the three fields.
    EXPECT_FALSE(read_profile_id(R"({"message":"success","profile_id":"1","upload_url":"u"})", profile));
    EXPECT_FALSE(
        read_profile_id(R"({"message":"success","profile_id":1,"upload_url":"u","upload_ticket":"t"})", profile));
    EXPECT_EQ(profile.profile_id, "");
    EXPECT_EQ(profile.upload_url, "");
    EXPECT_TRUE(
        read_profile_id(R"({"message":"success","profile_id":"1","upload_url":"u","upload_ticket":"t"})", profile));
    EXPECT_EQ(profile.upload_ticket, "t");

    // read_profile_3mf copies fields until it meets a wrong type. The first reply's URL without an
    // MD5 is skipped; in the second, url and md5 are taken but the number name stops copying
    // before filename. Both calls still return true, while a failed message returns false and
    // changes nothing.
    profile.file_url = "old url";
    profile.file_md5 = "old md5";
    EXPECT_TRUE(read_profile_3mf(R"({"message":"success","url":"new url","name":"n","filename":"f.3mf"})", profile));
    EXPECT_EQ(profile.file_url, "old url"); // a URL without its MD5 is not taken
    EXPECT_EQ(profile.name, "n");
    EXPECT_EQ(profile.file_name, "f.3mf");
    EXPECT_TRUE(read_profile_3mf(R"({"message":"success","url":"u2","md5":"m2","name":7,"filename":"g"})", profile));
    EXPECT_EQ(profile.file_md5, "m2");
    EXPECT_EQ(profile.file_name, "f.3mf"); // copying stopped at the number
    EXPECT_FALSE(read_profile_3mf(R"({"message":"failed","url":"u3","md5":"m3"})", profile));
    EXPECT_EQ(profile.file_url, "u2");
}

// Every reader against replies no cloud should send: each survives, and a
// reply without a success message (or not JSON) leaves its records alone.
// Bodies above the queries' reply limit never reach a reader (the queries'
// tests send 10 MB); large ones here stay well below it, as the tree
// reader is slow on long texts.
TEST(QueryReplies, HostileRepliesRunCleanThroughEveryReader)
{
    // Taking sizeof minus one keeps everything after the embedded NUL, which a plain C-string
    // constructor would cut off.
    static const char kRawBytes[] = "{\"message\":\"success\",\"name\":\"a\0b\xff\xfe\"}";
    const std::string large(256u << 10, 'x');
    // 200000 opening brackets, closed in some bodies and left open in others, check that deep
    // nesting makes no reader crash or throw.
    const std::string deep(200000, '[');
    struct Body {
        const char* label;
        std::string text;
        bool success_object; // a JSON object whose "message" is "success"
    } bodies[] = {
        {"empty", "", false},
        {"not JSON", "<html>502 Bad Gateway</html>", false},
        {"cut short", R"({"message":"success","profiles":[{"profile_id":)", false},
        {"null", "null", false},
        {"a number", "123", false},
        {"a text", "\"success\"", false},
        {"an array", R"([{"message":"success"}])", false},
        {"deeply nested", deep + std::string(200000, ']'), false},
        {"deeply nested inside", R"({"message":"success","profiles":)" + deep, false},
        {"deeply nested subtask content",
         R"({"message":"success","subtask":[{"content":")" + deep + std::string(200000, ']') + "\"}]}", true},
        {"256 KiB of text", large, false},
        {"256 KiB of unclosed string", "{\"message\":\"" + large, false},
        {"a message of another type", R"({"message":["success"],"job_id":1})", false},
        {"arrays where objects belong",
         R"({"message":"success","job_id":[],"content":[],"info":[],"profiles":[[1],[2]],"context":[1,2],
             "subtask":[[],[null]],"status":[],"url":[],"designTitle":[],"profileId":[]})",
         true},
        {"objects where arrays belong",
         R"({"message":"success","profiles":{"profile_id":"F-300"},"subtask":{"a":{"name":1}},
             "context":{"plates":{"index":{"x":1}},"thumbnail_files":{"index":1}}})",
         true},
        {"texts and nulls everywhere",
         R"({"message":"success","job_id":null,"content":"{\"info\":null}","profiles":"F-300","context":"c",
             "subtask":"s","name":null,"url":null,"md5":null,"model_id":null})",
         true},
        {"huge numbers",
         R"({"message":"success","job_id":1e999,"profileId":-99999999999999999999,"designId":1e308,
             "content":"{\"info\":{\"plate_idx\":1e40}}","context":{"plates":[{"index":1,"prediction":1e300,
             "filaments":[{"id":"-99999999999999999999","type":"t","color":"c","used_m":"1e400","used_g":"-1e400"}]}]},
             "profiles":[{"profile_id":"F-300","context":{"plates":[{"index":1e400},{"index":-1e400}]}}]})",
         true},
        {"256 KiB inside values", R"({"message":"success","name":")" + large + R"(","content":")" + large + "\"}",
         true},
        {"control bytes and invalid UTF-8", std::string(kRawBytes, sizeof kRawBytes - 1), true},
    };

    // Every reader runs on every body with fresh records. The unguarded checks hold for all
    // bodies; the guarded ones hold only for bodies that are not a success object.
    for (const Body& b : bodies) {
        SCOPED_TRACE(b.label);
        int job_id = 99;
        int plate = 99;
        ZVFModelTask model;
        model.title = "kept";
        std::string slice = "kept";
        ZVFTask task(nullptr);
        task.name = "kept";
        ZVFProject project("kept");
        ZVFProfile profile(&project);
        profile.profile_id = "F-300";

        const bool job_read = read_job_id(b.text, job_id);
        read_task_info(b.text, model);
        read_plate_index(b.text, plate);
        const bool task_read = read_task(b.text, task);
        read_slice_info(b.text, "F-300", 1, slice);
        const bool profile_read = read_profile(b.text, project, profile);
        const bool info_read = read_project_info(b.text, project);
        const bool gathered = read_profile_info(b.text, project, profile);
        const bool project_id_read = read_project_id(b.text, project);
        const bool profile_id_read = read_profile_id(b.text, profile);
        const bool file_read = read_profile_3mf(b.text, profile);
        // No body has a success message with a job_id that fits, a profile id with both upload
        // fields, or a plate index in range. So these stay unread for every body.
        EXPECT_FALSE(job_read);
        EXPECT_EQ(plate, 99);
        EXPECT_FALSE(profile_id_read);
        if (!b.success_object) {
            EXPECT_FALSE(task_read || profile_read || info_read || gathered || project_id_read || file_read);
            EXPECT_EQ(task.name, "kept");
            EXPECT_EQ(slice, "kept");
            EXPECT_EQ(project.name, "kept");
            // An empty URL and the name "N/A" are the values the fresh records start with, so
            // these checks mean nothing was written.
            EXPECT_EQ(project.url, "");
            EXPECT_EQ(profile.name, "N/A");
            EXPECT_TRUE(profile.slice_infos.empty());
        }
        EXPECT_EQ(job_id, 99);
    }
}
