/*
 * Plays the camera URL that the previous step stored in ex.camera_url, through a StreamSource,
 * against the P2P tunnel printer. The step opens and starts the source and checks the stream is
 * H.264 at 1280x720. It then reads pictures at the expected times. Without a camera URL the step
 * fails at once.
 */
#include "LocalWorld.h"
#include "Steps.h"
#include "StreamSource.h"

namespace zvf_example {

bool watch_p2p_camera(Example& ex)
{
    if (ex.camera_url.empty())
        return ex.fail("no camera URL (the step before did not get one)");
    zvf_test::TunnelPrinter& printer = ex.world.p2p_printer();
    say("  The camera URL of the step before, opened with the stream source that the plug-in loaded from");
    say("  beside itself. Our P2P layer finds the printer in the device map; its camera sends three pictures:");
    StreamSource source(ex, ex.camera_url, masked_url(ex.camera_url));
    if (!source.created())
        return ex.fail("no P2P source");
    if (source.open() != 0)
        return ex.fail("the printer was not reached");
    if (source.start(true) != 0)
        return ex.fail("the camera sent no key frame");
    constexpr uint32_t kStartCamera = 0x1FF;
    // A timeout of zero only asks whether the start-camera IO control has already arrived. If it
    // has not, the step prints nothing and does not fail.
    if (printer.device().wait_for_io_control(kStartCamera, std::chrono::milliseconds(0)))
        say("  the printer was asked to start its camera (IO control 0x1ff)");

    __Zelvo_StreamInfo info{};
    if (source.stream_info(info) != 0 || info.sub_type != 0 || info.width != 1280 || info.height != 720)
        return ex.fail("the stream is not the camera's H.264 1280x720");
    // The first picture, which the source held back to describe the stream,
    // comes twice.
    if (!source.read_pictures(LocalWorld::built_in_picture("camera_h264.h264").size(), {0, 0, 40, 80}))
        return false;
    source.close();
    return true;
}

} // namespace zvf_example
