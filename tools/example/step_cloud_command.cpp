/*
 * Sends a get_status command through the cloud. The step passes only when the call returns 0 and
 * the printer on the cloud received exactly that text.
 */
#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool send_cloud_command(Example& ex)
{
    const std::string dev = LocalWorld::kPrinterId;
    const std::string command = R"({"command":"get_status","sequence_id":"1"})";
    const int rc = ex.shown("zelvo_network_send_message(\"" + dev + "\", " + command + ", 0)",
                            EXPORT(zelvo_network_send_message)(ex.agent, dev, command, 0));
    if (rc != 0 || !printer_received(ex.world.printer_on_cloud(), command))
        return ex.fail("the printer did not receive the command as sent");
    return true;
}

} // namespace zvf_example
