/*
 * Plays the stream source's built-in placeholder picture from a logo URL, with no peer. It checks
 * for H.264 at 1280x720 and 25 fps, then checks five picture times.
 */
#include "LocalWorld.h"
#include "Steps.h"
#include "StreamSource.h"

namespace zvf_example {

bool play_placeholder(Example& ex)
{
    say("  What a host shows while there is no camera: the stream source's built-in picture, no peer needed.");
    StreamSource source(ex, "zelvo:///logo/camera_h264");
    if (!source.created() || source.open() != 0)
        return ex.fail("no placeholder source");
    if (source.start(true) != 0)
        return ex.fail("the placeholder did not start");
    __Zelvo_StreamInfo info{};
    if (source.stream_info(info) != 0 || info.sub_type != 0 || info.width != 1280 || info.height != 720 ||
        info.frame_rate != 25)
        return ex.fail("the placeholder is not H.264 1280x720 at 25 fps");
    // The held first picture comes twice, then the picture repeats 40 ms apart.
    if (!source.read_pictures(LocalWorld::built_in_picture("camera_h264.h264").size(), {0, 0, 40, 80, 120}))
        return false;
    source.close();
    return true;
}

} // namespace zvf_example
