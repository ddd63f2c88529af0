/*
 * Binds the example printer to the signed-in user. A fake printer on local port 3000 is scripted
 * to accept the plug-in's login and answer with a ticket. The local cloud is primed to call that
 * ticket valid and to accept it. The bind call blocks and reports each stage through a callback,
 * which records it. Success needs a zero result and a last update of stage 5, code 0, with empty
 * text.
 */
#include <tuple>
#include <vector>

#include "FakeBindPrinter.h"
#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

bool bind_printer(Example& ex)
{
    const std::string dev = LocalWorld::kPrinterId;
    const std::string ticket = "example-bind-ticket";
    say("  The printer waits on its bind port (3000) for the plug-in's login request, answers with a");
    say("  ticket, and reports success once the cloud has taken that ticket for the signed-in user:");
    zvf_test::FakeBindPrinter printer; // 127.0.0.1:3000 of the example's own namespace
    printer.set_script(zvf_test::FakeBindPrinter::accepting(ticket));
    // Both answers for the ticket path must be registered before the bind, because the call blocks
    // until the cloud has answered.
    ex.world.cloud().reply("GET", "/v1/user-service/my/ticket/" + ticket,
                           zvf_test::Reply::json(R"({"isValid":true})"));
    ex.world.cloud().reply("POST", "/v1/user-service/my/ticket/" + ticket,
                           zvf_test::Reply::json(R"({"message":"success"})"));

    // The binding blocks (a slicer calls it off its main thread) and reports
    // each stage on the calling thread.
    std::vector<std::tuple<int, int, std::string>> updates;
    const int rc = ex.shown("zelvo_network_bind(\"127.0.0.1\", \"" + dev + "\", \"secure\", \"UTC\", false, update)",
                            EXPORT(zelvo_network_bind)(ex.agent, "127.0.0.1", dev, "secure", "UTC", false,
                                                       [&](int stage, int code, std::string text) {
                                                           say("  update(" + std::to_string(stage) + ", " +
                                                               std::to_string(code) + ", \"" + text + "\")");
                                                           updates.emplace_back(stage, code, text);
                                                       }));
    // Printed whether or not the bind succeeded, so a failure still shows what reached the printer
    // and the cloud.
    for (const std::string& request : printer.requests())
        say("  the printer received: " + printable(request));
    ex.show_cloud_requests();
    // The empty check comes first because back() on an empty vector is undefined.
    if (rc != 0 || updates.empty() || updates.back() != std::make_tuple(5, 0, std::string()))
        return ex.fail("the printer was not bound");
    return true;
}

} // namespace zvf_example
