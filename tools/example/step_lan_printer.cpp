/*
 * Connects the plug-in straight to the printer's LAN broker, then waits until the host callbacks
 * record a LAN state of 0 for this device. It then checks traffic both ways: a report from the
 * printer reaches the host, and a get_status command from the host arrives at the printer exactly
 * as sent. The connection is left open for the LAN print step.
 */
#include <algorithm>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool use_lan_printer(Example& ex)
{
    const std::string dev = LocalWorld::kPrinterId;
    say("  Straight to the printer's own broker over TLS (trusting printer.cer), with its access code:");
    ex.shown("zelvo_network_connect_printer(\"" + dev + "\", \"" + ex.printer_address + "\", \"" +
                 LocalWorld::kLanUser + "\", <access code>, true)",
             EXPORT(zelvo_network_connect_printer)(ex.agent, dev, ex.printer_address, LocalWorld::kLanUser,
                                                   LocalWorld::kAccessCode, true));
    // Only a recorded LAN state whose first element is 0 and whose second is this device's id
    // counts. States for other devices, and non-zero states, keep the wait going.
    const bool up = ex.host.wait([&](const Received& r) {
        return std::any_of(r.lan_states.begin(), r.lan_states.end(),
                           [&](const auto& s) { return std::get<0>(s) == 0 && std::get<1>(s) == dev; });
    });
    if (!up)
        return ex.fail("no LAN connection");

    say("  The printer reports its state to the host directly:");
    if (!printer_reports(ex, ex.world.printer_on_lan(), &Received::lan_messages))
        return ex.fail("no report reached the host");

    const std::string command = R"({"command":"get_status","sequence_id":"2"})";
    const int rc = ex.shown("zelvo_network_send_message_to_printer(\"" + dev + "\", " + command + ", 0)",
                            EXPORT(zelvo_network_send_message_to_printer)(ex.agent, dev, command, 0));
    // Both the return code and the payload the printer saw must match. A call that returns 0 but
    // changes the command still fails.
    if (rc != 0 || !printer_received(ex.world.printer_on_lan(), command))
        return ex.fail("the printer did not receive the command as sent");
    // The LAN print goes out on this connection; that step disconnects.
    return true;
}

} // namespace zvf_example
