// The switchable camera source through the exported interface: a file in a
// directory of its own names the stream, written by another process or by
// the test, and the source follows it; the System V segment it publishes the
// URL in; the lines it refuses; a P2P printer (the device emulator) as the
// inner source; and a writer rewriting the file while the host reads.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceEmulator.h"
#include "Eventually.h"
#include "SourceFixtures.h"
#include "TempDir.h"
#include "UrlFile.h"
#include "zelvo_p2p.h"
#include "zelvo_source.h"

extern char** environ;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvf_test::Source;
using zvf_tools::UrlWrite;
using zvf_tools::write_url_file;

namespace camera_source_test {

namespace fs = std::filesystem;

const std::string kH264 = "zelvo:///logo/camera_h264";
const std::string kJpeg = "zelvo:///logo/camera_jpg";

// The key of the segment a camera source opened on file publishes its URL
// in. It follows from the file as it is at the open: a writer that replaces
// the file by a rename makes a new one, which the segment keeps no key of.
key_t key_of(const std::string& file)
{
    return ::ftok(file.c_str(), 1000);
}

// The segment's text; none when no segment exists for the key.
std::optional<std::string> segment_text(key_t key)
{
    const int id = key == -1 ? -1 : ::shmget(key, 0, 0);
    if (id < 0)
        return std::nullopt;
    void* address = ::shmat(id, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1))
        return std::nullopt;
    const auto* text = static_cast<const char*>(address);
    std::string copy(text, ::strnlen(text, 1024));
    ::shmdt(address);
    return copy;
}

// Runs the URL file writer, a program of its own, as another process would.
int run_writer(const std::string& file, const std::string& line, UrlWrite how)
{
    std::vector<std::string> args = {ZVF_CAMERA_URL_WRITER};
    if (how == UrlWrite::in_place)
        args.push_back("--in-place");
    args.push_back(file);
    args.push_back(line);
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int start_video(Source& source)
{
    const auto deadline = Clock::now() + 10s;
    int result = 2;
    while ((result = source.start(true)) == 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    return result;
}

// Reads until a sample of size bytes comes; false on the time-out or on a
// result other than a sample or "nothing now" (kept in *last).
bool play_until(Source& source, int32_t size, std::chrono::milliseconds timeout = 10s, int* last = nullptr)
{
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        __Zelvo_Sample sample{};
        const int result = source.read(sample);
        if (last != nullptr)
            *last = result;
        if (result == 0 && sample.size == size)
            return true;
        if (result != 0 && result != 2)
            return false;
        if (result == 2)
            std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Reads for a while; every sample must have size bytes.
void play_only(Source& source, int32_t size, std::chrono::milliseconds span)
{
    const auto deadline = Clock::now() + span;
    while (Clock::now() < deadline) {
        __Zelvo_Sample sample{};
        const int result = source.read(sample);
        ASSERT_TRUE(result == 0 || result == 2) << result;
        if (result == 0)
            ASSERT_EQ(sample.size, size);
        else
            std::this_thread::sleep_for(1ms);
    }
}

// A directory of its own holding the URL file "url", and System V segments
// of its own: a segment's key follows from the file's inode number, which
// the file system hands out again as soon as a rename frees it, so tests
// running side by side would meet each other's segments.
class CameraSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::unshare(CLONE_NEWIPC), 0) << "a private IPC namespace needs root: " << std::strerror(errno);
    }

    std::string file() const { return (m_dir.path() / "url").string(); }
    std::string url() const { return "zelvo:///camera/" + file(); }
    void write(const std::string& line, UrlWrite how = UrlWrite::atomic)
    {
        ASSERT_TRUE(write_url_file(file(), line, how));
    }
    std::optional<std::string> segment() const { return segment_text(m_key); }
    // Opens a source on the file and plays until a sample of size bytes.
    void open_and_play(Source& source, int32_t size)
    {
        m_key = key_of(file());
        ASSERT_EQ(source.created(), 0);
        ASSERT_EQ(source.open(), 0) << source.log().text();
        ASSERT_EQ(start_video(source), 0) << source.log().text();
        ASSERT_TRUE(play_until(source, size)) << source.log().text();
    }
    // Reads on until the source has taken n more changes of the directory,
    // and a little longer for the events that came with them.
    void play_through_changes(Source& source, size_t before, size_t n, int32_t size)
    {
        const auto changes = [&] { return source.log().count("reopen] changed"); };
        const auto deadline = Clock::now() + 10s;
        while (changes() < before + n && Clock::now() < deadline)
            play_only(source, size, 20ms);
        ASSERT_GE(changes(), before + n) << source.log().text();
        play_only(source, size, 100ms);
    }

    zvf_test::TempDir m_dir;
    key_t m_key = -1;
};

} // namespace camera_source_test

using namespace camera_source_test;

TEST_F(CameraSource, FollowsTheUrlAnotherProcessWritesIntoTheFile)
{
    for (const UrlWrite how : {UrlWrite::atomic, UrlWrite::in_place}) {
        SCOPED_TRACE(how == UrlWrite::atomic ? "atomic rename" : "in-place write");
        ASSERT_EQ(run_writer(file(), kH264, how), 0);
        Source camera(url());
        m_key = key_of(file());
        ASSERT_EQ(camera.open(), 0) << camera.log().text();
        ASSERT_EQ(start_video(camera), 0) << camera.log().text();
        // The stream information is the inner source's first sample's.
        __Zelvo_StreamInfo info{};
        ASSERT_EQ(Zelvo_GetStreamInfo(camera.handle(), 0, &info), 0);
        EXPECT_EQ(info.sub_type, 0);
        EXPECT_EQ(info.width, 1280);
        EXPECT_EQ(info.frame_rate, 25);
        ASSERT_TRUE(play_until(camera, camera_h264_len));
        EXPECT_EQ(camera.log().count("switch url zelvo:///logo/camera_h264"), 1u) << camera.log().text();
        EXPECT_EQ(segment(), kH264);

        ASSERT_EQ(run_writer(file(), kJpeg, how), 0);
        ASSERT_TRUE(play_until(camera, camera_jpg_len)) << camera.log().text();
        EXPECT_EQ(segment(), kJpeg);
        ASSERT_EQ(run_writer(file(), kH264, how), 0);
        ASSERT_TRUE(play_until(camera, camera_h264_len)) << camera.log().text();
        EXPECT_EQ(segment(), kH264);
        if (how == UrlWrite::in_place)
            continue; // a reader may meet the file truncated: the placeholder, for a moment
        EXPECT_EQ(camera.log().count("switch url"), 3u) << camera.log().text();

        // The same line again, and another file of the folder: read anew,
        // no switch.
        const size_t changes = camera.log().count("reopen] changed");
        ASSERT_EQ(run_writer(file(), kH264, how), 0);
        play_through_changes(camera, changes, 1, camera_h264_len);
        zvf_test::write_file(m_dir.path() / "other", kJpeg + "\n");
        play_through_changes(camera, camera.log().count("reopen] changed"), 1, camera_h264_len);
        EXPECT_EQ(camera.log().count("switch url"), 3u) << camera.log().text();
        fs::remove(m_dir.path() / "other");
    }
}

TEST_F(CameraSource, QuitEndsTheStreamAndAnEmptyFilePlaysThePlaceholder)
{
    write("");
    Source camera(url());
    open_and_play(camera, camera_h264_len);
    EXPECT_EQ(segment(), "");

    write("<quit>");
    int last = 0;
    EXPECT_FALSE(play_until(camera, -1, 10s, &last));
    EXPECT_EQ(last, 1) << camera.log().text();
    EXPECT_EQ(segment(), "<quit>");
    // Nothing more until the file names a stream again.
    __Zelvo_Sample sample{};
    EXPECT_EQ(camera.read(sample), 2);
    write(kJpeg);
    EXPECT_TRUE(play_until(camera, camera_jpg_len)) << camera.log().text();

    // A file deleted reads as an empty line.
    fs::remove(file());
    EXPECT_TRUE(play_until(camera, camera_h264_len)) << camera.log().text();

    // A file that says "<quit>" from the start ends the stream at its start.
    write("<quit>");
    camera.close();
    Source other(url());
    ASSERT_EQ(other.open(), 0) << other.log().text();
    EXPECT_EQ(start_video(other), 1);
}

TEST_F(CameraSource, OneSourcePerFileAndTheSegmentGoesWithIt)
{
    write(kH264);
    {
        Source first(url());
        open_and_play(first, camera_h264_len);

        // Only its owner may use the segment.
        const int id = ::shmget(m_key, 0, 0);
        ASSERT_GE(id, 0);
        struct shmid_ds status {};
        ASSERT_EQ(::shmctl(id, IPC_STAT, &status), 0);
        EXPECT_EQ(status.shm_perm.mode & 0777, 0600u);
        EXPECT_EQ(status.shm_segsz, 1024u);

        Source second(url());
        ASSERT_EQ(second.created(), 0);
        EXPECT_EQ(second.open(), 1);
        EXPECT_TRUE(second.log().has("shmget already attached")) << second.log().text();
        second.close();
        // The refused source left the first one's segment alone.
        EXPECT_EQ(segment(), kH264);
        EXPECT_TRUE(play_until(first, camera_h264_len));

        first.close();
        EXPECT_EQ(segment(), std::nullopt) << "the segment outlived its source";

        // The same handle opens again after its close.
        ASSERT_EQ(first.open(), 0) << first.log().text();
        ASSERT_EQ(start_video(first), 0);
        EXPECT_TRUE(play_until(first, camera_h264_len));
        EXPECT_EQ(segment(), kH264);
    }
    EXPECT_EQ(segment(), std::nullopt);

    // A new source for the file after the first is gone.
    Source again(url());
    open_and_play(again, camera_h264_len);
}

TEST_F(CameraSource, RefusesASegmentOfAnotherUser)
{
    write(kH264);
    // Another user made the segment first (anyone can: the key follows from
    // the file's name). Tests run as root, which can hand it over.
    m_key = key_of(file());
    const int id = ::shmget(m_key, 1024, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(id, 0);
    struct shmid_ds status {};
    ASSERT_EQ(::shmctl(id, IPC_STAT, &status), 0);
    status.shm_perm.uid = 65534;
    ASSERT_EQ(::shmctl(id, IPC_SET, &status), 0) << "needs root";

    Source camera(url());
    EXPECT_EQ(camera.open(), 1);
    EXPECT_TRUE(camera.log().has("belongs to another user")) << camera.log().text();
    camera.close();
    EXPECT_EQ(segment(), "") << "the refused source removed the other user's segment";
    ::shmctl(id, IPC_RMID, nullptr);
}

TEST_F(CameraSource, UsesOnlyStreamUrlsFromTheFile)
{
    const std::string padded = kJpeg + "?x=" + std::string(1023 - kJpeg.size() - 3, 'a');
    ASSERT_EQ(padded.size(), 1023u);
    struct Case {
        const char* what;
        std::string content; // written as it stands
        bool fifo;
        int32_t plays;       // the size of the samples the source then plays
        std::string segment; // the URL published
        const char* note;    // the log's reason
    };
    const Case cases[] = {
        {"a FIFO", "", true, camera_h264_len, "", "not a regular file"},
        {"a line over 1024 bytes", kJpeg + "?x=" + std::string(1100, 'a') + "\n", false, camera_h264_len, "",
         "the line is too long"},
        {"a line that fills the segment", padded + "\n", false, camera_jpg_len, padded, nullptr},
        {"no line end, CRLF", kJpeg + "\r\n", false, camera_jpg_len, kJpeg, nullptr},
        {"no URL", "http://printer.local/stream\n", false, camera_h264_len, "", "not a stream URL"},
        {"a control character", kJpeg + "\x01\n", false, camera_h264_len, "", "not a stream URL"},
        {"a dump key", kJpeg + "?dump=abcde.h264&max_frame_size=300000\n", false, camera_jpg_len,
         kJpeg + "?max_frame_size=300000", "dump keys removed"},
        {"an encoded dump key", kJpeg + "?a=1%26dump_h264%3D7f00&b=%2B%25\n", false, camera_jpg_len,
         kJpeg + "?a=1&b=%2B%25", "dump keys removed"},
        {"a camera URL", "zelvo:///camera//tmp/other\n", false, camera_h264_len, "", "a camera URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file());
        if (c.fifo)
            ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
        else
            zvf_test::write_file(file(), c.content);
        Source camera(url());
        open_and_play(camera, c.plays);
        EXPECT_EQ(segment(), c.segment);
        if (c.note != nullptr)
            EXPECT_TRUE(camera.log().has(c.note)) << camera.log().text();
        else
            EXPECT_FALSE(camera.log().has("reopen] line")) << camera.log().text();
    }
}

TEST_F(CameraSource, OpenNeedsAFileAfterCamera)
{
    const std::string missing = (m_dir.path() / "missing").string();
    struct Case {
        std::string url;
        const char* note;
    };
    const Case cases[] = {
        {"zelvo:///camera", "no file"},
        {"zelvo:///cameras", "no file"},
        {"zelvo:///camera/", "no file"},
        {"zelvo:///camera/" + missing, "ftok failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Source camera(c.url);
        ASSERT_EQ(camera.created(), 0);
        EXPECT_EQ(camera.open(), 1);
        EXPECT_TRUE(camera.log().has(c.note)) << camera.log().text();
        __Zelvo_Sample sample{};
        EXPECT_EQ(camera.start(true), 2); // the camera takes the "start" message
        EXPECT_EQ(camera.start(true), -1);
        EXPECT_EQ(camera.read(sample), -1);
    }
}

TEST_F(CameraSource, LogsUrlsWithoutTheirSecrets)
{
    struct Case {
        std::string line;
        std::string shown;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"zelvo:///ZLVSECRETDEVICE0001?authkey=73910284&passwd=264801&region=us",
         "zelvo:///ZLVS***?authkey=***&passwd=***&region=***", {"SECRETDEVICE", "73910284", "264801"}},
        {"zelvo:///local/127.0.0.1?port=9&user=maker&passwd=pa%2Bss",
         "zelvo:///local/127.0.0.1?port=***&user=***&passwd=***", {"maker", "pa+ss", "pa%2Bss"}},
        {"zelvo:///rtsps___admin:hunter2@127.0.0.1:9/streaming/live/1",
         "zelvo:///rtsps___***@127.0.0.1:9/streaming/live/1", {"admin", "hunter2"}},
        {"zelvo:///rtsp___127.0.0.1:9/live%3Fpassword%3Dhunter2", "zelvo:///rtsp___127.0.0.1:9/live?password=***",
         {"hunter2"}},
        // The login is found before decoding: what a password holds ends
        // neither the host part nor the path.
        {"zelvo:///rtsp___admin:pa%2Fss%23w%3Ard@127.0.0.1:9/live", "zelvo:///rtsp___***@127.0.0.1:9/live",
         {"admin", "pa/ss", "ss#w", "w:rd"}},
        // Also where the dump keys are taken out of the URL.
        {"zelvo:///rtsp___admin:pa%3Fss%40w@127.0.0.1:9/live?dump=abcde.h264&x=1",
         "zelvo:///rtsp___***@127.0.0.1:9/live?x=***", {"admin", "ss@w"}},
        // A password of digits and a "/", not encoded, reads as a port; what
        // another reading takes for the password goes all the same.
        {"zelvo:///rtsp___admin:2023/Cam@127.0.0.1:9/live", "zelvo:///rtsp___admin:<redacted>@127.0.0.1:9/live",
         {"2023/Cam"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write(c.line);
        Source camera(url());
        ASSERT_EQ(camera.open(), 0);
        for (int i = 0; i < 3; ++i)
            camera.start(true); // "start" taken, then the switch (which fails or waits)
        EXPECT_TRUE(camera.log().has("switch url " + c.shown)) << camera.log().text();
        // The camera's own lines; the inner source's are its kind's business.
        for (const auto& [level, line] : camera.log().lines()) {
            if (line.find("ZelvoTunnelCamera") == std::string::npos)
                continue;
            for (const std::string& secret : c.secrets)
                EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

TEST_F(CameraSource, LoggerMayCallTheLibraryDuringASwitch)
{
    zvf_test::TempDir elsewhere;
    const std::string other_file = (elsewhere.path() / "url").string();
    ASSERT_TRUE(write_url_file(other_file, kJpeg));
    const key_t other_key = key_of(other_file);
    write(kH264);

    struct Reentry {
        zvf_test::LogCapture log;
        Zelvo_TunnelHandle camera = nullptr;
        std::string other_url;
        int calls = 0;
        std::vector<int> results;
    } reentry;
    reentry.other_url = "zelvo:///camera/" + other_file;
    const Zelvo_Logger logger = [](void* context, int level, const char* text) {
        auto* r = static_cast<Reentry*>(context);
        const bool on_switch = std::strstr(text, "switch url") != nullptr;
        zvf_test::LogCapture::logger(&r->log, level, text);
        if (!on_switch || r->calls++ > 0)
            return;
        // A second camera source made, opened, read, closed and destroyed,
        // and the first one used, from inside the first one's switch.
        Zelvo_TunnelHandle other = nullptr;
        r->results.push_back(Zelvo_Create(&other, r->other_url.c_str()));
        r->results.push_back(Zelvo_Open(other));
        r->results.push_back(Zelvo_StartStream(other, true));
        __Zelvo_Sample sample{};
        r->results.push_back(Zelvo_ReadSample(other, &sample));
        Zelvo_Close(other);
        Zelvo_Destroy(other);
        r->results.push_back(Zelvo_SendMessage(r->camera, ZELVO_MSG_TUNNEL_REQUEST, "{}", 2));
        r->results.push_back(Zelvo_GetStreamCount(r->camera));
    };

    Zelvo_TunnelHandle camera = nullptr;
    ASSERT_EQ(Zelvo_Create(&camera, url().c_str()), 0);
    reentry.camera = camera;
    Zelvo_SetLogger(camera, logger, &reentry);
    ASSERT_EQ(Zelvo_Open(camera), 0);
    int result = 2;
    for (int i = 0; i < 1000 && result == 2; ++i)
        result = Zelvo_StartStream(camera, true);
    EXPECT_EQ(result, 0) << reentry.log.text();
    EXPECT_EQ(reentry.results, (std::vector<int>{0, 0, 2, 2, 0, 1})) << reentry.log.text();
    EXPECT_EQ(segment_text(other_key), std::nullopt);
    Zelvo_Close(camera);
    Zelvo_Destroy(camera);
}

// A printer on loopback (the device emulator) behind the camera file.
class CameraOverP2p : public CameraSource {
protected:
    void SetUp() override
    {
        CameraSource::SetUp();
        ::setenv(ZELVO_P2P_DEVICE_MAP_ENV, (m_dir.path() / "devices").c_str(), 1);
    }

    static constexpr char kDevice[] = "ZLVCAMTESTDEV0007";
    static constexpr char kKey[] = "73910284";
    static constexpr char kPassword[] = "264801";
    const std::string kFrame = std::string("\0\0\0\1", 4) + std::string(2000, 'k');

    static std::string device_url(const std::string& id = kDevice)
    {
        return "zelvo:///" + id + "?authkey=" + kKey + "&passwd=" + kPassword;
    }
    zvf_tools::DeviceEmulator& printer()
    {
        zvf_tools::DeviceEmulator::Options options;
        options.device_id = kDevice;
        options.authkey = kKey;
        options.password = kPassword;
        options.video = {{kFrame, true, 40}};
        m_printer = std::make_unique<zvf_tools::DeviceEmulator>(options);
        zvf_tools::write_device_map((m_dir.path() / "devices").string(), {m_printer->map_line()});
        return *m_printer;
    }

    std::unique_ptr<zvf_tools::DeviceEmulator> m_printer;
};

TEST_F(CameraOverP2p, BuildsThePrinterSourceOnceAndClosesItWithTheCamera)
{
    auto& device = printer();
    write(device_url());
    Source camera(url());
    open_and_play(camera, static_cast<int32_t>(kFrame.size()));
    play_only(camera, static_cast<int32_t>(kFrame.size()), 200ms);
    // One connection for the switch, though its start took more than one call.
    EXPECT_EQ(device.hellos(), 1);
    EXPECT_EQ(device.av_starts(), 1);

    camera.close();
    EXPECT_TRUE(device.wait_for_io_control(0x2FF, 5s)) << "the printer was never told to stop";
    EXPECT_TRUE(zvf_test::eventually([&] { return device.byes() == 1 && device.open_connections() == 0; }, 5s));
}

TEST_F(CameraOverP2p, MakesAFailedSourceAgainOncePerSecond)
{
    auto& device = printer();
    write(device_url());
    Source camera(url());
    open_and_play(camera, static_cast<int32_t>(kFrame.size()));

    // The printer hangs up: the camera connects again, after a pause.
    const auto hung_up = Clock::now();
    device.close_sessions();
    const auto reconnected = [&] { return device.hellos() == 2; };
    while (!reconnected() && Clock::now() - hung_up < 10s)
        play_only(camera, static_cast<int32_t>(kFrame.size()), 10ms);
    ASSERT_TRUE(reconnected()) << camera.log().text();
    EXPECT_GE(Clock::now() - hung_up, 900ms);
    ASSERT_TRUE(device.wait_for_av_client(5s));
    ASSERT_TRUE(device.send_frame(kFrame, true, 80));
    EXPECT_TRUE(play_until(camera, static_cast<int32_t>(kFrame.size()))) << camera.log().text();

    // A device the map does not know fails at once, each time: tried again
    // once a second, not on every read.
    write(device_url("ZLVUNKNOWNDEV0001"));
    ASSERT_TRUE(zvf_test::eventually(
        [&] {
            __Zelvo_Sample sample{};
            camera.read(sample);
            return camera.log().has("open failed");
        },
        5s));
    const auto first = Clock::now();
    while (Clock::now() - first < 2200ms) {
        __Zelvo_Sample sample{};
        ASSERT_EQ(camera.read(sample), 2);
    }
    const size_t attempts = camera.log().count("open failed");
    EXPECT_GE(attempts, 2u) << camera.log().text();
    EXPECT_LE(attempts, 3u) << camera.log().text();

    // A new URL is tried at once, whatever the pause.
    write(kJpeg);
    EXPECT_TRUE(play_until(camera, camera_jpg_len, 900ms)) << camera.log().text();
}

TEST_F(CameraSource, FollowsAWriterRewritingTheFileAThousandTimes)
{
    write(kH264);
    Source camera(url());
    open_and_play(camera, camera_h264_len);

    const auto rewrite = [&](int times) {
        for (int i = 0; i < times; ++i) {
            const std::string& line = i % 2 == 0 ? kJpeg : kH264;
            ASSERT_TRUE(write_url_file(file(), line, i % 3 == 0 ? UrlWrite::in_place : UrlWrite::atomic));
        }
    };
    std::atomic<bool> done{false};
    std::atomic<int> samples{0};
    std::thread writer([&] {
        rewrite(500);
        // Halfway, a sample is read among the rewrites, however fast they go.
        const auto until = Clock::now() + 10s;
        while (samples == 0 && Clock::now() < until)
            std::this_thread::sleep_for(1ms);
        rewrite(500);
        done = true;
    });
    while (!done) {
        __Zelvo_Sample sample{};
        const int result = camera.read(sample);
        ASSERT_TRUE(result == 0 || result == 2) << result;
        if (result == 0) {
            ++samples;
            ASSERT_TRUE(sample.size == camera_h264_len || sample.size == camera_jpg_len) << sample.size;
        }
    }
    writer.join();
    EXPECT_GT(samples.load(), 0);

    // The last line written wins.
    const std::string last = kJpeg + "?max_frame_size=400000";
    write(last);
    EXPECT_TRUE(zvf_test::eventually(
        [&] {
            __Zelvo_Sample sample{};
            return camera.read(sample) == 0 && sample.size == camera_jpg_len && segment() == last;
        },
        10s))
        << camera.log().text();

    // Closed while the writer goes on: no callback reaches the source after.
    done = false;
    writer = std::thread([&] {
        rewrite(300);
        done = true;
    });
    std::this_thread::sleep_for(5ms);
    camera.close();
    writer.join();
}
