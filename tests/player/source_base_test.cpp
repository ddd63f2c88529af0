// The source base: URL forms and kinds, the read path (key-frame wait,
// replay of the first sample, buffer growth, would-block logging), start
// and stop messages, and the dump switch. A scripted in-memory kind stands
// for the transport.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "LogMask.h"
#include "SourceFixtures.h"
#include "TempDir.h"
#include "ZelvoTunnel.h"
#include "ZelvoTunnelTutk.h"

using zvf_test::bytes_of;
using zvf_test::LogCapture;

namespace source_base_test {

// A transport that plays a script. A sample that does not fit the buffer
// is kept and answered with 3, as the P2P platform does.
class ScriptedSource : public ZelvoTunnel {
public:
    struct Step {
        int result = 0; // 0 delivers bytes; anything else is returned as it is
        std::string bytes;
        bool key = false;
    };

    explicit ScriptedSource(const char* url_rest = "device")
    {
        set_path_query(url_rest);
        set_logger(&LogCapture::logger, &log);
    }

    int open() override { return 0; }
    int read(__Zelvo_Sample* sample) override
    {
        ++reads;
        capacities.push_back(sample->size);
        if (steps.empty())
            return 2;
        const Step step = steps.front();
        if (step.result != 0) {
            if (!repeat_last || steps.size() > 1)
                steps.pop_front();
            return step.result;
        }
        if (static_cast<int>(step.bytes.size()) > sample->size)
            return 3;
        steps.pop_front();
        std::copy(step.bytes.begin(), step.bytes.end(), const_cast<unsigned char*>(sample->buffer));
        sample->size = static_cast<int>(step.bytes.size());
        sample->flags = step.key ? 1 : 0;
        sample->decode_time = 0;
        return 0;
    }
    int write(const __Zelvo_Sample* sample) override
    {
        writes.emplace_back(sample->itrack, sample->size == 0 ? std::string(reinterpret_cast<const char*>(sample->buffer))
                                                              : bytes_of(*sample));
        return write_result;
    }

    void play(std::initializer_list<Step> list) { steps.insert(steps.end(), list); }

    std::deque<Step> steps;
    bool repeat_last = false;
    int write_result = 0;
    int reads = 0;
    std::vector<int> capacities;
    std::vector<std::pair<int, std::string>> writes;
    LogCapture log;
};

const ScriptedSource::Step kKey{0, "K0K0", true};
const ScriptedSource::Step kDelta{0, "PPP", false};

} // namespace source_base_test

using namespace source_base_test;

TEST(SourceUrl, KindsPathsAndQueryPairs)
{
    struct Case {
        const char* url;
        const char* kind; // null: no source
        const char* path;
        std::vector<std::pair<const char*, const char*>> pairs;
    };
    const std::vector<Case> cases = {
        {"zelvo:///logo/camera_h264", "logo", "logo/camera_h264", {}},
        {"zelvo:logo/camera_h264", "logo", "logo/camera_h264", {}},
        {"zelvoX///logo/x", "logo", "logo/x", {}},
        // Debug sources need "pic/list" in the working directory; without it
        // the factory gives none (their own tests run where it exists).
        {"zelvo:///debug/", "debug", nullptr, {}},
        {"zelvo:///cameras", "camera", "cameras", {}},
        {"zelvo:///rtsp___host/stream", "rtsp", "rtsp___host/stream", {}},
        {"zelvo:///rtsps___host/stream", "rtsps", "rtsps___host/stream", {}},
        {"zelvo:///local/192.168.1.20?port=6000", "local", "local/192.168.1.20", {{"port", "6000"}}},
        {"zelvo:///ABC123?authkey=1&x&passwd=2", "p2p", "ABC123", {{"authkey", "1"}, {"passwd", "2"}, {"x", nullptr}}},
        // Decoding comes before splitting: encoded separators separate.
        {"zelvo:///AB%3Fk%3Dv%26w%3D1", "p2p", "AB", {{"k", "v"}, {"w", "1"}}},
        {"zelvo:///D?a=%41&c=x+y&e=b=c&b=%4", "p2p", "D", {{"a", "A"}, {"b", "4"}, {"c", "x y"}, {"e", "b=c"}}},
        {"zelvo:///D?d=%", "p2p", "D", {{"d", ""}}},
        {"zelvo:///D?a=1&a=2", "p2p", "D", {{"a", "1"}}},
        {"zelvo:", "p2p", "", {}},
        {"zelvo:///", "p2p", "", {}},
        {"zelvo", nullptr, nullptr, {}},
        {"zelv:///logo/x", nullptr, nullptr, {}},
        {"http://printer/logo/x", nullptr, nullptr, {}},
        {"", nullptr, nullptr, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const char* kind = ZelvoTunnel::kind_name(c.url);
        const auto source = ZelvoTunnel::create(c.url);
        if (c.kind == nullptr) {
            EXPECT_EQ(kind, nullptr);
            EXPECT_EQ(source, nullptr);
            continue;
        }
        ASSERT_NE(kind, nullptr);
        EXPECT_STREQ(kind, c.kind);
        if (c.path == nullptr) {
            EXPECT_EQ(source, nullptr);
            continue;
        }
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(std::string(c.kind) == "p2p", dynamic_cast<ZelvoTunnelTutk*>(source.get()) != nullptr);
        EXPECT_STREQ(source->path(), c.path);
        for (const auto& [name, value] : c.pairs)
            EXPECT_STREQ(source->query(name, nullptr), value) << name;
    }
    EXPECT_EQ(ZelvoTunnel::kind_name(nullptr), nullptr);
    EXPECT_EQ(ZelvoTunnel::create(nullptr), nullptr);
}

TEST(SourceInterface, NullHandlesAndForeignUrls)
{
    __Zelvo_Sample sample{};
    __Zelvo_StreamInfo info{};
    EXPECT_EQ(Zelvo_Open(nullptr), -1);
    EXPECT_EQ(Zelvo_StartStream(nullptr, true), -1);
    EXPECT_EQ(Zelvo_GetStreamCount(nullptr), -1);
    EXPECT_EQ(Zelvo_GetStreamInfo(nullptr, 0, &info), -1);
    EXPECT_EQ(Zelvo_GetDuration(nullptr), -1);
    EXPECT_EQ(Zelvo_Seek(nullptr, 0), -1);
    EXPECT_EQ(Zelvo_ReadSample(nullptr, &sample), -1);
    EXPECT_EQ(Zelvo_SendMessage(nullptr, ZELVO_MSG_TUNNEL_REQUEST, "{}", 2), -1);
    EXPECT_EQ(Zelvo_RecvMessage(nullptr, &sample), -1);
    EXPECT_STREQ(Zelvo_GetLastErrorMsg(), "Unknown error!");

    // The calls that return nothing reach no source: a logger given with a
    // null handle is never called, and a live source goes on as it was.
    zvf_test::Source live("zelvo:///logo/camera_h264");
    ASSERT_EQ(live.open(), 0);
    ASSERT_EQ(live.start(false), 0);
    LogCapture stray;
    Zelvo_SetLogger(nullptr, &LogCapture::logger, &stray);
    Zelvo_Close(nullptr);
    Zelvo_Destroy(nullptr);
    Zelvo_FreeLogMsg(nullptr);
    int read = 2;
    for (int i = 0; i < 10 && read == 2; ++i)
        read = live.read(sample);
    EXPECT_EQ(read, 0);
    zvf_test::Source fresh("zelvo:///logo/camera_h264");
    EXPECT_EQ(Zelvo_Open(fresh.handle()), 0);
    EXPECT_EQ(Zelvo_StartStream(fresh.handle(), false), 0);
    live.close();
    fresh.close();
    EXPECT_TRUE(live.log().has("[ZelvoTunnel::close]")) << live.log().text();
    EXPECT_TRUE(stray.lines().empty()) << stray.text();

    Zelvo_TunnelHandle untouched = reinterpret_cast<Zelvo_TunnelHandle>(0x1234);
    for (const char* url : {static_cast<const char*>(nullptr), "", "zelvo", "rtsp://printer/live"}) {
        EXPECT_EQ(Zelvo_Create(&untouched, url), -1) << (url ? url : "null");
        EXPECT_EQ(untouched, reinterpret_cast<Zelvo_TunnelHandle>(0x1234));
    }
    EXPECT_EQ(Zelvo_Create(nullptr, "zelvo:///logo/camera_h264"), -1);

    zvf_test::Source logo("zelvo:///logo/camera_h264");
    ASSERT_EQ(logo.created(), 0);
    EXPECT_EQ(Zelvo_GetStreamCount(logo.handle()), 1);
    EXPECT_EQ(Zelvo_GetDuration(logo.handle()), -1);
    EXPECT_EQ(Zelvo_Seek(logo.handle(), 1000), -1);
    EXPECT_EQ(Zelvo_RecvMessage(logo.handle(), &sample), -1);
    // No stream started: nothing is held and nothing can be read.
    EXPECT_EQ(Zelvo_GetStreamInfo(logo.handle(), 0, &info), -1);
    EXPECT_EQ(Zelvo_ReadSample(logo.handle(), &sample), -1);
    EXPECT_EQ(Zelvo_ReadSample(logo.handle(), nullptr), -1);
    // Opened, still nothing to read before a start.
    EXPECT_EQ(logo.open(), 0);
    EXPECT_EQ(Zelvo_ReadSample(logo.handle(), &sample), -1);
}

TEST(LogPool, LendsLastReturnedFirstAndRefusesBadReturns)
{
    char* a = ZelvoTunnel::GetMsg(3, "a %d", 1);
    char* b = ZelvoTunnel::GetMsg(3, "b %s", "x");
    EXPECT_STREQ(a, "a 1");
    EXPECT_STREQ(b, "b x");
    Zelvo_FreeLogMsg(a);
    Zelvo_FreeLogMsg(b);
    char* first = ZelvoTunnel::GetMsg(3, "1");
    char* second = ZelvoTunnel::GetMsg(3, "2");
    EXPECT_EQ(first, b);
    EXPECT_EQ(second, a);

    // A text returned twice, or one the pool never lent, stays out of the
    // free list: two later lenders never share a buffer.
    const int refused = ZelvoTunnel::log_buffers_refused();
    Zelvo_FreeLogMsg(first);
    Zelvo_FreeLogMsg(first);
    char foreign[2048] = "not pooled";
    Zelvo_FreeLogMsg(foreign + 64);
    EXPECT_EQ(ZelvoTunnel::log_buffers_refused(), refused + 2);
    char* c = ZelvoTunnel::GetMsg(3, "c");
    char* d = ZelvoTunnel::GetMsg(3, "d");
    EXPECT_NE(c, d);
    EXPECT_STREQ(c, "c");

    // Longer texts are cut inside the 1024-byte area.
    const std::string long_text(5000, 'x');
    char* cut = ZelvoTunnel::GetMsg(1, "%s", long_text.c_str());
    EXPECT_EQ(std::string(cut), long_text.substr(0, 1023));
    // Masked before they are cut: a secret the cut falls into leaves nothing
    // of itself.
    const std::string secret = "pool-secret-0123456789";
    logmask::remember(secret);
    char* masked = ZelvoTunnel::GetMsg(1, "%s %s", long_text.substr(0, 1015).c_str(), secret.c_str());
    EXPECT_EQ(std::string(masked), long_text.substr(0, 1015) + " <redact");
    char* fits = ZelvoTunnel::GetMsg(1, "key %s.", secret.c_str());
    EXPECT_STREQ(fits, "key <redacted>.");
    for (char* text : {second, c, d, cut, masked, fits})
        Zelvo_FreeLogMsg(text);
}

TEST(LogPool, SourcesCredentialsStayMaskedOpenOrClosedWhileManyComeAndGo)
{
    // A closed source's key and password still open the camera.
    {
        zvf_test::Source closed("zelvo:///logo/x?authkey=K7q2W9e4&passwd=58213946");
        ASSERT_EQ(closed.created(), 0);
    }
    zvf_test::Source open("zelvo:///logo/x?authkey=Q7w2E9r4&passwd=482913");
    ASSERT_EQ(open.created(), 0);
    for (int i = 0; i < 150; ++i) {
        zvf_test::Source other("zelvo:///logo/x?authkey=Q" + std::to_string(1000000 + i) +
                               "&passwd=" + std::to_string(20000000 + i));
        ASSERT_EQ(other.created(), 0);
    }
    for (int i = 0; i < 300; ++i)
        logmask::remember("passing-value-" + std::to_string(1000 + i));
    for (const auto& [key, password] : {std::pair<const char*, const char*>{"K7q2W9e4", "58213946"},
                                        std::pair<const char*, const char*>{"Q7w2E9r4", "482913"}}) {
        char* text = ZelvoTunnel::GetMsg(1, "device refused key %s with passwd %s", key, password);
        EXPECT_STREQ(text, "device refused key <redacted> with passwd <redacted>") << key;
        Zelvo_FreeLogMsg(text);
    }
}

TEST(LogPool, TheMaskingsLineAboutForgottenCredentialsGoesToTheSourcesLogger)
{
    // The line comes once per turnover of the memory. Counted here while
    // the memory fills and turns over one credential at a time, so that
    // the two a source holds are the ones that cross the next turnover.
    static std::atomic<int> lines{0};
    const logmask::Notice library = logmask::set_forgetting_notice([](const char*) { ++lines; });
    int n = 0;
    const auto remember_one = [&n] { logmask::remember_credential("fill-" + std::to_string(1000000 + n++)); };
    for (size_t i = 0; i < logmask::kKeptCredentials; ++i)
        remember_one();
    // The second line from here comes at a turnover exactly (the first may
    // be the first forgetting of the process).
    const int counted = lines;
    while (lines < counted + 2)
        remember_one();
    for (size_t i = 0; i + 1 < logmask::kKeptCredentials; ++i)
        remember_one();
    logmask::set_forgetting_notice(library);

    // Its URL is parsed before it has a logger: the line comes at its start.
    zvf_test::Source source("zelvo:///logo/x?authkey=N0tice-K3y&passwd=N0tice-Pa55");
    ASSERT_EQ(source.created(), 0);
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(source.start(false), 0);
    const auto logged = source.log().lines();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::pair<int, std::string>& line) {
        return line.first == 2 && line.second.rfind("Log masking: more than 4096 credentials remembered, ", 0) == 0;
    })) << source.log().text();
}

TEST(LogPool, SourceWithoutLoggerDropsItsTexts)
{
    ScriptedSource source;
    source.set_logger(nullptr, nullptr);
    ASSERT_EQ(source.start_stream(false), 0);
    __Zelvo_Sample sample{};
    source.read_sample(&sample); // one text, returned at once
    const int made = ZelvoTunnel::log_buffers_made();
    for (int i = 0; i < 500; ++i)
        source.read_sample(&sample); // would-block runs are logged
    source.close();
    EXPECT_EQ(ZelvoTunnel::log_buffers_made(), made);
}

TEST(SourceRead, VideoWaitsForKeyFrameAndReplaysTheFirstSample)
{
    for (const bool ask_info : {true, false}) {
        SCOPED_TRACE(ask_info ? "with stream information" : "without stream information");
        ScriptedSource source;
        EXPECT_EQ(source.start_stream(true), 2);
        ASSERT_EQ(source.writes.size(), 1u);
        EXPECT_EQ(source.writes[0], std::make_pair(ZELVO_MSG_STREAM_CONTROL, std::string("start")));
        EXPECT_STREQ(source.query("video", nullptr), "true");
        EXPECT_EQ(source.start_stream(true), 2); // nothing yet
        source.play({kDelta, kDelta, kDelta, kKey, {0, "next", false}});
        EXPECT_EQ(source.start_stream(true), 0);
        EXPECT_EQ(source.log.count("Drop initial non-iframe"), 3u);

        __Zelvo_StreamInfo info{};
        if (ask_info) {
            ASSERT_EQ(source.get_stream_info(0, &info), 0);
        }
        __Zelvo_Sample sample{};
        for (int i = 0; i < (ask_info ? 2 : 1); ++i) {
            ASSERT_EQ(source.read_sample(&sample), 0);
            EXPECT_EQ(bytes_of(sample), "K0K0");
            EXPECT_EQ(sample.flags & 1, 1);
        }
        ASSERT_EQ(source.read_sample(&sample), 0);
        EXPECT_EQ(bytes_of(sample), "next");
        EXPECT_EQ(source.get_stream_info(0, &info), -1);

        // The close stops the stream and empties the query list.
        source.close();
        ASSERT_EQ(source.writes.size(), 2u);
        EXPECT_EQ(source.writes[1], std::make_pair(ZELVO_MSG_STREAM_CONTROL, std::string("stop")));
        EXPECT_EQ(source.path(), nullptr);
        EXPECT_EQ(source.read_sample(&sample), -1);
    }
}

TEST(SourceRead, StartResults)
{
    ScriptedSource busy;
    busy.write_result = 2; // "start" is sent again on the next call
    EXPECT_EQ(busy.start_stream(true), 2);
    EXPECT_EQ(busy.start_stream(true), 2);
    EXPECT_EQ(busy.writes.size(), 2u);
    EXPECT_EQ(busy.query("video", nullptr), nullptr);

    ScriptedSource failing;
    failing.write_result = -20015;
    EXPECT_EQ(failing.start_stream(true), -20015);
    EXPECT_TRUE(failing.log.has("ZelvoTunnel::start_stream [-20015]"));

    ScriptedSource closed;
    EXPECT_EQ(closed.start_stream(true), 2);
    closed.play({{1, "", false}});
    EXPECT_EQ(closed.start_stream(true), 1);
}

TEST(SourceRead, MessagesNeedNoKeyFrame)
{
    ScriptedSource source;
    ASSERT_EQ(source.start_stream(false), 0);
    EXPECT_TRUE(source.writes.empty());
    source.play({kDelta, {-20016, "", false}});
    __Zelvo_Sample sample{};
    ASSERT_EQ(source.read_sample(&sample), 0);
    EXPECT_EQ(bytes_of(sample), "PPP");
    EXPECT_EQ(source.read_sample(&sample), -20016);
    EXPECT_TRUE(source.log.has("[ZelvoTunnel::read_sample] error [-20016]"));
    // Without a video start the close sends nothing.
    source.close();
    EXPECT_TRUE(source.writes.empty());
    EXPECT_STREQ(source.path(), "device");
}

TEST(SourceRead, BufferDoublesForALargeSampleUpToALimit)
{
    ScriptedSource source;
    ASSERT_EQ(source.start_stream(false), 0);
    const std::string large(60000, 'L');
    source.play({{0, large, true}});
    __Zelvo_Sample sample{};
    EXPECT_EQ(source.read_sample(&sample), 2);
    EXPECT_NE(sample.size, 0); // a caller reading again at once gets it
    EXPECT_TRUE(source.log.has("[ZelvoTunnel::read_sample] buffer limit [48000]"));
    ASSERT_EQ(source.read_sample(&sample), 0);
    EXPECT_EQ(bytes_of(sample), large);
    EXPECT_EQ(source.capacities, (std::vector<int>{48000, 96000}));

    // A transport that always claims a larger sample stops the growth.
    for (const auto& [url, last] : {std::make_pair("device", 24576000), std::make_pair("device?max_frame_size=50000000", 98304000)}) {
        ScriptedSource endless(url);
        endless.repeat_last = true;
        endless.play({{3, "", false}});
        ASSERT_EQ(endless.start_stream(false), 0);
        int result = 2;
        for (int i = 0; i < 40 && result == 2; ++i)
            result = endless.read_sample(&sample);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(endless.capacities.back(), last);
        EXPECT_TRUE(endless.log.has("refused"));
    }
}

TEST(SourceRead, WouldBlockRunsAreLoggedSparsely)
{
    ScriptedSource waiting;
    ASSERT_EQ(waiting.start_stream(true), 2);
    __Zelvo_Sample sample{};
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(waiting.read_sample(&sample), 2);
    // Before the first key frame: the first 63, then 64 and 128.
    EXPECT_EQ(waiting.log.count("would block"), 65u);

    ScriptedSource streaming;
    ASSERT_EQ(streaming.start_stream(false), 0);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(streaming.read_sample(&sample), 2);
    // Then at 2, 4, 8, 16 and 32 in a run.
    EXPECT_EQ(streaming.log.count("would block"), 5u);
    EXPECT_TRUE(streaming.log.has("would block [32]"));
}

TEST(SampleDump, OnlyIntoTheDumpDirectoryAsNewFiles)
{
    zvf_test::TempDir cwd;
    zvf_test::TempDir dumps;
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
    zvf_test::write_file(dumps.path() / "old.h264", "keep");

    enum Switch { kOff, kDirectory, kMissing, kFile };
    struct Case {
        const char* query;
        Switch dump_dir;       // what ZELVO_SOURCE_DUMP_DIR names
        const char* dump_file; // created with the samples, or null
        const char* note;      // logged once, at the first start
    };
    const char* const handles_ignored = "dump_h264 and dump_info ignored";
    const std::vector<Case> cases = {
        {"dump=cap.h264", kOff, nullptr, "dump ignored"},
        {"dump=cap.h264", kMissing, nullptr, "dump ignored"},
        {"dump=cap.h264", kFile, nullptr, "dump ignored"},
        {"dump_h264=7f0000001000&dump_info=7f0000002000", kOff, nullptr, handles_ignored},
        // An address from a URL is never used as a stream.
        {"dump_h264=4141414141", kDirectory, nullptr, handles_ignored},
        {"dump_info=4141414141", kDirectory, nullptr, handles_ignored},
        {"dump=cap.h264&dump_h264=4141414141&dump_info=4242424242", kDirectory, "cap.h264", handles_ignored},
        {"dump=cap.h264", kDirectory, "cap.h264", nullptr},
        {"dump=..%2Fescape.h264", kDirectory, nullptr, "dump refused"},
        {"dump=sub/x.h264", kDirectory, nullptr, "dump refused"},
        {"dump=a..b.h264", kDirectory, nullptr, "dump refused"},
        {"dump=abc", kDirectory, nullptr, "dump refused"},
        {"dump=cap2.info", kDirectory, nullptr, "dump refused"},
        {"dump=old.h264", kDirectory, nullptr, "dump refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        const std::filesystem::path dump_dirs[] = {"", dumps.path(), dumps.path() / "none", dumps.path() / "old.h264"};
        if (c.dump_dir == kOff)
            unsetenv(ZELVO_SOURCE_DUMP_DIR_ENV);
        else
            setenv(ZELVO_SOURCE_DUMP_DIR_ENV, dump_dirs[c.dump_dir].c_str(), 1);
        const auto before = std::distance(std::filesystem::directory_iterator(dumps.path()), {});
        {
            ScriptedSource source((std::string("device?") + c.query).c_str());
            ASSERT_EQ(source.start_stream(true), 2);
            source.play({kDelta, kKey, kDelta});
            ASSERT_EQ(source.start_stream(true), 0);
            __Zelvo_Sample sample{};
            ASSERT_EQ(source.read_sample(&sample), 0);
            ASSERT_EQ(source.read_sample(&sample), 0);
            source.close();
            ASSERT_EQ(source.start_stream(true), 2);
            if (c.note) {
                EXPECT_EQ(source.log.count(c.note), 1u) << source.log.text();
            }
            EXPECT_EQ(source.log.count("dump"), c.note ? 1u : 0u) << source.log.text();
            // Ignored stream handles only warn; "dump" not taken is a failure.
            for (const auto& [level, line] : source.log.lines()) {
                if (line.find("dump") != std::string::npos) {
                    EXPECT_EQ(level, c.note == handles_ignored ? 2 : 1) << line;
                }
            }
            source.close();
        }
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
        const auto after = std::distance(std::filesystem::directory_iterator(dumps.path()), {});
        if (c.dump_file == nullptr) {
            EXPECT_EQ(after, before);
            continue;
        }
        const auto dump = dumps.path() / c.dump_file;
        const auto index = dumps.path() / "cap.info";
        // Every sample read is dumped, dropped ones included.
        EXPECT_EQ(zvf_test::read_file(dump), "PPPK0K0PPP");
        EXPECT_EQ(zvf_test::read_file(index), "P 0 3\nI 3 4\nP 7 3\n");
        struct stat st {};
        ASSERT_EQ(stat(dump.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::filesystem::remove(dump);
        std::filesystem::remove(index);
    }
    EXPECT_EQ(zvf_test::read_file(dumps.path() / "old.h264"), "keep");
    unsetenv(ZELVO_SOURCE_DUMP_DIR_ENV);
    std::filesystem::current_path(old_cwd);
}
