// The job records: the host's print parameters, the initial values of the
// cloud records, the two content readers and the texts every job road
// shares.

#include <cstddef>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "jobs/JobSteps.h"
#include "jobs/NetworkProjectTask.h"
#include "zelvo_networking.h"

using namespace ZVF;

namespace {

// The host was built against this order: field n must follow field n-1.
#define ZVF_FOLLOWS(record, before, after) static_assert(offsetof(record, before) < offsetof(record, after))

// Each check compares offsets only, so it ignores padding and string sizes but breaks the build as
// soon as two listed fields swap places; a new field placed between two checked ones still passes.
ZVF_FOLLOWS(PrintParams, dev_id, task_name);
ZVF_FOLLOWS(PrintParams, task_name, project_name);
ZVF_FOLLOWS(PrintParams, project_name, profile_name);
ZVF_FOLLOWS(PrintParams, profile_name, gcode_3mf_path);
ZVF_FOLLOWS(PrintParams, gcode_3mf_path, config_3mf_path);
ZVF_FOLLOWS(PrintParams, config_3mf_path, plate_index);
ZVF_FOLLOWS(PrintParams, plate_index, printer_file_folder);
ZVF_FOLLOWS(PrintParams, printer_file_folder, record_file_url);
ZVF_FOLLOWS(PrintParams, record_file_url, record_file_md5);
ZVF_FOLLOWS(PrintParams, record_file_md5, ftu_mapping);
ZVF_FOLLOWS(PrintParams, ftu_mapping, ftu_detail_mapping);
ZVF_FOLLOWS(PrintParams, ftu_detail_mapping, spare_text_1);
ZVF_FOLLOWS(PrintParams, spare_text_1, comments);
ZVF_FOLLOWS(PrintParams, comments, ori_profile_id);
ZVF_FOLLOWS(PrintParams, ori_profile_id, ori_model_id);
ZVF_FOLLOWS(PrintParams, ori_model_id, file_origin);
ZVF_FOLLOWS(PrintParams, file_origin, printer_file_path);
ZVF_FOLLOWS(PrintParams, printer_file_path, dev_ip);
ZVF_FOLLOWS(PrintParams, dev_ip, ftp_use_tls);
ZVF_FOLLOWS(PrintParams, ftp_use_tls, spare_flag);
ZVF_FOLLOWS(PrintParams, spare_flag, ftp_user);
ZVF_FOLLOWS(PrintParams, ftp_user, ftp_password);
ZVF_FOLLOWS(PrintParams, ftp_password, bed_leveling);
ZVF_FOLLOWS(PrintParams, bed_leveling, flow_cali);
ZVF_FOLLOWS(PrintParams, flow_cali, vibration_cali);
ZVF_FOLLOWS(PrintParams, vibration_cali, layer_inspect);
ZVF_FOLLOWS(PrintParams, layer_inspect, timelapse);
ZVF_FOLLOWS(PrintParams, timelapse, use_ftu);
ZVF_FOLLOWS(PrintParams, use_ftu, bed_type);
ZVF_FOLLOWS(PrintParams, bed_type, spare_text_2);
// Order is not enough for these four fields: their exact types are pinned, and bool must be one
// byte, so the layout the host was built against keeps its widths as well as its order.
static_assert(std::is_same_v<decltype(PrintParams::plate_index), int32_t>);
static_assert(std::is_same_v<decltype(PrintParams::ori_profile_id), int32_t>);
static_assert(std::is_same_v<decltype(PrintParams::ftp_use_tls), bool> && sizeof(bool) == 1);
static_assert(std::is_same_v<decltype(PrintParams::use_ftu), bool>);
// Nothing follows the last field.
static_assert(offsetof(PrintParams, spare_text_2) + sizeof(std::string) == sizeof(PrintParams));

// Only the chain from job_id to title is fixed here; nothing checks where later fields of
// ZVFModelTask sit.
ZVF_FOLLOWS(ZVFModelTask, job_id, design_id);
ZVF_FOLLOWS(ZVFModelTask, design_id, profile_id);
ZVF_FOLLOWS(ZVFModelTask, profile_id, task_id);
ZVF_FOLLOWS(ZVFModelTask, task_id, model_id);
ZVF_FOLLOWS(ZVFModelTask, model_id, design_title);
ZVF_FOLLOWS(ZVFModelTask, design_title, title);

} // namespace

// Each record takes its ids from the parent it is built with, so every id is set on the parent
// before the child is made. The profile gets "11" from the project, the task gets "11" and "22"
// from the profile, and the subtask gets "33" from the task.
TEST(JobRecords, InitialValues)
{
    ZVFProject project("P");
    project.project_id = "11";
    ZVFProfile profile(&project);
    EXPECT_EQ(profile.name, "N/A");
    EXPECT_EQ(profile.project_id, "11");
    EXPECT_EQ(profile.project, &project);
    profile.profile_id = "22";

    ZVFTask task(&profile);
    EXPECT_EQ(task.project_id, "11");
    EXPECT_EQ(task.profile_id, "22");
    EXPECT_EQ(task.active, 0);
    task.task_id = "33";

    ZVFSubTask sub(&task);
    EXPECT_EQ(sub.parent_task_id, "33");
    // Only the parent's id is carried over; the subtask's own id starts empty.
    EXPECT_EQ(sub.task_id, "");
    EXPECT_EQ(sub.project_id, "11");
    EXPECT_EQ(sub.profile_id, "22");
    // Print defaults of a fresh subtask: bed type "auto", layer inspection on, timelapse off,
    // ori_profile_id 0.
    EXPECT_EQ(sub.bed_type, "auto");
    EXPECT_TRUE(sub.layer_inspect);
    EXPECT_FALSE(sub.timelapse);
    EXPECT_EQ(sub.ori_profile_id, 0);
    // Left unset by the record's definition; a road that forgets one sends false.
    EXPECT_FALSE(sub.bed_leveling || sub.flow_cali || sub.vibration_cali || sub.use_ftu);

    // A subtask may have no parent. The pointer stays null and parent_task_id stays empty, with
    // nothing read through it.
    ZVFSubTask orphan(nullptr);
    EXPECT_EQ(orphan.task, nullptr);
    EXPECT_EQ(orphan.parent_task_id, "");

    // Unset numeric ids here are -1, not 0, so a check for "unset" must compare against -1.
    const ZVFModelTask model;
    EXPECT_EQ(model.job_id, -1);
    EXPECT_EQ(model.design_id, -1);
    EXPECT_EQ(model.profile_id, -1);

    const FilamentInfo filament;
    EXPECT_EQ(filament.id, -1);

    // A slice info starts with prediction 0 and keeps the profile it was built with.
    ZVFSliceInfo slice(&profile);
    EXPECT_EQ(slice.prediction, 0);
    EXPECT_EQ(slice.profile, &profile);

    // get_slice_info returns the pointer the map owns without taking it over; a key not in the map
    // gives null.
    profile.slice_infos["1"] = std::make_unique<ZVFSliceInfo>(&profile);
    EXPECT_EQ(profile.get_slice_info("1"), profile.slice_infos["1"].get());
    EXPECT_EQ(profile.get_slice_info("2"), nullptr);

    // reset clears the ids, the name and the file path but leaves content as it was, so anything
    // relying on reset to drop earlier content must clear it separately.
    project.content = "keep";
    project.model_id = "m";
    project.file_path = "/tmp/x.3mf";
    project.reset();
    EXPECT_EQ(project.content, "keep");
    EXPECT_TRUE(project.project_id.empty() && project.model_id.empty() && project.name.empty() &&
                project.file_path.empty());
}

// parse_status matches the six uppercase words exactly, giving 0 to 5 in order. "pause" in
// lowercase and the empty string fall back to 0, the same as CREATED.
// parse_user_service_task_status maps 1 to 2, 2 to 5 and 3 to 4. Every other number, including 0,
// 7 and -1, gives 6, a value no word produces.
TEST(JobRecords, StatusConversions)
{
    const std::pair<const char*, int> words[] = {{"CREATED", 0}, {"READY", 1},  {"RUNNING", 2}, {"PAUSE", 3},
                                                 {"FAILED", 4},  {"FINISHED", 5}, {"pause", 0},   {"", 0}};
    for (const auto& [word, value] : words)
        EXPECT_EQ(ZVFSubTask::parse_status(word), value) << word;
    const std::pair<int, int> numbers[] = {{1, 2}, {2, 5}, {3, 4}, {0, 6}, {7, 6}, {-1, 6}};
    for (const auto& [number, value] : numbers)
        EXPECT_EQ(ZVFSubTask::parse_user_service_task_status(number), value) << number;
}

// Task content always yields 0 here, so the outcome shows only in the subtask list. Any valid JSON
// replaces the list, leaving it empty when "subtasks" is empty or absent, while text that is not
// JSON keeps the old list untouched.
TEST(JobRecords, TaskContentReplacesSubtasksOnlyWhenItIsJson)
{
    struct Case {
        std::string content;
        std::vector<std::string> ids; // afterwards; "old" is the subtask before
    };
    // In the first case the ids come as the number 7 and the string "8", and both end up as the
    // text ids "7" and "8".
    const Case cases[] = {
        {R"({"subtasks":[{"id":7,"name":"A","plate_idx":1,"printer":"D1","prediction":12.5,"weight":"3.1"},
                         {"id":"8"}]})",
         {"7", "8"}},
        {R"({"subtasks":[]})", {}},
        {R"({"other":1})", {}},
        {"not json", {"old"}},
        {"", {"old"}},
        // Deeper than any reply: refused before the recursive reader runs.
        {std::string(100000, '[') + std::string(100000, ']'), {"old"}},
    };
    for (const Case& c : cases) {
        ZVFTask task(nullptr);
        task.task_id = "T";
        task.subtasks.push_back(std::make_unique<ZVFSubTask>(&task));
        task.subtasks.back()->task_id = "old";
        // Each case starts from a fresh task holding one subtask "old", so a case that leaves the
        // list alone shows {"old"}.
        EXPECT_EQ(task.parse_content_json(c.content), 0);
        std::vector<std::string> ids;
        for (const auto& s : task.subtasks)
            ids.push_back(s->task_id);
        EXPECT_EQ(ids, c.ids) << c.content.substr(0, 80);
    }

    // Numbers are stored as their decimal text (plate_idx 1 becomes "1", prediction 12.5 becomes
    // "12.5"), and weight, given as text, is kept as it is. Each new subtask points back to its
    // task and copies the id "T".
    ZVFTask task(nullptr);
    task.task_id = "T";
    task.parse_content_json(cases[0].content);
    const ZVFSubTask& first = *task.subtasks.at(0);
    EXPECT_EQ(first.title, "A");
    EXPECT_EQ(first.plate_index, "1");
    EXPECT_EQ(first.dev_id, "D1");
    EXPECT_EQ(first.prediction, "12.5");
    EXPECT_EQ(first.weight, "3.1");
    EXPECT_EQ(first.task, &task);
    EXPECT_EQ(first.parent_task_id, "T");
}

// Only "info" is read. plate_idx may be an integer or numeric text, and 3.9 is cut to "3". Nulls
// leave fields empty and still succeed. A bool, 1e300, 2^32, an array, a non-text name, or a null
// or missing info all give -1. Fields already read are not undone: in the "Kept" case the title
// stays even though plate_idx fails. An info that is not an object, such as 5, succeeds with
// nothing read.
TEST(JobRecords, SubtaskContentReadsInfo)
{
    struct Case {
        const char* content;
        int result;
        const char* plate_index;
        const char* title;
    };
    const Case cases[] = {
        {R"({"info":{"plate_idx":3}})", 0, "3", ""},
        {R"({"info":{"plate_idx":"3"}})", 0, "3", ""},
        {R"({"info":{"plate_idx":3.9,"name":"N","printer":"D"}})", 0, "3", "N"},
        {R"({"info":{"plate_idx":null,"name":null}})", 0, "", ""},
        {R"({"info":{"plate_idx":true}})", -1, "", ""},
        {R"({"info":{"plate_idx":1e300}})", -1, "", ""},
        {R"({"info":{"plate_idx":4294967296}})", -1, "", ""},
        {R"({"info":{"name":"Kept","plate_idx":[]}})", -1, "", "Kept"},
        {R"({"info":{"name":5}})", -1, "", ""},
        {R"({"info":null})", -1, "", ""},
        {"{}", -1, "", ""},
        {R"({"info":5})", 0, "", ""},
        {"not json", -1, "", ""},
    };
    // A new parentless subtask per case, so fields left empty by one case cannot come from an
    // earlier one.
    for (const Case& c : cases) {
        ZVFSubTask sub(nullptr);
        EXPECT_EQ(sub.parse_content_json(c.content), c.result) << c.content;
        EXPECT_EQ(sub.plate_index, c.plate_index) << c.content;
        EXPECT_EQ(sub.title, c.title) << c.content;
    }
}

// Zero bytes print as "0.0K". Every other size here is shown in megabytes with one decimal: 100
// bytes rounds to "0.0M", 1572864 is 1.5 × 1048576 and gives "1.5M", and 2147483648, one past the
// int32 range, still gives "2048.0M".
TEST(JobTexts, SizesTaskNamesAndLogs)
{
    const std::pair<int64_t, const char*> sizes[] = {
        {0, "0.0K"}, {100, "0.0M"}, {1048576, "1.0M"}, {1572864, "1.5M"}, {2147483648LL, "2048.0M"}};
    for (const auto& [bytes, text] : sizes)
        EXPECT_EQ(get_transform_string(bytes), text) << bytes;

    // Everything from "?" on is cut, the signed query and the fragment alike, so logs carry no
    // signature; a URL with no query comes back unchanged.
    EXPECT_EQ(jobs::loggable_url("https://h/b/o.3mf?X-Sig=abc&e=1#f"), "https://h/b/o.3mf");
    EXPECT_EQ(jobs::loggable_url("https://h/b/o.3mf"), "https://h/b/o.3mf");

    // The scheme is matched ignoring case and must be followed by both slashes; other schemes,
    // "https:/h" and the empty string are refused.
    for (const char* url : {"https://h/x", "HTTPS://h/x"})
        EXPECT_TRUE(jobs::is_https_url(url)) << url;
    for (const char* url : {"http://h/x", "file:///etc/passwd", "ftp://h/x", "https:/h", ""})
        EXPECT_FALSE(jobs::is_https_url(url)) << url;
}
