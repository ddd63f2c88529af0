#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool send_cloud_command(Example& ex)
{
    const std::string dev = LocalWorld::kPrinterId;
    const std::string command = R"({"command":"get_status","sequence_id":"1"})";
    const int rc = ex.shown("zelvo_network_send_message(\"" + dev + "\", " + command + ", 0)",
                            EXPORT(zelvo_network_send_message)(ex.agent, dev, command, 0));
    const auto got = ex.world.printer_on_cloud().next(5s);
    if (!got)
        return ex.fail("the printer received nothing");
    say("  printer received on " + got->topic + ": " + printable(got->payload));
    // The plug-in sends the text with one NUL byte after it.
    if (rc != 0 || got->payload != command + std::string(1, '\0'))
        return ex.fail("the printer did not receive the command as sent");
    return true;
}

} // namespace zvf_example
