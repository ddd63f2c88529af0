/*
 * Runs the plug-in's start-up sequence in a slicer's order: version, agent, config folder, log,
 * certificate, country, host callbacks, extra HTTP header and start. It then shows the cloud host
 * and the login state. The setters' return codes are ORed into failed, so any non-zero code fails
 * the step. The version, host and login calls are only shown.
 */
#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool set_up(Example& ex)
{
    say("  A slicer's start-up sequence: the agent, its folders, the log, the region, the callbacks, start.");
    ex.shown("zelvo_network_get_version()", EXPORT(zelvo_network_get_version)());
    // Every later step uses the agent kept in ex. A null agent ends the step here, before any call
    // receives it.
    ex.agent = EXPORT(zelvo_network_create_agent)();
    say(std::string("  zelvo_network_create_agent() -> ") + (ex.agent ? "the agent" : "null"));
    if (!ex.agent)
        return ex.fail("no agent");
    const std::string config_dir = ex.world.config_dir().string();
    const std::string cert_dir = ex.world.cert_dir().string();
    // ORing keeps failed non-zero once any call has returned non-zero, so a later 0 cannot hide an
    // earlier error.
    int failed = 0;
    failed |= ex.shown("zelvo_network_set_config_dir(\"" + config_dir + "\")",
                       EXPORT(zelvo_network_set_config_dir)(ex.agent, config_dir));
    failed |= ex.shown("zelvo_network_init_log()", EXPORT(zelvo_network_init_log)(ex.agent));
    failed |= ex.shown("zelvo_network_set_cert_file(\"" + cert_dir + "\", \"" + LocalWorld::kCloudCertFile + "\")",
                       EXPORT(zelvo_network_set_cert_file)(ex.agent, cert_dir, LocalWorld::kCloudCertFile));
    failed |= ex.shown(std::string("zelvo_network_set_country_code(\"") + LocalWorld::kCountry + "\")",
                       EXPORT(zelvo_network_set_country_code)(ex.agent, LocalWorld::kCountry));
    // The host callbacks are installed before zelvo_network_start, so they are in place before the
    // agent starts.
    if (!ex.host.install(ex.plugin, ex.agent))
        return ex.fail("a callback setter refused");
    say("  the ten host callbacks are set; each prints what it receives");
    failed |= ex.shown("zelvo_network_set_extra_http_header({\"X-ZVF-Language\": \"en\"})",
                       EXPORT(zelvo_network_set_extra_http_header)(ex.agent, {{"X-ZVF-Language", "en"}}));
    failed |= ex.shown("zelvo_network_start()", EXPORT(zelvo_network_start)(ex.agent));
    ex.shown("zelvo_network_get_zelvoforge_host()", EXPORT(zelvo_network_get_zelvoforge_host)(ex.agent));
    ex.shown("zelvo_network_is_user_login()", EXPORT(zelvo_network_is_user_login)(ex.agent));
    return failed == 0 || ex.fail("a set-up call failed");
}

} // namespace zvf_example
