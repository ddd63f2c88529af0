/*
 * Takes the printer's reports through the message tunnel. It selects the printer if needed, starts
 * the "tunnel" subscription and waits for the host to hear "tunnel/<printer>", then checks that a
 * report pushed by the printer reaches the host. Next it closes the printer's sessions and expects
 * the plain name followed by the tunnel name again. Stopping the tunnel must bring the plain name
 * twice, and a report must then come through the cloud. Each wait reads the host's
 * printer-connected names only from an index taken just before the action.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

namespace tunnel_step_detail {

// Whether the printer-connected names the host heard from index `from` on
// hold `names` in that order. Others may come between them: each cloud
// subscription tells the host again once the broker has taken it.
bool connected_since(const Received& r, size_t from, const std::vector<std::string>& names)
{
    // found counts the names matched so far. For names {A, B}, heard {A, X, B} gives 2 and true,
    // while heard {B, A} gives 1 and false.
    size_t found = 0;
    for (size_t i = from; i < r.printers_connected.size() && found < names.size(); ++i) {
        if (r.printers_connected[i] == names[found])
            ++found;
    }
    // An empty names list is matched at once.
    return found == names.size();
}

} // namespace tunnel_step_detail

bool use_tunnel(Example& ex)
{
    using tunnel_step_detail::connected_since;
    const std::string dev = LocalWorld::kPrinterId;
    const std::string through_tunnel = "tunnel/" + dev;
    zvf_test::TunnelPrinter& printer = ex.world.p2p_printer();
    // Requests the printer had before this step; only the later ones are printed below.
    const size_t requests_before = printer.raw_requests().size();

    say("  With the tunnel on, the plug-in fetches the camera URL, opens it through the stream source and");
    say("  takes the selected printer's reports straight from it; the host hears \"" + through_tunnel + "\".");
    say("  (Every cloud subscription of the printer's reports is confirmed with \"" + dev + "\", whenever the");
    say("  broker answers, so that name may come in between.)");
    // Selecting the printer anew would subscribe its reports again.
    if (ex.shown("zelvo_network_get_user_selected_machine()",
                 EXPORT(zelvo_network_get_user_selected_machine)(ex.agent)) != dev)
        ex.shown("zelvo_network_set_user_selected_machine(\"" + dev + "\")",
                 EXPORT(zelvo_network_set_user_selected_machine)(ex.agent, dev));
    // Taken before start_subscribe, so names heard in earlier steps cannot satisfy the wait.
    size_t from = ex.host.received().printers_connected.size();
    ex.shown("zelvo_network_start_subscribe(\"tunnel\")", EXPORT(zelvo_network_start_subscribe)(ex.agent, "tunnel"));
    const auto heard = [&](const std::vector<std::string>& names) {
        return ex.host.wait([&](const Received& r) { return connected_since(r, from, names); });
    };
    if (!heard({through_tunnel}))
        return ex.fail("the tunnel did not open");
    const std::vector<std::string> requests = printer.raw_requests();
    for (size_t i = requests_before; i < requests.size(); ++i)
        say("  the printer received through the tunnel: " + printable(requests[i]));

    const std::string report = R"({"report":"status","state":"printing","layer":12})";
    say("  The printer pushes a report through the tunnel:");
    if (!printer.push_report(report))
        return ex.fail("the printer has no tunnel to push through");
    const bool reported = ex.host.wait([&](const Received& r) {
        return std::find(r.cloud_messages.begin(), r.cloud_messages.end(), std::make_pair(dev, report)) !=
               r.cloud_messages.end();
    });
    if (!reported)
        return ex.fail("the report did not reach the host");

    say("  The printer hangs up: the plug-in hands the reports back to the cloud broker and opens the tunnel again:");
    // Reset before close_sessions, so that the tunnel name heard earlier cannot count as the
    // reopened tunnel.
    from = ex.host.received().printers_connected.size();
    printer.device().close_sessions();
    if (!heard({dev, through_tunnel}))
        return ex.fail("the plug-in did not fall back to the cloud and open the tunnel again");

    say("  The host turns the tunnel off: the host is told at once, and again once the cloud broker has");
    say("  subscribed the printer's reports, which then come through the cloud:");
    from = ex.host.received().printers_connected.size();
    ex.shown("zelvo_network_stop_subscribe(\"tunnel\")", EXPORT(zelvo_network_stop_subscribe)(ex.agent, "tunnel"));
    // Both plain names must come after the stop; a single one is not enough.
    if (!heard({dev, dev}))
        return ex.fail("the host was not told the printer is back on the cloud");
    // When printer_reports is false, the step returns whatever ex.fail returns.
    return printer_reports(ex, ex.world.printer_on_cloud(), &Received::cloud_messages,
                           R"({"report":"status","state":"printing","layer":13})") ||
           ex.fail("no report came through the cloud");
}

} // namespace zvf_example
