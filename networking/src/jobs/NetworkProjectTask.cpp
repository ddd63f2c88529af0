/*
 * Constructors copy ids down the chain from project to profile to task to subtask at construction,
 * so a child keeps the ids its parent held at that moment. ZVFTask reads a subtask list through a
 * property tree, where every scalar arrives as text. ZVFSubTask reads one "info" object through
 * the typed reader, and a missing field leaves its current value. The two status helpers map the
 * cloud's words and the task service's numbers onto one shared set of numbers.
 */
#include "jobs/NetworkProjectTask.h"

#include <nlohmann/json.hpp>

#include "core/Helpers.h"
#include "core/Logging.h"
#include "jobs/JsonTree.h"

namespace ZVF {

ZVFSliceInfo::ZVFSliceInfo(ZVFProfile* profile) : profile(profile) {}

ZVFProject::ZVFProject(std::string name) : name(std::move(name)) {}

void ZVFProject::reset()
{
    project_id.clear();
    model_id.clear();
    status.clear();
    create_time.clear();
    url.clear();
    md5.clear();
    name.clear();
    file_path.clear();
}

ZVFProfile::ZVFProfile(ZVFProject* project) : project(project)
{
    // A null project is allowed; project_id then stays empty.
    if (project)
        project_id = project->project_id;
}

ZVFSliceInfo* ZVFProfile::get_slice_info(std::string key)
{
    // find is used instead of operator[] so a lookup never inserts an empty entry; the map keeps
    // ownership of the returned record.
    auto it = slice_infos.find(key);
    return it == slice_infos.end() ? nullptr : it->second.get();
}

ZVFTask::ZVFTask(ZVFProfile* profile) : profile(profile)
{
    if (profile) {
        project_id = profile->project_id;
        profile_id = profile->profile_id;
    }
}

int ZVFTask::parse_content_json(std::string content)
{
    boost::property_tree::ptree tree;
    if (!read_json_tree(content, tree)) {
        get_logger()->trace("parse_content_json failed! json={}", content);
        // This return comes before the clear below, which is why text that is not JSON leaves the
        // old subtasks.
        return 0;
    }
    // The list is cleared even when "subtasks" is missing, so valid JSON without that key leaves
    // no subtasks.
    subtasks.clear();
    auto list = tree.get_child_optional("subtasks");
    if (!list)
        return 0;
    for (const auto& [key, item] : *list) {
        (void)key;
        // Each subtask copies this task's task_id, project_id and profile_id now, so those must be
        // set before parsing.
        auto subtask = std::make_unique<ZVFSubTask>(this);
        auto take = [&item](const char* name, std::string& field) {
            // A '\0' separator makes the name a single key rather than a dotted path; a missing
            // key leaves the field as the constructor set it.
            if (auto value = item.get_child_optional(boost::property_tree::ptree::path_type(name, '\0')))
                field = value->data();
        };
        take("id", subtask->task_id);
        take("name", subtask->title);
        take("create_time", subtask->create_time);
        take("plate_idx", subtask->plate_index);
        take("printer", subtask->dev_id);
        take("prediction", subtask->prediction);
        take("weight", subtask->weight);
        subtasks.push_back(std::move(subtask));
    }
    return 0;
}

ZVFSubTask::ZVFSubTask(ZVFTask* task) : task(task)
{
    if (task) {
        parent_task_id = task->task_id;
        project_id = task->project_id;
        profile_id = task->profile_id;
    }
}

int ZVFSubTask::parse_status(std::string status)
{
    // The map is never destroyed, so lookups still work while statics are being torn down.
    static const auto* words = new const std::map<std::string, int>{
        {"CREATED", 0}, {"READY", 1}, {"RUNNING", 2}, {"PAUSE", 3}, {"FAILED", 4}, {"FINISHED", 5}};
    auto it = words->find(status);
    // An unknown word such as "QUEUED" gives 0, the same as "CREATED".
    return it == words->end() ? 0 : it->second;
}

int ZVFSubTask::parse_user_service_task_status(int status)
{
    // The task service's 2 gives 5, the same number "FINISHED" gets from parse_status.
    switch (status) {
    case 1:
        return 2;
    case 2:
        return 5;
    case 3:
        return 4;
    default:
        return 6;
    }
}

int ZVFSubTask::parse_content_json(std::string content)
{
    try {
        nlohmann::json doc;
        // A parse failure is turned into an exception so that every error path ends in the one
        // catch below.
        if (!read_json_document(content, doc))
            throw std::invalid_argument("not JSON");
        if (!is_valid_property(doc, "info"))
            throw std::invalid_argument("no info");
        const nlohmann::json& info = doc.at("info");
        // An "info" that is present but not an object returns 0 with nothing read and nothing
        // logged.
        if (!info.is_object())
            return 0;
        if (is_valid_property(info, "name"))
            title = info.at("name").get<std::string>();
        if (is_valid_property(info, "plate_idx")) {
            const nlohmann::json& plate = info.at("plate_idx");
            int number = 0;
            // A text plate index is kept as it is; a number such as 3 becomes "3".
            if (plate.is_string())
                plate_index = plate.get<std::string>();
            else if (json_number_to_int(plate, number))
                plate_index = std::to_string(number);
            else
                throw std::invalid_argument("plate_idx is neither a number nor a text");
        }
        if (is_valid_property(info, "printer"))
            dev_id = info.at("printer").get<std::string>();
        return 0;
    } catch (const std::exception&) {
        get_logger()->trace("parse_content_json failed! json= {}", content);
        return -1;
    }
}

} // namespace ZVF
