/*
 * Runs a stream source against a fake printer camera over TLS. The fake gets the example's server
 * certificate and key, a user, a password and three H.264 frames. The source URL carries the
 * password in clear, while the printed form masks it. After start the step checks the printer's
 * first message, the stream info, four key frames of the picture's size, and a request whose reply
 * comes back as a sample. Last it closes the source and waits for the printer's connection to go
 * idle.
 */
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "LanCameraPrinter.h"
#include "LocalWorld.h"
#include "Steps.h"
#include "StreamSource.h"

namespace zvf_example {

bool watch_lan_camera(Example& ex)
{
    using zvf_test::LanCameraPrinter;
    const std::string user = "maker";
    const std::string password = "example-lan-5290";
    const std::string picture = LocalWorld::built_in_picture("camera_h264.h264");
    LanCameraPrinter::Options options;
    options.cert = ex.world.certs().server_cert;
    options.key = ex.world.certs().server_key;
    options.user = user;
    options.password = password;
    options.frames = {LanCameraPrinter::message(0, 1, picture), LanCameraPrinter::message(0, 1, picture),
                      LanCameraPrinter::message(0, 1, picture)};
    std::unique_ptr<LanCameraPrinter> printer;
    try {
        // The constructor throws when the camera end cannot start; this turns that into a step
        // failure instead of ending the example.
        printer = std::make_unique<LanCameraPrinter>(options);
    } catch (const std::exception& e) {
        return ex.fail(std::string("the printer's camera end did not start: ") + e.what());
    }
    // The port is read back from the printer object, so the URL always names the port it actually
    // listens on.
    const std::string address = "127.0.0.1?port=" + std::to_string(printer->port());
    say("  A printer's camera on the local network, over our TLS tunnel: the stream starts with the user");
    say("  and password, the printer sends three pictures and answers a request on the same connection.");
    StreamSource source(ex, "zelvo:///local/" + address + "&user=" + user + "&passwd=" + password,
                        "zelvo:///local/" + address + "&user=" + user + "&passwd=***");
    if (!source.created() || source.open() != 0)
        return ex.fail("no LAN source");
    if (source.start(true) != 0)
        return ex.fail("the camera sent no key frame");
    const std::vector<LanCameraPrinter::Message> received = printer->received();
    if (received.empty())
        return ex.fail("the printer received nothing");
    char type[16];
    std::snprintf(type, sizeof(type), "0x%x", static_cast<unsigned>(received[0].type));
    say("  the printer received a message of type " + std::string(type) + " with " + std::to_string(received[0].size) +
        " bytes: " +
        (printer->refused_starts() == 0 ? "the start, with the user and password it expects" : "wrong credentials"));
    // The first message must be of type 0x3000 and 64 bytes long, and no start may have been
    // refused.
    if (received[0].type != 0x3000 || received[0].size != 64 || printer->refused_starts() != 0)
        return ex.fail("the stream did not start with the credentials");

    __Zelvo_StreamInfo info{};
    if (source.stream_info(info) != 0 || info.sub_type != 0 || info.width != 1280 || info.height != 720)
        return ex.fail("the stream is not the camera's H.264 1280x720");
    // The held first picture comes twice. The LAN stream carries no timestamps.
    if (!source.read_pictures(picture.size(), {0, 0, 0, 0}, false))
        return false;

    const std::string request = R"({"cmdtype":1})";
    const std::string reply = "reply:" + request;
    // The request goes over the same connection; the fake printer's answer is "reply:" followed by
    // the request, and it comes back as the next sample.
    if (source.send(ZELVO_MSG_TUNNEL_REQUEST, request) != 0)
        return ex.fail("the request was not sent");
    __Zelvo_Sample sample{};
    const int rc = source.read(sample);
    const std::string answer =
        rc == 0 && sample.buffer ? std::string(reinterpret_cast<const char*>(sample.buffer), sample.size) : "";
    say("  Zelvo_ReadSample -> " + std::to_string(rc) + ": \"" + printable(answer) + "\"");
    if (answer != reply)
        return ex.fail("the printer's answer did not come");
    source.close();
    // Waits at most 5 s for the printer to see the close.
    const bool idle = printer->wait_idle(std::chrono::seconds(5));
    say(std::string("  the printer's connection is ") + (idle ? "closed" : "still open"));
    return idle || ex.fail("the connection outlived the close");
}

} // namespace zvf_example
