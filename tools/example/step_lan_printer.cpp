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
    const bool up = ex.host.wait([&](const Received& r) {
        return std::any_of(r.lan_states.begin(), r.lan_states.end(),
                           [&](const auto& s) { return std::get<0>(s) == 0 && std::get<1>(s) == dev; });
    });
    if (!up)
        return ex.fail("no LAN connection");

    say("  The printer reports its state to the host directly:");
    const std::string report = R"({"report":"status","state":"idle","nozzle_temp":25})";
    const auto heard = [&](const Received& r) {
        return std::find(r.lan_messages.begin(), r.lan_messages.end(), std::make_pair(dev, report)) !=
               r.lan_messages.end();
    };
    // The plug-in subscribes once it is connected; an early report may be missed.
    bool reported = false;
    for (int i = 0; i < 25 && !reported; ++i) {
        ex.world.printer_on_lan().publish("device/" + dev + "/report", report);
        reported = ex.host.wait(heard, 200ms);
    }
    if (!reported)
        return ex.fail("no report reached the host");

    const std::string command = R"({"command":"get_status","sequence_id":"2"})";
    const int rc = ex.shown("zelvo_network_send_message_to_printer(\"" + dev + "\", " + command + ", 0)",
                            EXPORT(zelvo_network_send_message_to_printer)(ex.agent, dev, command, 0));
    const auto got = ex.world.printer_on_lan().next(5s);
    if (got)
        say("  printer received on " + got->topic + ": " + printable(got->payload));
    ex.shown("zelvo_network_disconnect_printer()", EXPORT(zelvo_network_disconnect_printer)(ex.agent));
    if (rc != 0 || !got || got->payload != command + std::string(1, '\0'))
        return ex.fail("the printer did not receive the command as sent");
    return true;
}

} // namespace zvf_example
