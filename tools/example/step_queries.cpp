/*
 * QueryCloud sets the cloud up with a task, its job and a project whose profile has two plates.
 * The step calls the plug-in's subtask, plate-index and slice-info queries. It checks both the
 * values returned and the exact order of the cloud requests those calls made.
 */
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LocalWorld.h"
#include "QueryCloud.h"
#include "Steps.h"

namespace zvf_example {

bool query_tasks(Example& ex)
{
    using zvf_test::QueryCloud;
    QueryCloud queries(ex.world.cloud());
    // Earlier requests are shown and counted first, so the loop below compares only the requests
    // this step made.
    ex.show_cloud_requests();
    const size_t before = ex.world.cloud().requests().size();

    say(std::string("  The cloud keeps a task \"") + QueryCloud::kTaskId + "\" of job " +
        std::to_string(QueryCloud::kJobId) + ", whose project \"" + QueryCloud::kProjectId + "\" has a profile \"" +
        QueryCloud::kProfileId + "\" of two plates:");
    ZVF::ZVFModelTask model;
    model.task_id = QueryCloud::kTaskId;
    // Only task_id is filled in. The checks below expect the job, design, profile, model and
    // titles to come back in the same struct.
    const int got_task = ex.shown("zelvo_network_get_subtask(&{task_id \"" + model.task_id + "\"})",
                                  EXPORT(zelvo_network_get_subtask)(ex.agent, &model));
    say("  job_id = " + std::to_string(model.job_id) + ", design_id = " + std::to_string(model.design_id) +
        ", profile_id = " + std::to_string(model.profile_id) + ", model_id = \"" + model.model_id +
        "\", design_title = \"" + model.design_title + "\", title = \"" + model.title + "\"");

    // -1 is a sentinel that the plate check can tell apart from the expected index.
    int plate = -1;
    const int got_plate = ex.shown(std::string("zelvo_network_get_task_plate_index(\"") + QueryCloud::kTaskId +
                                       "\", &plate)",
                                   EXPORT(zelvo_network_get_task_plate_index)(ex.agent, QueryCloud::kTaskId, &plate));
    say("  plate = " + std::to_string(plate));

    std::string slice;
    const int got_slice =
        ex.shown(std::string("zelvo_network_get_slice_info(\"") + QueryCloud::kProjectId + "\", \"" +
                     QueryCloud::kProfileId + "\", 2, &slice)",
                 EXPORT(zelvo_network_get_slice_info)(ex.agent, QueryCloud::kProjectId, QueryCloud::kProfileId, 2,
                                                      &slice));
    say("  slice information of plate 2:");
    say(slice);
    ex.show_cloud_requests(true);

    if (got_task != 0 || got_plate != 0 || got_slice != 0)
        return ex.fail("a query did not return 0");
    if (model.job_id != QueryCloud::kJobId || model.title != "Benchy" || model.model_id != "M-77" ||
        model.profile_id != 300 || model.design_id != 77)
        return ex.fail("the task's model is not the job's");
    if (plate != QueryCloud::kPlateIndex)
        return ex.fail("the task's plate index did not reach the host");
    // Parsing without exceptions: text that is not JSON is discarded and fails is_object() instead
    // of throwing.
    const nlohmann::json info = nlohmann::json::parse(slice, nullptr, false);
    if (!info.is_object() || info.value("index", -1) != 2)
        return ex.fail("the slice information is not plate 2's");
    std::vector<std::string> seen;
    const auto requests = ex.world.cloud().requests();
    // Rebuilds each request as "METHOD path?query", leaving out the "?" when the query is empty,
    // so it can be compared with the expected list.
    for (size_t i = before; i < requests.size(); ++i)
        seen.push_back(requests[i].method + " " + requests[i].path +
                       (requests[i].query.empty() ? "" : "?" + requests[i].query));
    // The task path appears twice, once from the subtask query (followed by its job) and once from
    // the plate-index query. The project path comes last, with the profile as its query.
    const std::vector<std::string> expected = {
        "GET " + QueryCloud::task_path(), "GET " + QueryCloud::job_path(), "GET " + QueryCloud::task_path(),
        "GET " + QueryCloud::project_path() + "?profile_id=" + QueryCloud::kProfileId};
    if (seen != expected)
        return ex.fail("the cloud did not see the four queries in order");
    return true;
}

} // namespace zvf_example
