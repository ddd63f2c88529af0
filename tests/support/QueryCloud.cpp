/*
 * Registers four GET routes on a shared cloud server: the task, the job, the task list and the
 * project. Each route answers with a JSON text built by one of the static reply functions. The
 * task and project replies tell of the same device, job, project, profile and plate, so a query
 * that follows ids from one reply to the next finds a route at each step. A test that needs a
 * different answer replaces a single route on the server after construction.
 */
#include "QueryCloud.h"

#include <nlohmann/json.hpp>

namespace zvf_test {

using json = nlohmann::json;

QueryCloud::QueryCloud(CloudServer& server) : m_server(server)
{
    // Each reply is built once, here, and served unchanged on every request until a test replaces
    // that route.
    m_server.reply("GET", task_path(), Reply::json(task_reply()));
    m_server.reply("GET", job_path(), Reply::json(job_reply()));
    m_server.reply("GET", kTaskListPath, Reply::json(task_list_reply()));
    m_server.reply("GET", project_path(), Reply::json(project_reply()));
}

std::string QueryCloud::task_reply()
{
    // This object is sent as text through content.dump(), so the reply's "content" field is a
    // string that holds JSON, while "context" further down is a real object; a reader has to parse
    // the field a second time.
    const json content = {{"info", {{"plate_idx", kPlateIndex}, {"printer", kDeviceId}}},
                          {"subtasks", {{{"id", "S-1"}, {"name", "Benchy"}, {"plate_idx", kPlateIndex}}}}};
    // The file names and URLs spell out plate 2 by hand, so they match kPlateIndex only while it
    // stays 2; the prediction of 4500 is the same one project_reply gives that plate.
    const json plate = {
        {"index", kPlateIndex},
        {"prediction", 4500},
        {"weight", "12.34"},
        {"thumbnail", {{"name", "plate_2.png"}, {"dir", "Metadata"}, {"url", "https://cdn/plate_2.png"}}},
        {"gcode", {{"name", "plate_2.gcode"}, {"dir", "Metadata"}, {"url", "https://cdn/plate_2.gcode"}}}};
    return json{{"message", "success"},
                {"job_id", kJobId},
                {"name", "Benchy"},
                {"project_id", kProjectId},
                {"profile_id", kProfileId},
                {"status", "active"},
                {"create_time", "2024-05-01 10:00:00"},
                {"update_time", "2024-05-01 10:05:00"},
                {"content", content.dump()},
                {"parent", nullptr},
                {"subtask",
                 {{{"task_id", "S-1"},
                   {"name", "Benchy"},
                   {"create_time", "2024-05-01 10:00:01"},
                   {"update_time", "2024-05-01 10:05:01"},
                   {"content", json{{"info", {{"plate_idx", kPlateIndex}, {"printer", kDeviceId}}}}.dump()}}}},
                {"context", {{"plates", {plate}}}}}
        .dump();
}

std::string QueryCloud::job_reply()
{
    // "modelId" is the same text as the project reply's "model_id", so a job can be tied to its
    // project by the model.
    return json{{"designTitle", "Benchy, the tug"},
                {"title", "Benchy"},
                {"modelId", "M-77"},
                {"profileId", 300},
                {"designId", 77}}
        .dump();
}

std::string QueryCloud::task_list_reply()
{
    // One hit, and "total" agrees with it; the hit names the job and device the task reply names.
    return json{{"total", 1}, {"hits", {{{"id", kJobId}, {"deviceId", kDeviceId}, {"title", "Benchy"}}}}}.dump();
}

std::string QueryCloud::project_reply()
{
    auto plate = [](int index, int prediction) {
        const std::string n = std::to_string(index);
        return json{{"index", index},
                    {"prediction", prediction},
                    {"weight", "12.34"},
                    {"thumbnail",
                     {{"name", "plate_" + n + ".png"}, {"dir", "Metadata"}, {"url", "https://cdn/p" + n + ".png"}}},
                    {"gcode",
                     {{"name", "plate_" + n + ".gcode"}, {"dir", "Metadata"}, {"url", "https://cdn/p" + n + ".gcode"}}},
                    {"filaments",
                     {{{"id", "1"}, {"type", "PLA"}, {"color", "#FFFFFF"}, {"used_m", "3.21"}, {"used_g", "9.5"}},
                      {{"id", "3"}, {"type", "PETG"}, {"color", "#00AE42"}, {"used_m", "0.5"}, {"used_g", "1.25"}}}}};
    };
    // The profile holds plate 1 and plate kPlateIndex, and the top-level thumbnail list names the
    // same two indexes, so either list can be used to find a plate's picture.
    return json{
        {"message", "success"},
        {"project_id", kProjectId},
        {"model_id", "M-77"},
        {"name", "Benchy"},
        {"status", "ACTIVE"},
        {"create_time", "2024-05-01 09:59:00"},
        {"content", "{}"},
        {"url", "https://cdn/project.3mf"},
        {"md5", "0123456789ABCDEF0123456789ABCDEF"},
        {"profiles",
         {{{"profile_id", kProfileId},
           {"name", "0.20mm Standard"},
           {"context", {{"plates", {plate(1, 3600), plate(kPlateIndex, 4500)}}}}}}},
        {"context",
         {{"thumbnail_files",
           {{{"index", 1}, {"name", "plate_1.png"}, {"dir", "Metadata"}, {"url", "https://cdn/p1.png"}},
            {{"index", kPlateIndex}, {"name", "plate_2.png"}, {"dir", "Metadata"}, {"url", "https://cdn/p2.png"}}}}}}}
        .dump();
}

} // namespace zvf_test
