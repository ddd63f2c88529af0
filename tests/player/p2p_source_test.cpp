// The P2P source through the exported interface, against the device
// emulator over loopback: tunnel messages, the camera stream, connect
// retries and failures, frame faults, remote ends and the close watchdog.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "DeviceEmulator.h"
#include "SourceFixtures.h"
#include "Eventually.h"
#include "TempDir.h"
#include "ZelvoTunnel.h"
#include "zelvo_p2p.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvf_test::bytes_of;
using zvf_test::Source;
using zvf_tools::DeviceEmulator;

namespace p2p_source_test {

// Default id, key and password for the emulators and for url(). The log tests search the log for
// each of them.
const char kDevice[] = "ZLVP2PTESTDEV0042";
const char kKey[] = "73910284";
const char kPassword[] = "264801";

class P2pSource : public ::testing::Test {
protected:
    // The library finds devices through the map file named by this variable, and device() rewrites
    // that file.
    void SetUp() override { setenv(ZELVO_P2P_DEVICE_MAP_ENV, (m_dir.path() / "devices").c_str(), 1); }

    // The new emulator is appended, and the map is then rewritten with one line for every emulator
    // made so far. Emulators are held by unique_ptr, so the returned reference survives the vector
    // growing.
    DeviceEmulator& device(DeviceEmulator::Options options = {})
    {
        if (options.authkey.empty())
            options.authkey = kKey;
        if (options.password.empty())
            options.password = kPassword;
        m_devices.push_back(std::make_unique<DeviceEmulator>(options));
        std::vector<std::string> lines;
        for (const auto& d : m_devices)
            lines.push_back(d->map_line());
        zvf_tools::write_device_map((m_dir.path() / "devices").string(), lines);
        return *m_devices.back();
    }

    static DeviceEmulator::Options named(const char* id)
    {
        DeviceEmulator::Options options;
        options.device_id = id;
        return options;
    }

    static std::string url(const std::string& id = kDevice, const std::string& extra = "")
    {
        // extra is appended unchanged, so it must begin with "&".
        return "zelvo:///" + id + "?authkey=" + kKey + "&passwd=" + kPassword + extra;
    }

    // Reads until something other than "nothing now" or the time-out.
    static int read_next(Source& source, __Zelvo_Sample& sample, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            sample = {};
            const int result = source.read(sample);
            if (result != 2 || Clock::now() > deadline)
                return result;
            std::this_thread::sleep_for(1ms);
        }
    }

    static int start_until_ready(Source& source, bool video)
    {
        const auto deadline = Clock::now() + 5s;
        int result = 2;
        // Repeats start while it returns 2, for up to 5 seconds.
        while ((result = source.start(video)) == 2 && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return result;
    }

    zvf_test::TempDir m_dir;
    // Declared after m_dir, so the emulators are destroyed before the temp directory.
    std::vector<std::unique_ptr<DeviceEmulator>> m_devices;
};

} // namespace p2p_source_test

using namespace p2p_source_test;

TEST_F(P2pSource, TunnelRequestsGetOneWholeReplyPerRead)
{
    DeviceEmulator& printer = device(named(kDevice));
    Source source(url());
    ASSERT_EQ(source.created(), 0);
    ASSERT_EQ(source.open(), 0) << source.log().text();
    ASSERT_EQ(source.start(false), 0);

    std::vector<std::string> requests;
    // All three requests are sent before any read, and the replies must come back one per read in
    // sequence order.
    for (int sequence = 0; sequence < 3; ++sequence) {
        requests.push_back(nlohmann::json{{"cmdtype", 1}, {"req", {{"n", sequence}}}, {"sequence", sequence}}.dump());
        ASSERT_EQ(source.send(ZELVO_MSG_TUNNEL_REQUEST, requests.back()), 0);
    }
    for (int sequence = 0; sequence < 3; ++sequence) {
        __Zelvo_Sample sample{};
        ASSERT_EQ(read_next(source, sample), 0);
        EXPECT_EQ(bytes_of(sample), DeviceEmulator::reply_sample(0, sequence, {{"n", sequence}}));
    }
    ASSERT_TRUE(printer.notify(256, {{"topic", "device/x/report"}, {"size", 5}}, "hello"));
    __Zelvo_Sample sample{};
    ASSERT_EQ(read_next(source, sample), 0);
    EXPECT_EQ(bytes_of(sample),
              R"({"cmdtype":256,"notify":{"size":5,"topic":"device/x/report"},"sequence":0})" "\n\nhello");
    // Once the notification is read, nothing is left: 2 with an empty sample.
    EXPECT_EQ(read_next(source, sample, 50ms), 2);
    EXPECT_EQ(sample.size, 0);

    const auto controls = printer.io_controls();
    ASSERT_EQ(controls.size(), 3u);
    EXPECT_EQ(controls[0].type, 0x3002u);
    EXPECT_EQ(controls[0].body, requests[0]);

    // The ticket, the key and the password never reach the log whole.
    const std::string log = source.log().text();
    // The device id may appear only as its first four characters followed by stars.
    EXPECT_NE(log.find("IOTC_Connect_ByUIDEx(ZLVP***)"), std::string::npos) << log;
    EXPECT_NE(log.find("avClientStartEx success"), std::string::npos) << log;
    for (const char* secret : {kDevice, kKey, kPassword})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST_F(P2pSource, CameraStartsWithTheFirstKeyFrameAndStopsOnClose)
{
    DeviceEmulator::Options options = named(kDevice);
    const std::string key = std::string("\0\0\0\1", 4) + "key frame";
    options.video = {{"delta 1", false, 1000}, {"delta 2", false, 1040}, {"delta 3", false, 1080},
                     {key, true, 1234}, {"delta 4", false, 4294967}};
    DeviceEmulator& printer = device(options);
    Source source(url());
    ASSERT_EQ(source.open(), 0) << source.log().text();
    ASSERT_EQ(start_until_ready(source, true), 0) << source.log().text();
    // The three delta frames ahead of the key frame are dropped before the stream counts as
    // started.
    EXPECT_EQ(source.log().count("Drop initial non-iframe"), 3u);
    const auto start = printer.io_controls();
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].type, 0x1FFu);
    EXPECT_EQ(start[0].body, std::string(8, '\0'));

    __Zelvo_StreamInfo info{};
    ASSERT_EQ(Zelvo_GetStreamInfo(source.handle(), 0, &info), 0);
    EXPECT_EQ(info.type, 0);
    EXPECT_EQ(info.sub_type, 0);
    for (int i = 0; i < 2; ++i) {
        __Zelvo_Sample sample{};
        ASSERT_EQ(source.read(sample), 0);
        EXPECT_EQ(bytes_of(sample), key);
        EXPECT_EQ(sample.flags, 1);
        // 1234 ms times 10000 gives 12340000.
        EXPECT_EQ(sample.decode_time, 12340000u);
    }
    __Zelvo_Sample sample{};
    ASSERT_EQ(read_next(source, sample), 0);
    EXPECT_EQ(bytes_of(sample), "delta 4");
    // 4294967 × 10000 = 42949670000, which does not fit in 32 bits.
    EXPECT_EQ(sample.decode_time, 42949670000u); // milliseconds times 10000 in 64 bits

    source.close();
    const auto controls = printer.io_controls();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[1].type, 0x2FFu);
    EXPECT_EQ(controls[1].body, std::string(8, '\0'));
    ASSERT_TRUE(zvf_test::eventually([&] { return printer.byes() == 1; }, 5s));
    EXPECT_EQ(printer.av_stops(), 1);
    EXPECT_TRUE(source.log().has("avClientStop OK"));
    EXPECT_TRUE(source.log().has("IOTC_Session_Close OK"));

    // A second close is the common close alone; the closed video source
    // has no URL left, so it cannot be opened again.
    source.close();
    // Still two controls after the second close: no second stop request went out. hellos staying
    // at 1 shows the failed reopen made no connect attempt.
    EXPECT_EQ(printer.io_controls().size(), 2u);
    EXPECT_EQ(source.open(), -1);
    EXPECT_TRUE(source.log().has("no device id"));
    EXPECT_EQ(printer.hellos(), 1);
}

TEST_F(P2pSource, DeviceNotReachableNowIsRetriedEverySecond)
{
    DeviceEmulator::Options options = named(kDevice);
    options.offline_attempts = 3;
    DeviceEmulator& printer = device(options);
    Source source(url());
    const auto begin = Clock::now();
    ASSERT_EQ(source.open(), 0) << source.log().text();
    // Three offline answers, each retried a second later, so at least 3 s pass. That makes 4
    // hellos, the last one succeeding.
    EXPECT_GE(Clock::now() - begin, 3s);
    EXPECT_EQ(printer.hellos(), 4);
    EXPECT_EQ(source.log().count("IOTC_Connect_ByUIDEx failed SID [-90]"), 3u);
}

TEST_F(P2pSource, OtherConnectFailuresReturnAtOnceAndReleaseTheirSessions)
{
    DeviceEmulator& printer = device(named(kDevice));
    struct Case {
        std::string url;
        int result;
    };
    // The unknown device and the wrong key or password fail with their own codes. An unknown
    // region and "eu" still open.
    const std::vector<Case> cases = {
        {url("ZLVNOTINTHEMAP01"), ZP2P_UNKNOWN_DEVICE},
        {"zelvo:///" + std::string(kDevice) + "?authkey=00000000&passwd=" + kPassword, ZP2P_WRONG_KEY},
        {"zelvo:///" + std::string(kDevice) + "?authkey=" + kKey + "&passwd=000000", ZP2P_WRONG_PASSWORD},
        {url(kDevice, "&region=mars"), 0},
        {url(kDevice, "&region=eu"), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Source source(c.url);
        const auto begin = Clock::now();
        EXPECT_EQ(source.open(), c.result) << source.log().text();
        // Unlike an offline device, these failures are not retried, so each returns within 2 s.
        EXPECT_LT(Clock::now() - begin, 2s);
    }
    // The failed AV start ended its session with the device.
    EXPECT_TRUE(zvf_test::eventually([&] { return printer.byes() >= 1; }, 5s));

    // Many more failures than the platform has sessions leave none taken.
    for (int i = 0; i < 100; ++i) {
        Source unknown(url("ZLVNOTINTHEMAP02"));
        ASSERT_EQ(unknown.open(), ZP2P_UNKNOWN_DEVICE);
    }
    Source source(url());
    EXPECT_EQ(source.open(), 0) << source.log().text();
}

TEST_F(P2pSource, BuiltInKeyAndPasswordWhenTheUrlHasNone)
{
    DeviceEmulator::Options options = named(kDevice);
    options.authkey = ZVF_P2P_AUTHKEY;
    options.password = ZVF_P2P_PASSWORD;
    device(options);
    // With no key or password in the URL, the library uses its built-in pair, which the emulator
    // is set to expect, and neither value appears in the log.
    Source source(std::string("zelvo:///") + kDevice);
    ASSERT_EQ(source.open(), 0) << source.log().text();
    const std::string log = source.log().text();
    EXPECT_EQ(log.find(ZVF_P2P_AUTHKEY), std::string::npos);
    EXPECT_EQ(log.find(ZVF_P2P_PASSWORD), std::string::npos);
}

TEST_F(P2pSource, OversizedFrameGrowsTheBufferAndArrivesWhole)
{
    DeviceEmulator& printer = device(named(kDevice));
    Source source(url());
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(source.start(false), 0);
    std::string large(100000, '\0');
    // Multiplying by 7 makes the bytes vary, so a shifted or repeated chunk fails the comparison.
    for (size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(printer.send_frame(large));
    __Zelvo_Sample sample{};
    ASSERT_EQ(read_next(source, sample), 0);
    EXPECT_EQ(bytes_of(sample), large);
    // The log records the limit at 48000 and then at 96000 while the buffer grows for the
    // 100000-byte frame.
    EXPECT_TRUE(source.log().has("buffer limit [48000]"));
    EXPECT_TRUE(source.log().has("buffer limit [96000]"));
}

TEST_F(P2pSource, FrameFaultsAndTheDeviceLeaving)
{
    DeviceEmulator& printer = device(named(kDevice));
    {
        Source source(url());
        ASSERT_EQ(source.open(), 0);
        ASSERT_EQ(source.start(false), 0);
        printer.send_frame("x", false, 0, DeviceEmulator::FrameState::Lost, 7);
        printer.send_frame("y", false, 0, DeviceEmulator::FrameState::Incomplete, 8);
        printer.send_frame("whole");
        __Zelvo_Sample sample{};
        EXPECT_EQ(read_next(source, sample), ZP2P_FRAME_LOST);
        EXPECT_TRUE(source.log().has("Lost video frame NO[7]"));
        EXPECT_EQ(read_next(source, sample), ZP2P_FRAME_INCOMPLETE);
        EXPECT_TRUE(source.log().has("Incomplete video frame NO[8]"));
        // The source keeps its state: the caller may read on.
        ASSERT_EQ(read_next(source, sample), 0);
        EXPECT_EQ(bytes_of(sample), "whole");

        printer.send_frame("last words");
        printer.close_sessions();
        // A frame sent before the sessions closed is still read, and only the read after it
        // returns 1.
        ASSERT_EQ(read_next(source, sample), 0);
        EXPECT_EQ(bytes_of(sample), "last words");
        EXPECT_EQ(read_next(source, sample), 1);
        EXPECT_TRUE(source.log().has("AV_ER_SESSION_CLOSE_BY_REMOTE"));
    }
    Source source(url());
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(source.start(false), 0);
    // Breaking the sessions only after the AV client is up makes the read see a remote time-out.
    ASSERT_TRUE(printer.wait_for_av_client(5s));
    printer.break_sessions();
    __Zelvo_Sample sample{};
    EXPECT_EQ(read_next(source, sample), ZP2P_REMOTE_TIMEOUT);
    EXPECT_TRUE(source.log().has("AV_ER_REMOTE_TIMEOUT_DISCONNECT"));
    EXPECT_LT(source.send(ZELVO_MSG_TUNNEL_REQUEST, "{}"), 0);
}

TEST_F(P2pSource, SilentDeviceTakesRequestsAndSaysNothing)
{
    DeviceEmulator::Options options = named(kDevice);
    options.silent = true;
    DeviceEmulator& printer = device(options);
    Source source(url());
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(source.start(false), 0);
    EXPECT_EQ(source.send(ZELVO_MSG_TUNNEL_REQUEST, R"({"cmdtype":1,"req":null,"sequence":0})"), 0);
    EXPECT_FALSE(printer.notify(256, {{"topic", "t"}, {"size", 0}}));
    __Zelvo_Sample sample{};
    // While the device is silent, the request is taken but no notification arrives within 300 ms.
    EXPECT_EQ(read_next(source, sample, 300ms), 2);
    printer.set_silent(false);
    ASSERT_TRUE(printer.notify(256, {{"topic", "t"}, {"size", 0}}));
    EXPECT_EQ(read_next(source, sample), 0);
}

TEST_F(P2pSource, UnacknowledgedStopIsEndedByTheWatchdog)
{
    DeviceEmulator::Options mute = named("ZLVMUTEDEVICE0001");
    mute.acknowledge_stop = false;
    mute.video = {{std::string("\0\0\0\1k", 5), true, 0}};
    device(mute);
    DeviceEmulator::Options polite = named(kDevice);
    polite.video = mute.video;
    device(polite);

    Source stuck(url("ZLVMUTEDEVICE0001"));
    Source other(url());
    for (Source* s : {&stuck, &other}) {
        ASSERT_EQ(s->open(), 0) << s->log().text();
        ASSERT_EQ(start_until_ready(*s, true), 0);
    }
    const auto begin = Clock::now();
    // The mute device never acknowledges the stop, so this close waits on the watchdog.
    auto closing = std::async(std::launch::async, [&] { stuck.close(); });
    std::this_thread::sleep_for(500ms);
    // Another close meanwhile is not held up by the watchdog's wait.
    const auto other_begin = Clock::now();
    other.close();
    // The other source closes within 2 s while the stuck close is still waiting.
    EXPECT_LT(Clock::now() - other_begin, 2s);
    ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
    const auto took = Clock::now() - begin;
    // The stuck close takes between 4.5 and 8 s, and the session is still closed after the failed
    // stop.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 8s);
    EXPECT_TRUE(stuck.log().has("stop_ipcam_stream failed"));
    EXPECT_TRUE(stuck.log().has("IOTC_Session_Close OK"));
}

TEST_F(P2pSource, DestroyWithoutCloseEndsTheSession)
{
    DeviceEmulator& printer = device(named(kDevice));
    Zelvo_TunnelHandle handle = nullptr;
    ASSERT_EQ(Zelvo_Create(&handle, url().c_str()), 0);
    ASSERT_EQ(Zelvo_Open(handle), 0);
    Zelvo_Destroy(handle);
    // Destroy alone must say goodbye to the device and leave no connection open.
    EXPECT_TRUE(zvf_test::eventually([&] { return printer.byes() == 1 && printer.open_connections() == 0; }, 5s));
}

TEST_F(P2pSource, LoggerMayCallBackIntoTheLibrary)
{
    device(named(kDevice));
    // A text the logger was handed, and what its calls back into the
    // library gave while the text was lent to it.
    struct Call {
        std::string text;
        int streams = -1;
        int created = -1;
        bool text_kept = false;
    };
    struct Reentry {
        Zelvo_TunnelHandle self = nullptr;
        std::mutex mutex;
        std::vector<Call> calls;
        static void logger(void* context, int, const char* text)
        {
            auto* r = static_cast<Reentry*>(context);
            Call call;
            call.text = text;
            // Every export is open to the logger, the calling source's own
            // included: no lock of the library is held while it runs.
            call.streams = Zelvo_GetStreamCount(r->self);
            Zelvo_TunnelHandle other = nullptr;
            // The second source is closed and destroyed only when creation succeeded.
            call.created = Zelvo_Create(&other, "zelvo:///logo/camera_h264");
            if (call.created == 0) {
                Zelvo_Close(other);
                Zelvo_Destroy(other);
            }
            // The pool lent the text to no one else meanwhile.
            call.text_kept = call.text == text;
            Zelvo_FreeLogMsg(text);
            // Each logger call frees its text twice. The second free is refused, which the counter
            // check at the end relies on.
            Zelvo_FreeLogMsg(text); // returned twice: ignored
            std::lock_guard<std::mutex> lock(r->mutex);
            r->calls.push_back(call);
        }
    } reentry;
    // The refusal counter is read first because it is shared by the whole process.
    const int refused = ZelvoTunnel::log_buffers_refused();
    ASSERT_EQ(Zelvo_Create(&reentry.self, url().c_str()), 0);
    Zelvo_SetLogger(reentry.self, &Reentry::logger, &reentry);
    ASSERT_EQ(Zelvo_Open(reentry.self), 0);
    ASSERT_EQ(Zelvo_StartStream(reentry.self, false), 0);
    EXPECT_EQ(Zelvo_SendMessage(reentry.self, ZELVO_MSG_TUNNEL_REQUEST, "{}", 2), 0);
    Zelvo_Close(reentry.self);
    Zelvo_Destroy(reentry.self);

    // The logger ran inside open and inside close.
    const auto logged = [&](const char* part) {
        return std::any_of(reentry.calls.begin(), reentry.calls.end(),
                           [&](const Call& c) { return c.text.find(part) != std::string::npos; });
    };
    EXPECT_TRUE(logged("avClientStartEx success"));
    EXPECT_TRUE(logged("IOTC_Session_Close OK"));
    for (const Call& c : reentry.calls) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.streams, 1);
        EXPECT_EQ(c.created, 0);
        EXPECT_TRUE(c.text_kept);
    }
    // Exactly one refusal per logger call, namely each call's second free.
    EXPECT_EQ(ZelvoTunnel::log_buffers_refused(), refused + static_cast<int>(reentry.calls.size()));
}
