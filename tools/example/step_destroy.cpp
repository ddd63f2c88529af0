/*
 * Destroys the agent, then clears the pointer and the host's pending tasks. It also counts the
 * lines of each file in the plug-in's log directory. The step is judged only on the destroy call's
 * result; the line counts are only printed.
 */
#include <filesystem>
#include <fstream>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool destroy(Example& ex)
{
    const int rc = ex.shown("zelvo_network_destroy_agent()", EXPORT(zelvo_network_destroy_agent)(ex.agent));
    // Cleared even when destroy failed, so no later code uses the old agent.
    ex.agent = nullptr;
    ex.host.drop_tasks();
    // directory_iterator throws when the log directory does not exist.
    for (const auto& entry : std::filesystem::directory_iterator(ex.world.config_dir() / "log")) {
        std::ifstream log(entry.path());
        size_t lines = 0;
        for (std::string line; std::getline(log, line);)
            ++lines;
        say("  the log " + entry.path().filename().string() + " holds " + std::to_string(lines) + " lines");
    }
    return rc == 0 || ex.fail("the agent was not destroyed");
}

} // namespace zvf_example
