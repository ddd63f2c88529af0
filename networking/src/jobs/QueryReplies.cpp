/*
 * Turns the bodies of the cloud's project, profile and task replies into the records of the jobs
 * code. It reads them in two ways: a boost property tree, where every scalar is its text and a
 * missing key leaves its field alone, and a typed nlohmann document, where a value of the wrong
 * type fails the read. Each public reader runs inside read_guarded, so an exception of any kind
 * becomes false plus an error line. All but read_task_info first require "message" to be "success"
 * before anything is written. The helpers in query_reply are shared by the readers and keep no
 * state of their own.
 */
#include "jobs/QueryReplies.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include <boost/format.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "core/Helpers.h"
#include "core/Logging.h"
#include "jobs/JsonTree.h"
#include "jobs/NetworkProjectTask.h"

namespace ZVF::jobs {

// Named rather than anonymous: unity builds put several sources into one
// unit, where helpers of the same name would clash.
namespace query_reply {

using boost::property_tree::ptree;
using json = nlohmann::json;

// ---- Property-tree values: every scalar is its text ----

// The child of that exact key (a key may hold a '.'), none when absent.
const ptree* tree_child(const ptree& tree, const char* key)
{
    // A path built with '\0' as separator treats the whole key as one name, so "a.b" is looked up
    // as that key and not as b under a; the pointer lives as long as the tree.
    auto found = tree.get_child_optional(ptree::path_type(key, '\0'));
    return found ? &*found : nullptr;
}

// Copies the key's text into the field when the key is present.
bool take_text(const ptree& tree, const char* key, std::string& field)
{
    // An absent key leaves the field as it was and returns false; a present one, even empty,
    // overwrites it.
    const ptree* value = tree_child(tree, key);
    if (!value)
        return false;
    field = value->data();
    return true;
}

bool message_is_success(const ptree& tree)
{
    const ptree* message = tree_child(tree, "message");
    return message && message->data() == "success";
}

bool fits_int32(long long value)
{
    return value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max();
}

// The integer the text begins with (white space before it aside); `rest`
// gets where it ends.
bool leading_int32(const std::string& text, int& out, const char** rest = nullptr)
{
    // strtoll skips leading white space and takes a sign, so " -12kg" gives -12 with rest at "kg";
    // an empty or non-numeric text leaves end at start and fails.
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    // ERANGE flags text beyond long long; fits_int32 then refuses values that only long long
    // holds.
    if (end == start || errno == ERANGE || !fits_int32(value))
        return false;
    out = static_cast<int>(value);
    if (rest)
        *rest = end;
    return true;
}

// The whole text, white space around it aside, as a decimal 32-bit integer.
bool whole_int32(const std::string& text, int& out)
{
    int value = 0;
    const char* rest = nullptr;
    if (!leading_int32(text, value, &rest))
        return false;
    // Trailing white space is allowed: " 42 " gives 42, "42s" fails, and so does a text with a NUL
    // inside, where rest stops short of the end.
    while (std::isspace(static_cast<unsigned char>(*rest)))
        ++rest;
    if (rest != text.c_str() + text.size())
        return false;
    out = value;
    return true;
}

// The floating number the text begins with; one too large or too small for
// a float is none.
bool leading_float(const std::string& text, float& out)
{
    const char* start = text.c_str();
    char* end = nullptr;
    errno = 0;
    // Trailing text is allowed, so "1.5m" gives 1.5; strtof sets ERANGE on overflow and may on
    // underflow, and either counts as no number.
    const float value = std::strtof(start, &end);
    if (end == start || errno == ERANGE)
        return false;
    out = value;
    return true;
}

// "name", "dir" and "url" of a plate's "thumbnail" and "gcode" objects.
void take_file_fields(const ptree& plate, ZVFSliceInfo& info)
{
    // Both objects are optional, and each of the three fields is copied only when present.
    if (const ptree* thumbnail = tree_child(plate, "thumbnail")) {
        take_text(*thumbnail, "name", info.thumbnail_name);
        take_text(*thumbnail, "dir", info.thumbnail_dir);
        take_text(*thumbnail, "url", info.thumbnail_url);
    }
    if (const ptree* gcode = tree_child(plate, "gcode")) {
        take_text(*gcode, "name", info.gcode_name);
        take_text(*gcode, "dir", info.gcode_dir);
        take_text(*gcode, "url", info.gcode_url);
    }
}

// The slice record of one element of "plates" under its index text.
std::unique_ptr<ZVFSliceInfo> read_plate(const ptree& plate, const std::string& index, ZVFProfile* profile)
{
    // The record points back to the profile, or to none when read_task passes nullptr.
    auto info = std::make_unique<ZVFSliceInfo>(profile);
    info->index = index;
    if (const ptree* prediction = tree_child(plate, "prediction")) {
        int seconds = 0;
        // Only a whole integer is taken as the prediction; "120.5" or "abc" leaves the record's
        // value.
        if (whole_int32(prediction->data(), seconds))
            info->prediction = seconds;
    }
    // weight stays text, as given.
    take_text(plate, "weight", info->weight);
    take_file_fields(plate, *info);
    return info;
}

// One element of "filaments"; false when it is to be skipped.
bool read_filament(const ptree& item, FilamentInfo& filament)
{
    // An id that is absent, empty or "null" leaves filament.id as the caller's default.
    if (const ptree* id = tree_child(item, "id"); id && !id->data().empty() && id->data() != "null") {
        int slot = 0;
        // The reply counts from one; the lowest integer has no slot below it.
        if (!leading_int32(id->data(), slot) || slot == std::numeric_limits<int>::min())
            return false;
        // "1" gives slot 0 and "0" gives -1; only leading digits count, so "2x" gives 1.
        filament.id = slot - 1;
    }
    const ptree* color = tree_child(item, "color");
    const ptree* type = tree_child(item, "type");
    const ptree* used_m = tree_child(item, "used_m");
    const ptree* used_g = tree_child(item, "used_g");
    // A filament lacking any of the four keys, or whose used_m or used_g has no leading number, is
    // dropped by the caller.
    if (!color || !type || !used_m || !used_g)
        return false;
    filament.color = color->data();
    filament.type = type->data();
    return leading_float(used_m->data(), filament.used_m) && leading_float(used_g->data(), filament.used_g);
}

// The plates of the profile's matching element: the first of each index wins.
void read_profile_plates(const ptree& plates, ZVFProfile& profile)
{
    for (const auto& [key, plate] : plates) {
        (void)key;
        const ptree* index = tree_child(plate, "index");
        // A plate without an index is skipped.
        if (!index || profile.slice_infos.count(index->data()))
            continue;
        auto info = read_plate(plate, index->data(), &profile);
        // For a profile named "Cube" and index "2" the name is "Cube-(plate 2)".
        info->name = (boost::format("%1%-(plate %2%)") % profile.name % index->data()).str();
        if (const ptree* filaments = tree_child(plate, "filaments")) {
            for (const auto& [unused, item] : *filaments) {
                (void)unused;
                FilamentInfo filament;
                // Accepted filaments keep their reply order; rejected ones leave no gap.
                if (read_filament(item, filament))
                    info->filaments.push_back(std::move(filament));
            }
        }
        // Emplace cannot clash here, as the index was checked absent above.
        profile.slice_infos.emplace(index->data(), std::move(info));
    }
}

// Thumbnail files into the profile's slice records. An element without
// "index", "name" or "url" ends the reading: false. Where an index is met
// again, the first or the last element wins.
bool read_thumbnail_files(const ptree& files, ZVFProfile& profile, bool last_wins)
{
    for (const auto& [key, item] : files) {
        (void)key;
        const ptree* index = tree_child(item, "index");
        const ptree* name = tree_child(item, "name");
        const ptree* url = tree_child(item, "url");
        // index, name and url are required, and a missing one ends the reading mid-list while the
        // records written for earlier elements stay; dir is optional and becomes empty when
        // absent.
        if (!index || !name || !url)
            return false;
        const ptree* dir = tree_child(item, "dir");
        ZVFSliceInfo* info = profile.get_slice_info(index->data());
        // In first-wins mode an existing record of that index is left whole, including one made
        // earlier in this same loop.
        if (info && !last_wins)
            continue;
        if (!info) {
            // An index with no record yet gets a fresh one holding only its index and thumbnail.
            auto made = std::make_unique<ZVFSliceInfo>(&profile);
            made->index = index->data();
            info = made.get();
            profile.slice_infos.emplace(index->data(), std::move(made));
        }
        info->thumbnail_name = name->data();
        info->thumbnail_dir = dir ? dir->data() : std::string();
        info->thumbnail_url = url->data();
    }
    return true;
}

// ---- Typed values ----

bool message_is_success(const json& document)
{
    // Unlike the tree version, a message that is not a string fails instead of being compared as
    // text.
    if (!document.is_object())
        return false;
    auto message = document.find("message");
    return message != document.end() && message->is_string() && message->get_ref<const std::string&>() == "success";
}

// A key's text; false when the key holds another type. An absent key
// leaves the field.
bool typed_text(const json& object, const char* key, std::string& field)
{
    // Absence counts as success so optional keys can be chained with &&; a JSON null is not a
    // string and fails.
    auto value = object.find(key);
    if (value == object.end())
        return true;
    if (!value->is_string())
        return false;
    field = value->get<std::string>();
    return true;
}

// Whether a JSON number equals the integer, compared as numbers.
bool number_equals(const json& number, int value)
{
    // Unsigned values are compared only against a non-negative int, so -1 is never cast to a huge
    // unsigned value that could match.
    if (number.is_number_unsigned())
        return value >= 0 && number.get<uint64_t>() == static_cast<uint64_t>(value);
    if (number.is_number_integer())
        return number.get<int64_t>() == value;
    // Floats compare exactly: 2.0 matches 2, while 2.5 matches no integer.
    return number.is_number_float() && number.get<double>() == static_cast<double>(value);
}

// The readers keep every exception inside (a failed allocation included):
// a reply never ends a host's call or a request thread.
template <typename Read> bool read_guarded(const char* reader, Read&& read)
{
    try {
        return read();
    } catch (const std::exception& e) {
        get_logger()->error("{}: reply not read, exception={}", reader, exception_text(e));
    } catch (...) {
        // Both catches log and fall through to false; this one covers throws that are not
        // std::exception.
        get_logger()->error("{}: reply not read", reader);
    }
    return false;
}

// Applies a reply that is a JSON object whose "message" is "success",
// read as a typed document or as a tree; false for any other reply.
template <typename Apply> bool read_success_document(const char* reader, const std::string& body, Apply&& apply)
{
    // Short-circuit order: a body that does not parse or lacks the success message never reaches
    // apply, so the records stay untouched.
    return read_guarded(reader, [&] {
        json document;
        return read_json_document(body, document) && message_is_success(document) && apply(document);
    });
}

// The tree counterpart, with the same order of parse, message check and apply.
template <typename Apply> bool read_success_tree(const char* reader, const std::string& body, Apply&& apply)
{
    return read_guarded(reader, [&] {
        ptree tree;
        return read_json_tree(body, tree) && message_is_success(tree) && apply(tree);
    });
}

} // namespace query_reply

bool read_job_id(const std::string& body, int& job_id)
{
    using namespace query_reply;
    // job_id must be present and accepted by json_number_to_int; otherwise the read returns false.
    return read_success_document("get_subtask", body, [&](const json& document) {
        auto id = document.find("job_id");
        return id != document.end() && json_number_to_int(*id, job_id);
    });
}

bool read_task_info(const std::string& body, ZVFModelTask& task)
{
    using namespace query_reply;
    // No success message is required here, unlike the other readers.
    return read_guarded("get_task_info", [&] {
        json document;
        if (!read_json_document(body, document))
            return false;
        std::string design_title;
        std::string title;
        std::string model_id;
        // Values are gathered in locals first, so task changes only when every present key has the
        // right type; absent keys reset it to empty text and -1.
        int profile_id = -1;
        int design_id = -1;
        // A document that is not an object, an array for instance, still succeeds and resets task
        // to those defaults.
        if (document.is_object()) {
            auto number = [&document](const char* key, int& field) {
                auto value = document.find(key);
                return value == document.end() || json_number_to_int(*value, field);
            };
            if (!typed_text(document, "designTitle", design_title) || !typed_text(document, "title", title) ||
                !typed_text(document, "modelId", model_id) || !number("profileId", profile_id) ||
                !number("designId", design_id))
                return false;
        }
        task.design_title = std::move(design_title);
        task.title = std::move(title);
        task.model_id = std::move(model_id);
        task.profile_id = profile_id;
        task.design_id = design_id;
        return true;
    });
}

bool read_plate_index(const std::string& body, int& plate_index)
{
    using namespace query_reply;
    return read_success_document("get_plate_index", body, [&](const json& document) {
        auto content = document.find("content");
        json inner;
        // content holds JSON as text, so it is parsed a second time: a content of
        // '{"info":{"plate_idx":2}}' gives 2.
        if (content == document.end() || !content->is_string() ||
            !read_json_document(content->get_ref<const std::string&>(), inner) || !inner.is_object())
            return false;
        auto info = inner.find("info");
        if (info == inner.end() || !info->is_object())
            return false;
        auto plate = info->find("plate_idx");
        return plate != info->end() && json_number_to_int(*plate, plate_index);
    });
}

bool read_task(const std::string& body, ZVFTask& task)
{
    using namespace query_reply;
    return read_success_tree("get_task", body, [&](const ptree& tree) {
        // Each field is overwritten only when its key is present.
        take_text(tree, "name", task.name);
        take_text(tree, "project_id", task.project_id);
        take_text(tree, "profile_id", task.profile_id);
        // Any status text other than "active" gives 0.
        if (const ptree* status = tree_child(tree, "status"))
            task.active = status->data() == "active" ? 1 : 0;
        if (const ptree* content = tree_child(tree, "content"))
            task.parse_content_json(content->data());
        take_text(tree, "create_time", task.create_time);
        take_text(tree, "update_time", task.update_time);
        if (const ptree* list = tree_child(tree, "subtask")) {
            // The old subtasks are dropped only when the reply lists them, then replaced in reply
            // order.
            task.subtasks.clear();
            for (const auto& [key, item] : *list) {
                (void)key;
                auto subtask = std::make_unique<ZVFSubTask>(&task);
                take_text(item, "task_id", subtask->task_id);
                take_text(item, "name", subtask->title);
                take_text(item, "create_time", subtask->create_time);
                take_text(item, "update_time", subtask->update_time);
                if (const ptree* content = tree_child(item, "content"))
                    subtask->parse_content_json(content->data());
                task.subtasks.push_back(std::move(subtask));
            }
        }
        if (const ptree* context = tree_child(tree, "context")) {
            // A context clears the plate records even when it has no "plates"; plates without an
            // index or with a repeated one are skipped, the first winning.
            task.slice_infos.clear();
            if (const ptree* plates = tree_child(*context, "plates")) {
                for (const auto& [key, plate] : *plates) {
                    (void)key;
                    const ptree* index = tree_child(plate, "index");
                    if (!index || task.slice_infos.count(index->data()))
                        continue;
                    // No profile is given: these records belong to the task.
                    task.slice_infos.emplace(index->data(), read_plate(plate, index->data(), nullptr));
                }
            }
        }
        return true;
    });
}

bool read_slice_info(const std::string& body, const std::string& profile_id, int plate, std::string& slice_info)
{
    using namespace query_reply;
    // Once the message is success the read counts as done; a reply shaped otherwise only leaves
    // slice_info unchanged.
    return read_success_document("get_slice_info", body, [&](const json& document) {
        get_logger()->info("get slice info ok!");
        auto profiles = document.find("profiles");
        if (profiles == document.end() || !profiles->is_array())
            return true;
        for (const json& profile : *profiles) {
            // A malformed element ends the whole search, keeping any match already found.
            if (!profile.is_object())
                return true;
            auto id = profile.find("profile_id");
            if (id == profile.end() || !id->is_string())
                return true;
            // Profiles with other ids are passed over; every profile with this id is searched.
            if (id->get_ref<const std::string&>() != profile_id)
                continue;
            auto context = profile.find("context");
            if (context == profile.end() || !context->is_object())
                return true;
            auto plates = context->find("plates");
            if (plates == context->end() || !plates->is_array())
                return true;
            for (const json& item : *plates) {
                if (!item.is_object())
                    return true;
                auto index = item.find("index");
                if (index == item.end() || !index->is_number())
                    return true;
                // number_equals lets an integer, unsigned or float 2 all match plate 2, and a
                // later match overwrites an earlier one; the pretty dump uses the strict UTF-8
                // handler, so invalid text throws and read_guarded turns the read into false.
                if (number_equals(*index, plate))
                    slice_info = item.dump(4, ' ', false);
            }
        }
        return true;
    });
}

bool read_profile(const std::string& body, ZVFProject& project, ZVFProfile& profile)
{
    using namespace query_reply;
    return read_success_tree("get_profile", body, [&](const ptree& tree) {
        get_logger()->info("get_project_info ok!");
        take_text(tree, "model_id", project.model_id);
        take_text(tree, "name", project.name);
        // Without profiles only the project fields are read, and the call succeeds.
        const ptree* profiles = tree_child(tree, "profiles");
        if (!profiles)
            return true;
        for (const auto& [key, item] : *profiles) {
            (void)key;
            take_text(item, "name", profile.name);
            bool plates_read = false;
            const ptree* id = tree_child(item, "profile_id");
            const ptree* context = tree_child(item, "context");
            // Only an element whose profile_id text equals profile.profile_id and which has a
            // context replaces the slice records.
            if (id && context && id->data() == profile.profile_id) {
                // Records are cleared first, then filled from plates or, when there are none, from
                // thumbnail files with the first of each index winning.
                profile.slice_infos.clear();
                if (const ptree* plates = tree_child(*context, "plates")) {
                    read_profile_plates(*plates, profile);
                    plates_read = true;
                } else if (const ptree* files = tree_child(*context, "thumbnail_files")) {
                    // A bad thumbnail element also stops the loop over profiles, still reporting
                    // success.
                    if (!read_thumbnail_files(*files, profile, false))
                        return true;
                }
            }
            if (!plates_read)
                get_logger()->info("get_profile_info id = {}, profile_name = {}", profile.profile_id, profile.name);
        }
        return true;
    });
}

bool read_project_info(const std::string& body, ZVFProject& project)
{
    using namespace query_reply;
    return read_success_tree("get_project_info", body, [&](const ptree& tree) {
        get_logger()->info("get_project_info ok!");
        take_text(tree, "status", project.status);
        // A changed model_id is logged before it is taken; an identical one is left alone.
        if (const ptree* model_id = tree_child(tree, "model_id"); model_id && model_id->data() != project.model_id) {
            get_logger()->info("project_model_id changed from {} to {}", project.model_id, model_id->data());
            project.model_id = model_id->data();
        }
        take_text(tree, "create_time", project.create_time);
        take_text(tree, "content", project.content);
        take_text(tree, "url", project.url);
        take_text(tree, "md5", project.md5);
        get_logger()->info("get_project_info ok!");
        return true;
    });
}

bool read_profile_info(const std::string& body, ZVFProject& project, ZVFProfile& profile)
{
    using namespace query_reply;
    return read_success_tree("get_profile_info", body, [&](const ptree& tree) {
        get_logger()->info("get_project_info ok!");
        take_text(tree, "model_id", project.model_id);
        take_text(tree, "name", project.name);
        // A file not yet gathered is "null": the caller asks again.
        if (const ptree* url = tree_child(tree, "url"); url && url->data() != "null")
            project.url = url->data();
        if (const ptree* md5 = tree_child(tree, "md5"); md5 && md5->data() != "null")
            project.md5 = md5->data();
        if (const ptree* context = tree_child(tree, "context")) {
            // A context clears the slice records even when it lists no thumbnail files; the
            // reader's false for an incomplete element is ignored, and later duplicates overwrite
            // earlier ones.
            profile.slice_infos.clear();
            if (const ptree* files = tree_child(*context, "thumbnail_files"))
                read_thumbnail_files(*files, profile, true);
        }
        return true;
    });
}

bool read_project_id(const std::string& body, ZVFProject& project)
{
    using namespace query_reply;
    return read_success_document("request_project_id", body, [&](const json& document) {
        // Each id only when given; a value of another type ends the reading.
        auto take = [&document](const char* key, std::string& field) {
            // A key that is_valid_property does not accept is skipped; an accepted one that is not
            // a text fails the read, and the ids copied before it stay written.
            return !is_valid_property(document, key) || typed_text(document, key, field);
        };
        return take("project_id", project.project_id) && take("model_id", project.model_id) &&
               take("name", project.name);
    });
}

bool read_profile_id(const std::string& body, ZVFProfile& profile)
{
    using namespace query_reply;
    return read_success_document("request_profile_id", body, [&](const json& document) {
        // All three or none.
        for (const char* key : {"profile_id", "upload_url", "upload_ticket"}) {
            // Every key is checked before any is written, so a failed read leaves the profile as
            // it was.
            if (!is_valid_property(document, key) || !document.at(key).is_string())
                return false;
        }
        profile.profile_id = document.at("profile_id").get<std::string>();
        profile.upload_url = document.at("upload_url").get<std::string>();
        profile.upload_ticket = document.at("upload_ticket").get<std::string>();
        return true;
    });
}

bool read_profile_3mf(const std::string& body, ZVFProfile& profile)
{
    using namespace query_reply;
    return read_success_document("get_profile_3mf", body, [&](const json& document) {
        // The reply counts as read; its fields are copied until one is not a text.
        auto take = [&document](const char* key, std::string& field) {
            return !is_valid_property(document, key) || typed_text(document, key, field);
        };
        // url and md5 are taken only as a pair; if either is not a text the reading stops there,
        // after url was copied when only md5 failed.
        if (is_valid_property(document, "url") && is_valid_property(document, "md5") &&
            !(take("url", profile.file_url) && take("md5", profile.file_md5)))
            return true;
        // filename is copied only once name was read without a type error.
        if (take("name", profile.name))
            take("filename", profile.file_name);
        return true;
    });
}

} // namespace ZVF::jobs
