/*
 * Sets the cloud up with four numbered filament presets and with replies that accept creating,
 * changing and deleting setting "S9". It then drives the plug-in through listing, reading,
 * creating, updating and deleting presets. The results are checked only after all calls have run
 * and the cloud's requests have been shown.
 */
#include <map>
#include <string>
#include <vector>

#include "ContentPeers.h"
#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool sync_presets(Example& ex)
{
    zvf_test::CloudServer& cloud = ex.world.cloud();
    const std::string setting = "/v1/iot-service/api/slicer/setting";
    zvf_test::serve_presets(cloud, zvf_test::numbered_presets(4));
    // The POST reply hands out setting_id S9, and the checks expect the plug-in to return it as
    // id. The PATCH and DELETE replies are registered only on the /S9 path.
    cloud.reply("POST", setting, zvf_test::Reply::json(R"({"message":"success","setting_id":"S9"})"));
    cloud.reply("PATCH", setting + "/S9", zvf_test::Reply::json(R"({"message":"success"})"));
    cloud.reply("DELETE", setting + "/S9", zvf_test::Reply::json(R"({"message":"success"})"));

    say("  The cloud keeps four filament presets of the user; the plug-in lists them and fetches each one:");
    std::vector<int> progress;
    // The progress callback stores each percentage it gets. For four presets the check expects 0,
    // 25, 50 and 75, one step of 100/4 per preset.
    const int listed = ex.shown("zelvo_network_get_setting_list(\"01.07.01.04\", progress, cancel)",
                                EXPORT(zelvo_network_get_setting_list)(
                                    ex.agent, "01.07.01.04", [&](int percent) { progress.push_back(percent); },
                                    [] { return false; }));
    std::string percents;
    for (int percent : progress)
        percents += " " + std::to_string(percent);
    say("  progress:" + percents);

    std::map<std::string, std::map<std::string, std::string>> presets;
    ex.shown("zelvo_network_get_user_presets(&presets)", EXPORT(zelvo_network_get_user_presets)(ex.agent, &presets));
    // operator[] adds an empty string for a missing key, so a preset without a field prints blank
    // instead of throwing.
    for (auto& [name, values] : presets)
        say("  \"" + name + "\": setting_id " + values["setting_id"] + ", nozzle_temperature " +
            values["nozzle_temperature"] + ", user_id " + values["user_id"]);

    say("  A preset the user made in the host is stored, changed and deleted:");
    std::map<std::string, std::string> mine = {{"version", "2"}, {"type", "filament"}, {"nozzle_temperature", "215"}};
    unsigned created_status = 0;
    const std::string id =
        ex.shown("zelvo_network_request_setting_id(\"My PLA\", &values, &status)",
                 EXPORT(zelvo_network_request_setting_id)(ex.agent, "My PLA", &mine, &created_status));
    say("  status = " + std::to_string(created_status));
    // Changed after creation, so the update sends 220 where the create sent 215.
    mine["nozzle_temperature"] = "220";
    unsigned put_status = 0;
    const int put = ex.shown("zelvo_network_put_setting(\"" + id + "\", \"My PLA\", &values, &status)",
                             EXPORT(zelvo_network_put_setting)(ex.agent, id, "My PLA", &mine, &put_status));
    const int deleted =
        ex.shown("zelvo_network_delete_setting(\"" + id + "\")", EXPORT(zelvo_network_delete_setting)(ex.agent, id));
    ex.show_cloud_requests();

    if (listed != 0 || progress != std::vector<int>{0, 25, 50, 75})
        return ex.fail("the presets were not listed with their progress");
    // The size test runs first. The two operator[] lookups that follow are only checked once
    // exactly four presets are present.
    if (presets.size() != 4 || presets["preset-002"]["nozzle_temperature"] != "210" ||
        presets["preset-002"]["user_id"] != LocalWorld::kUserId)
        return ex.fail("the host did not get the four presets in full");
    if (id != "S9" || created_status != 200 || put != 0 || deleted != 0)
        return ex.fail("the new preset was not stored, changed and deleted");
    return true;
}

} // namespace zvf_example
