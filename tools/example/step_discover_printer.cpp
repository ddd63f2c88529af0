/*
 * Lets the local printer announce itself over SSDP, starts discovery and waits for a record whose
 * dev_id is the example printer. Discovery and announcing are stopped whether the wait succeeds or
 * times out. The record's dev_ip becomes ex.printer_address for the LAN steps; an empty address
 * fails the step.
 */
#include <nlohmann/json.hpp>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool discover_printer(Example& ex)
{
    say("  The printer announces itself on the local network (SSDP, port 2021):");
    ex.world.start_announcing();
    ex.shown("zelvo_network_start_discovery(true, false)",
             EXPORT(zelvo_network_start_discovery)(ex.agent, true, false));
    nlohmann::json record;
    const bool heard = ex.host.wait([&](const Received& r) {
        for (const std::string& text : r.ssdp_records) {
            // Records that are not valid JSON parse to a discarded value and are skipped instead
            // of throwing.
            const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
            if (json.is_object() && json.value("dev_id", "") == LocalWorld::kPrinterId) {
                // Kept for use after the wait; only the first matching record counts.
                record = json;
                return true;
            }
        }
        return false;
    });
    ex.shown("zelvo_network_start_discovery(false, false)",
             EXPORT(zelvo_network_start_discovery)(ex.agent, false, false));
    ex.world.stop_announcing();
    if (!heard)
        return ex.fail("the printer was not heard");
    ex.printer_address = record.value("dev_ip", "");
    say("  \"" + record.value("dev_name", "") + "\" is at " + ex.printer_address);
    return !ex.printer_address.empty() || ex.fail("the record has no address");
}

} // namespace zvf_example
