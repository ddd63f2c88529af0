/*
 * Starts an RTSP test server in a working folder, then reads two of its mounts, H.264 and MJPEG,
 * through a StreamSource. For each mount, watch_mount checks the reported format and size and
 * reads ten samples. It requires at least one key frame and, for H.264, a first sample that begins
 * with a start code and the sequence parameter set. The MJPEG mount is tried only if the H.264
 * mount passes.
 */
#include <filesystem>
#include <memory>
#include <string>

#include "LocalWorld.h"
#include "RtspServer.h"
#include "Steps.h"
#include "StreamSource.h"

namespace zvf_example {

namespace rtsp_step_detail {

// One RTSP mount to watch.
struct Mount {
    const char* name;
    int sub_type; // what the stream information must say
};

// Opens one mount, checks its format and reads ten of its pictures.
bool watch_mount(Example& ex, const zvf_test::RtspServer& server, const Mount& mount)
{
    // Ten samples are read from each mount. The first three are printed in full.
    constexpr int kSamples = 10;
    say("  The mount /" + std::string(mount.name) + ":");
    StreamSource source(ex, server.source_url(mount.name));
    if (!source.created() || source.open() != 0)
        return ex.fail("the camera was not reached");
    if (source.start(true) != 0)
        return ex.fail("the camera sent no key frame");
    __Zelvo_StreamInfo info{};
    if (source.stream_info(info) != 0 || info.sub_type != mount.sub_type || info.width != 320 || info.height != 240)
        return ex.fail("not the camera's 320x240 stream");
    int keys = 0;
    uint64_t first_ms = 0;
    uint64_t last_ms = 0;
    for (int i = 0; i < kSamples; ++i) {
        __Zelvo_Sample sample{};
        const int rc = source.read(sample);
        if (rc != 0)
            return ex.fail("Zelvo_ReadSample -> " + std::to_string(rc));
        if (i < 3)
            say("  Zelvo_ReadSample -> 0: " + StreamSource::describe(sample));
        if (i == 0) {
            // decode_time is divided by 10000 to give the milliseconds that first_ms and last_ms
            // hold. The difference is the stream time covered.
            first_ms = sample.decode_time / 10000;
            // H.264 pictures come in Annex-B form, a key frame with its parameter sets first.
            const bool sps_first = sample.buffer != nullptr && sample.size >= 5 &&
                                   std::string(reinterpret_cast<const char*>(sample.buffer), 5) ==
                                       std::string("\0\0\0\1\x67", 5);
            // Only the H.264 mount (sub_type 0) must start this way. The MJPEG mount's first
            // sample is not checked.
            if (mount.sub_type == 0 && !sps_first)
                return ex.fail("the first H.264 picture does not begin with its sequence parameter set");
        }
        // Bit 0 of the sample flags counts the sample as a key frame.
        keys += sample.flags & 1;
        last_ms = sample.decode_time / 10000;
    }
    say("  ... " + std::to_string(kSamples) + " pictures, " + std::to_string(keys) + " of them key frames, " +
        std::to_string(last_ms - first_ms) + " ms of stream");
    source.close();
    // Returns true when any key frame was seen. Otherwise it returns the result of fail().
    return keys > 0 || ex.fail("no key frame among them");
}

} // namespace rtsp_step_detail

bool watch_rtsp_camera(Example& ex)
{
    using rtsp_step_detail::watch_mount;
    const std::filesystem::path dir = ex.world.dir() / "rtsp";
    std::filesystem::create_directories(dir);
    std::unique_ptr<zvf_test::RtspServer> server;
    // The server's constructor may throw when it cannot start. The exception becomes a step
    // failure that carries its message.
    try {
        server = std::make_unique<zvf_test::RtspServer>(dir, zvf_test::RtspServer::Options{});
    } catch (const std::exception& e) {
        return ex.fail(std::string("the RTSP camera did not start: ") + e.what());
    }
    say("  A camera that speaks RTSP (GStreamer's test server on " + server->url("") + ", 320x240 at 25 fps),");
    say("  read through our RTSP module, which the stream source loads from beside itself:");
    // && stops at the first failing mount, so MJPEG is read only after H.264 has passed.
    return watch_mount(ex, *server, {"h264", 0}) && watch_mount(ex, *server, {"mjpeg", 1});
}

} // namespace zvf_example
