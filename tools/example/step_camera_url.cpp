#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool ask_camera_url(Example& ex)
{
    const std::string dev = LocalWorld::kPrinterId;
    say("  The cloud names the printer's P2P ticket and the credentials of its camera (shown here as ***);");
    say("  the answer comes later, on another thread:");
    HostEvents& host = ex.host;
    const int rc = ex.shown("zelvo_network_get_camera_url(\"" + dev + "\", callback)",
                            EXPORT(zelvo_network_get_camera_url)(ex.agent, dev, [&host](std::string url) {
                                say("    callback: camera URL " + printable(masked_url(url)));
                                host.record([&](Received& r) { r.camera_urls.push_back(url); });
                            }));
    const bool answered = rc == 0 && ex.host.wait([](const Received& r) { return !r.camera_urls.empty(); });
    ex.show_cloud_requests();
    if (!answered)
        return ex.fail("no camera URL came");
    const std::string url = ex.host.received().camera_urls.front();
    // rfind at position 0 tests for a prefix.
    if (url.rfind("zelvo:///" + dev + "?", 0) != 0)
        return ex.fail("the answer is no camera URL of the printer");
    ex.camera_url = url;
    return true;
}

} // namespace zvf_example
