/*
 * Shows a camera source that changes streams while open: a separate program rewrites a file naming
 * a stream URL, and a source opened on that file follows it. First the file names the H.264
 * placeholder; the step starts the source, checks for 1280x720 H.264 and waits for a sample of
 * that picture's size. Then it names the JPEG placeholder and waits for a sample of the JPEG's
 * size. Finally it writes "<quit>" and reads until a non-zero result, expecting 1. Samples are
 * told apart only by size, so the two pictures must differ in size.
 */
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "LocalWorld.h"
#include "Steps.h"
#include "StreamSource.h"

extern char** environ;

namespace zvf_example {

namespace camera_switch_detail {

// camera_url_writer FILE LINE, the program beside the example host: another
// process tells the camera which stream to play. Its exit status.
int run_writer(const std::filesystem::path& file, const std::string& line)
{
    // The writer is found beside the running executable, resolved through /proc/self/exe, so this
    // works from any current directory.
    const std::string program =
        (std::filesystem::canonical("/proc/self/exe").parent_path() / "camera_url_writer").string();
    std::vector<std::string> args = {program, file.string(), line};
    std::vector<char*> argv;
    // argv points into args, so args must stay alive until the spawn; both locals last until
    // waitpid returns.
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    say("  camera_url_writer " + file.filename().string() + " \"" + line + "\"");
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    // A failed spawn, a failed wait and death by a signal all give -1, so callers treat only exit
    // code 0 as success.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

// The camera takes a new line once its watch has seen the file change.
constexpr std::chrono::seconds kSwitchTime{10};

// Reads until a sample of `size` bytes arrives. False on any result but 0.
bool read_until_size(Example& ex, StreamSource& source, size_t size)
{
    const auto deadline = std::chrono::steady_clock::now() + kSwitchTime;
    // Samples of the old stream can still arrive before the watch sees the change; they are
    // skipped silently until the wanted size comes or kSwitchTime runs out. Each read may wait up
    // to the source's own timeout, so the total can exceed kSwitchTime.
    while (std::chrono::steady_clock::now() < deadline) {
        __Zelvo_Sample sample{};
        const int rc = source.read(sample);
        if (rc != 0)
            return ex.fail("Zelvo_ReadSample -> " + std::to_string(rc));
        if (static_cast<size_t>(sample.size) == size) {
            say("  Zelvo_ReadSample -> 0: " + StreamSource::describe(sample));
            return true;
        }
    }
    return ex.fail("no sample of " + std::to_string(size) + " bytes came");
}

} // namespace camera_switch_detail

bool switch_camera(Example& ex)
{
    using namespace camera_switch_detail;
    const std::filesystem::path file = ex.world.dir() / "camera_url";
    const size_t h264 = LocalWorld::built_in_picture("camera_h264.h264").size();
    const size_t jpeg = LocalWorld::built_in_picture("camera_jpg.jpg").size();
    say("  A camera source follows the stream URL that another process writes into a file, and switches");
    say("  streams without being opened again. First the file names the H.264 placeholder:");
    // The file must name a stream before the source is created on it.
    if (run_writer(file, "zelvo:///logo/camera_h264") != 0)
        return ex.fail("camera_url_writer failed");
    StreamSource source(ex, "zelvo:///camera/" + file.string());
    if (!source.created() || source.open() != 0)
        return ex.fail("no camera source on the file");
    if (source.start(true) != 0)
        return ex.fail("the camera source did not start");
    __Zelvo_StreamInfo info{};
    if (source.stream_info(info) != 0 || info.sub_type != 0 || info.width != 1280 || info.height != 720)
        return ex.fail("the stream is not the H.264 placeholder");
    if (!read_until_size(ex, source, h264))
        return false;

    say("  Another process names the JPEG placeholder:");
    if (run_writer(file, "zelvo:///logo/camera_jpg") != 0)
        return ex.fail("camera_url_writer failed");
    if (!read_until_size(ex, source, jpeg))
        return false;
    say("  switched to the JPEG placeholder without opening the source again");

    say("  The file says \"<quit>\": the stream ends.");
    if (run_writer(file, "<quit>") != 0)
        return ex.fail("camera_url_writer failed");
    int rc = 0;
    const auto deadline = std::chrono::steady_clock::now() + kSwitchTime;
    // Any samples still delivered after "<quit>" return 0 and are dropped. The loop stops at the
    // first other result or at the deadline.
    while (rc == 0 && std::chrono::steady_clock::now() < deadline) {
        __Zelvo_Sample sample{};
        rc = source.read(sample);
    }
    say("  Zelvo_ReadSample -> " + std::to_string(rc));
    if (rc != 1)
        return ex.fail("the stream did not end");
    // Closed explicitly so its Close and Destroy lines print inside this step.
    source.close();
    return true;
}

} // namespace zvf_example
