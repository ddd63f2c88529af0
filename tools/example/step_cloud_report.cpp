/*
 * Selects the printer and subscribes to device reports, then waits until the host lists the
 * printer among its connected printers. After that the printer on the cloud reports, and the
 * report must arrive in cloud_messages. The || turns a false from printer_reports into a printed
 * failure.
 */
#include <algorithm>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool receive_cloud_report(Example& ex)
{
    const std::string dev = LocalWorld::kPrinterId;
    ex.shown("zelvo_network_set_user_selected_machine(\"" + dev + "\")",
             EXPORT(zelvo_network_set_user_selected_machine)(ex.agent, dev));
    // The host subscribes after each (0, 0) of the server-connected callback.
    ex.shown("zelvo_network_start_subscribe(\"device\")", EXPORT(zelvo_network_start_subscribe)(ex.agent, "device"));
    const bool subscribed = ex.host.wait([&](const Received& r) {
        return std::find(r.printers_connected.begin(), r.printers_connected.end(), dev) != r.printers_connected.end();
    });
    if (!subscribed)
        return ex.fail("the printer's report topic was not subscribed");
    say("  The printer reports its state through the cloud broker:");
    return printer_reports(ex, ex.world.printer_on_cloud(), &Received::cloud_messages) ||
           ex.fail("no report reached the host");
}

} // namespace zvf_example
