/*
 * Logs the user out, then fails unless the plug-in reports both no signed-in user and no cloud
 * server connection.
 */
#include "Steps.h"

namespace zvf_example {

bool sign_out(Example& ex)
{
    ex.shown("zelvo_network_user_logout()", EXPORT(zelvo_network_user_logout)(ex.agent));
    const bool signed_in = ex.shown("zelvo_network_is_user_login()", EXPORT(zelvo_network_is_user_login)(ex.agent));
    const bool connected =
        ex.shown("zelvo_network_is_server_connected()", EXPORT(zelvo_network_is_server_connected)(ex.agent));
    // Either one alone fails the step.
    if (signed_in || connected)
        return ex.fail("the session or the cloud connection is still there");
    return true;
}

} // namespace zvf_example
