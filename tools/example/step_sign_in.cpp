/*
 * Signs the plug-in in with the local world's sign-in result, then checks that it reports a
 * signed-in user and that an authenticated query returns the world's identifier. The cloud
 * requests the query caused are shown in between.
 */
#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool sign_in(Example& ex)
{
    say(std::string("  The host's sign-in page returned a session for ") + LocalWorld::kAccount +
        "; its access token runs out within a minute.");
    ex.shown("zelvo_network_change_user(<sign-in result>)",
             EXPORT(zelvo_network_change_user)(ex.agent, ex.world.sign_in_result()));
    const bool signed_in = ex.shown("zelvo_network_is_user_login()", EXPORT(zelvo_network_is_user_login)(ex.agent));
    ex.shown("zelvo_network_get_user_id()", EXPORT(zelvo_network_get_user_id)(ex.agent));
    ex.shown("zelvo_network_get_user_name()", EXPORT(zelvo_network_get_user_name)(ex.agent));
    say("  An authenticated query; the plug-in renews the access token first:");
    // Stays -1 if the query never writes it, so the comparison with LocalWorld::kIdentifier below
    // fails.
    int identifier = -1;
    const int rc = ex.shown("zelvo_network_get_user_info(&identifier)",
                            EXPORT(zelvo_network_get_user_info)(ex.agent, &identifier));
    say("  identifier = " + std::to_string(identifier));
    ex.show_cloud_requests();
    // The checks come only after every call and the cloud requests are shown, so a failing run
    // still prints all of them.
    if (!signed_in)
        return ex.fail("the plug-in did not take the session");
    if (rc != 0 || identifier != LocalWorld::kIdentifier)
        return ex.fail("the query did not reach the cloud with a renewed token");
    return true;
}

} // namespace zvf_example
