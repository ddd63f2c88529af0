/*
 * Connects the agent to the cloud broker and requires the first server-state callback to be (0,
 * 0). It then asks the agent whether it counts itself connected. Only the first recorded state is
 * examined, so later states in the list do not affect this step.
 */
#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool connect_cloud(Example& ex)
{
    say(std::string("  The region's broker, ssl://") + LocalWorld::kBrokerHost + ":8883, as \"u_" +
        LocalWorld::kUserId + "\" with the access token:");
    if (ex.shown("zelvo_network_connect_server()", EXPORT(zelvo_network_connect_server)(ex.agent)) != 0)
        return ex.fail("the connect did not start");
    if (!ex.host.wait([](const Received& r) { return !r.server_states.empty(); }))
        return ex.fail("no server-connected callback");
    const auto first = ex.host.received().server_states.front();
    if (first != std::make_pair(0, 0))
        return ex.fail("the broker refused the connection");
    // The printed result counts as true when connected; false goes on to ex.fail.
    return ex.shown("zelvo_network_is_server_connected()", EXPORT(zelvo_network_is_server_connected)(ex.agent)) ||
           ex.fail("not connected");
}

} // namespace zvf_example
