// The RTSP source's own rules, over a scripted module: the URL it opens and
// logs, the block queue and its bound, buffers given back, open codes,
// missing module functions, closing, and a host calling back in from the
// module's thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "PercentText.h"
#include "RtspHost.h"
#include "SourceFixtures.h"
#include "ZelvoTunnelLive555.h"

using namespace std::chrono_literals;
using zvf_test::LogCapture;

namespace rtsp_source_test {

// A module whose loop delivers what the test pushes and records every call.
class FakeModule {
public:
    FakeModule() { s_current = this; }
    ~FakeModule() { s_current = nullptr; }

    static __Live555Lib table()
    {
        __Live555Lib lib{};
        lib.Live555Tunnel_Create = &Create;
        lib.Live555Tunnel_SetLogger = &SetLogger;
        lib.Live555Tunnel_SetBlockCallback = &SetBlockCallback;
        lib.Live555Tunnel_Open = &Open;
        lib.Live555Tunnel_Loop = &Loop;
        lib.Live555Tunnel_FreeBuffer = &FreeBuffer;
        lib.Live555Tunnel_Close = &Close;
        lib.Live555Tunnel_GetLastError = &GetLastError;
        lib.Live555Tunnel_GetLastErrorMsg = &GetLastErrorMsg;
        lib.Live555Tunnel_Destroy = &Destroy;
        return lib;
    }

    // Script.
    int create_result = 0;
    bool create_gives_no_handle = false;
    int open_result = 0;

    // A sample block over bytes the module keeps; result blocks have none.
    void push(const std::string& bytes, int flags, uint64_t timestamp)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_storage.push_back(bytes);
        Live555Block block{};
        block.size = static_cast<int32_t>(bytes.size());
        block.track = 7;
        block.flags = flags;
        block.buffer = reinterpret_cast<const unsigned char*>(m_storage.back().data());
        block.timestamp = timestamp;
        m_pending.push_back(block);
        m_changed.notify_all();
    }
    void push_result(int result)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Live555Block block{};
        block.result = result;
        m_pending.push_back(block);
        m_changed.notify_all();
    }
    // The loop logs this text through the source's logger.
    void push_log(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_logs.push_back(text);
        m_changed.notify_all();
    }
    // True once the loop handed over everything pushed.
    bool delivered()
    {
        return zvf_test::eventually([this] {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_pending.empty() && m_logs.empty() && m_busy == 0;
        });
    }

    std::vector<std::string> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    bool called(const std::string& name)
    {
        const auto all = calls();
        return std::find(all.begin(), all.end(), name) != all.end();
    }
    std::vector<const void*> freed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_freed;
    }
    std::string opened_url()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_url;
    }
    const void* buffer(size_t i)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_storage.at(i).data();
    }
    size_t pushed()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_storage.size();
    }
    // The most buffers the source held at once (queued or lent), as seen
    // each time the block callback returned.
    size_t most_held()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_most_held;
    }

private:
    static FakeModule* self(Live555Tunnel* tunnel) { return reinterpret_cast<FakeModule*>(tunnel); }
    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(call);
    }

    static int Create(Live555Tunnel** tunnel)
    {
        FakeModule* fake = s_current;
        fake->record("create");
        *tunnel = fake->create_gives_no_handle ? nullptr : reinterpret_cast<Live555Tunnel*>(fake);
        return fake->create_result;
    }
    static void SetLogger(Live555Tunnel* tunnel, Live555Tunnel_Logger logger, void* context)
    {
        self(tunnel)->record("set logger");
        self(tunnel)->m_logger = logger;
        self(tunnel)->m_logger_context = context;
    }
    static void SetBlockCallback(Live555Tunnel* tunnel, Live555Tunnel_BlockCallback callback, void* context)
    {
        self(tunnel)->record("set block callback");
        self(tunnel)->m_callback = callback;
        self(tunnel)->m_callback_context = context;
    }
    static int Open(Live555Tunnel* tunnel, const char* url)
    {
        FakeModule* fake = self(tunnel);
        fake->record("open");
        std::lock_guard<std::mutex> lock(fake->m_mutex);
        fake->m_url = url;
        return fake->open_result;
    }
    static void Loop(Live555Tunnel* tunnel, const char* stop)
    {
        FakeModule* fake = self(tunnel);
        fake->record("loop");
        std::unique_lock<std::mutex> lock(fake->m_mutex);
        while (__atomic_load_n(stop, __ATOMIC_ACQUIRE) == 0) {
            if (!fake->m_pending.empty() || !fake->m_logs.empty()) {
                const bool is_log = fake->m_pending.empty();
                Live555Block block{};
                std::string text;
                if (is_log) {
                    text = fake->m_logs.front();
                    fake->m_logs.pop_front();
                } else {
                    block = fake->m_pending.front();
                    fake->m_pending.pop_front();
                }
                ++fake->m_busy;
                lock.unlock();
                if (is_log)
                    fake->m_logger(fake->m_logger_context, 2, text.c_str());
                else
                    fake->m_callback(fake->m_callback_context, &block);
                lock.lock();
                --fake->m_busy;
                if (block.buffer != nullptr) {
                    ++fake->m_handed;
                    fake->m_most_held = std::max(fake->m_most_held, fake->m_handed - fake->m_freed.size());
                }
                continue;
            }
            fake->m_changed.wait_for(lock, 1ms);
        }
        fake->m_calls.push_back("loop end");
    }
    static void FreeBuffer(Live555Tunnel* tunnel, const void* buffer)
    {
        FakeModule* fake = self(tunnel);
        std::lock_guard<std::mutex> lock(fake->m_mutex);
        fake->m_freed.push_back(buffer);
    }
    static void Close(Live555Tunnel* tunnel) { self(tunnel)->record("close"); }
    static int GetLastError(Live555Tunnel*) { return 0; }
    static const char* GetLastErrorMsg(Live555Tunnel*) { return ""; }
    static void Destroy(Live555Tunnel* tunnel) { self(tunnel)->record("destroy"); }

    static FakeModule* s_current;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
    std::deque<std::string> m_storage; // stable addresses
    std::deque<Live555Block> m_pending;
    std::deque<std::string> m_logs;
    int m_busy = 0;
    size_t m_handed = 0;
    size_t m_most_held = 0;
    std::vector<const void*> m_freed;
    std::string m_url;
    Live555Tunnel_Logger m_logger = nullptr;
    void* m_logger_context = nullptr;
    Live555Tunnel_BlockCallback m_callback = nullptr;
    void* m_callback_context = nullptr;
};
FakeModule* FakeModule::s_current = nullptr;

// A source of the RTSP kind over the fake, used through the exported
// functions like a host; closed and destroyed at the end.
class SourceOverFake {
public:
    explicit SourceOverFake(const std::string& path, const __Live555Lib& lib = FakeModule::table())
    {
        auto* source = new ZelvoTunnelLive555(lib);
        source->set_path_query(path.c_str());
        m_handle = source;
        Zelvo_SetLogger(m_handle, &LogCapture::logger, &m_log);
    }
    ~SourceOverFake()
    {
        if (m_handle != nullptr) {
            Zelvo_Close(m_handle);
            Zelvo_Destroy(m_handle);
        }
    }
    Zelvo_TunnelHandle handle() const { return m_handle; }
    LogCapture& log() { return m_log; }
    int open() { return Zelvo_Open(m_handle); }
    int read(__Zelvo_Sample& sample) { return Zelvo_ReadSample(m_handle, &sample); }
    void close() { Zelvo_Close(m_handle); }
    void destroy()
    {
        Zelvo_Destroy(m_handle);
        m_handle = nullptr;
    }
    Zelvo_TunnelHandle release()
    {
        Zelvo_TunnelHandle handle = m_handle;
        m_handle = nullptr;
        return handle;
    }

private:
    Zelvo_TunnelHandle m_handle = nullptr;
    LogCapture m_log;
};

constexpr uint64_t kFrame = 400000; // 40 ms in 100-ns units

// A sample's text up to the zero bytes that pad it to its size.
std::string name_of(const __Zelvo_Sample& sample)
{
    const std::string bytes = zvf_test::bytes_of(sample);
    return bytes.substr(0, bytes.find('\0'));
}

} // namespace rtsp_source_test

using namespace rtsp_source_test;

TEST(RtspSource, OpensTheRtspUrlAndLogsItWithoutUserInformation)
{
    struct Case {
        const char* path;
        const char* opened;
        const char* logged;
        const char* secret; // what no line may show, if any
    };
    const Case cases[] = {
        {"rtsps___printer:322/streaming/live/1?cut=off", "rtsps://printer:322/streaming/live/1",
         "rtsps://printer:322/streaming/live/1.", nullptr},
        {"rtsp___camera/stream", "rtsp://camera/stream", "rtsp://camera/stream.", nullptr},
        {"rtsp___user:s3cret@10.0.0.5:554/live?x=1", "rtsp://user:s3cret@10.0.0.5:554/live",
         "rtsp://10.0.0.5:554/live.", "s3cret"},
        // The login is found before the path is decoded, and handed on
        // encoded: what a password holds can neither end the host part nor
        // cut the path.
        {"rtsps___viewer:pa%40ss@printer/live", "rtsps://viewer:pa%40ss@printer/live", "rtsps://printer/live.",
         "pa@ss"},
        {"rtsp___user:pa%2Fss@10.0.0.5/live", "rtsp://user:pa%2Fss@10.0.0.5/live", "rtsp://10.0.0.5/live.", "pa/ss"},
        {"rtsp___user:pa%23ss@10.0.0.5/live", "rtsp://user:pa%23ss@10.0.0.5/live", "rtsp://10.0.0.5/live.", "pa#ss"},
        {"rtsp___user:pa%3Ass@10.0.0.5/live", "rtsp://user:pa%3Ass@10.0.0.5/live", "rtsp://10.0.0.5/live.", "pa:ss"},
        {"rtsp___user:p%40s%2Fs%23w%3A1@10.0.0.5/live", "rtsp://user:p%40s%2Fs%23w%3A1@10.0.0.5/live",
         "rtsp://10.0.0.5/live.", "s/s#w"},
        {"rtsp___user:pa%3Fss@10.0.0.5/live?x=1", "rtsp://user:pa%3Fss@10.0.0.5/live", "rtsp://10.0.0.5/live.",
         "pa?ss"},
        {"rtsp___us%3Aer:p%20w@10.0.0.5/live", "rtsp://us%3Aer:p%20w@10.0.0.5/live", "rtsp://10.0.0.5/live.",
         "us:er"},
        // Not encoded, read as the log's masking reads it: a password that
        // holds "/", "?" or "@" where the ":" before it opens no port.
        {"rtsp___user:pa?ss@w@10.0.0.5/live?x=1", "rtsp://user:pa%3Fss%40w@10.0.0.5/live", "rtsp://10.0.0.5/live.",
         "ss@w"},
        // Where it does, the URL connects to the host before it, and the
        // rest, which another reading would take for a password, is hidden.
        {"rtsp___admin:2023/Cam@192.168.1.10:554/stream", "rtsp://admin:2023/Cam@192.168.1.10:554/stream",
         "rtsp://admin:<redacted>@192.168.1.10:554/stream.", "2023/Cam"},
        {"rtsp___viewer:12/34/56@cam.local/live", "rtsp://viewer:12/34/56@cam.local/live",
         "rtsp://viewer:<redacted>@cam.local/live.", "12/34"},
        // An "@" after the host is none of the login's (what lies between a
        // port and it is hidden all the same).
        {"rtsp___plain:Pw-note@127.0.0.1:8554/h264?note=a@b", "rtsp://plain:Pw-note@127.0.0.1:8554/h264",
         "rtsp://127.0.0.1:8554/h264.", "Pw-note"},
        {"rtsp___user:Pw-path@cam.local:554/a/b@c", "rtsp://user:Pw-path@cam.local:554/a/b@c",
         "rtsp://cam.local:<redacted>@c.", "Pw-path"},
        // A login's "+" is itself.
        {"rtsp___viewer:a+b@10.0.0.5/live", "rtsp://viewer:a%2Bb@10.0.0.5/live", "rtsp://10.0.0.5/live.", "a+b"},
        // A user alone has an empty password; IPv6 hosts, a zone among them.
        {"rtsp___solo@10.0.0.5/live", "rtsp://solo:@10.0.0.5/live", "rtsp://10.0.0.5/live.", nullptr},
        {"rtsp___user:Pw-v6@[::1]:554/live", "rtsp://user:Pw-v6@[::1]:554/live", "rtsp://[::1]:554/live.", "Pw-v6"},
        {"rtsp___user:Pw-zone@[fe80::1%25eth0]/live", "rtsp://user:Pw-zone@[fe80::1%eth0]/live",
         "rtsp://[fe80::1%eth0]/live.", "Pw-zone"},
        // A host only percent-encoded names the same host once decoded.
        {"rtsp___user:Pw-dots@127%2E0%2E0%2E1:554/live", "rtsp://user:Pw-dots@127.0.0.1:554/live",
         "rtsp://127.0.0.1:554/live.", "Pw-dots"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FakeModule fake;
        SourceOverFake source(c.path);
        ASSERT_EQ(source.open(), 0);
        EXPECT_EQ(fake.opened_url(), c.opened);
        // The module resolves the host the standard reading of the path
        // names, decoded.
        const std::string path(c.path);
        const std::string rest = path.substr(path.find("___") + 3);
        const logmask::UrlReadings readings = logmask::read_url(rest);
        const logmask::UrlAuthority& reading = readings.connection();
        std::string host =
            zvf_test::percent_decoded(rest.substr(reading.host_begin, reading.host_end - reading.host_begin));
        if (host.front() == '[')
            host = host.substr(1, host.size() - 2);
        const auto [begin, end] = zelvo_rtsp::host_span(fake.opened_url());
        EXPECT_EQ(fake.opened_url().substr(begin, end - begin), host);
        EXPECT_TRUE(source.log().has(std::string("[ZelvoTunnelLive555::open] ") + c.logged)) << source.log().text();
        if (c.secret != nullptr) {
            EXPECT_EQ(source.log().text().find(c.secret), std::string::npos) << source.log().text();
        }
    }
}

TEST(RtspSource, AUrlThatNamesNoHostAndPortToConnectToIsNotOpened)
{
    // The module would read a port modulo 65536, and a host decoded: a
    // port, a login, a path or an IPv6 address that only decoding makes.
    for (const char* path : {"rtsp___user:Pw-big@cam.local:65536/live", "rtsp___cam.local:99999/live",
                             "rtsp___/live", "rtsp___user:Pw-bad@cam.local:pa/ss@/live",
                             "rtsp___user%3APw-enc%40cam.local/live", "rtsp___cam.local%2Fx:554/live",
                             "rtsp___user:Pw-port@127.0.0.1%3A8554/live", "rtsp___user:Pw-six@%5B%3A%3A1%5D:554/live"}) {
        SCOPED_TRACE(path);
        FakeModule fake;
        SourceOverFake source(path);
        EXPECT_EQ(source.open(), -1);
        EXPECT_FALSE(fake.called("open"));
        EXPECT_TRUE(source.log().has("[ZelvoTunnelLive555::open] the URL names no host and port to connect to"))
            << source.log().text();
        EXPECT_EQ(source.log().text().find("Pw-"), std::string::npos) << source.log().text();
    }
}

TEST(RtspSource, ALoginThatDecodesToAnotherIsNotOpened)
{
    // Read loosely, "%zz" would give a byte all the same, and "%00" cut the
    // login short: another login than the one written.
    const char* const kEscape = "holds a \"%\" without two hexadecimal digits after it";
    const char* const kNul = "holds \"%00\", a NUL";
    struct Case {
        const char* path;
        const char* told;
    };
    const Case cases[] = {
        {"rtsp___viewer:Pw-zz%zz1@10.0.0.5/live", kEscape},
        {"rtsp___viewer:Pw-g0%g0x@10.0.0.5/live", kEscape},
        {"rtsp___viewer:Pw-cut%4@10.0.0.5/live", kEscape},
        {"rtsp___viewer:Pw-end%@10.0.0.5/live", kEscape},
        {"rtsps___viewer:Pw-ab%00cd@10.0.0.5/live", kNul},
        {"rtsp___Pw-user%00x:secret@10.0.0.5/live", kNul},
        {"rtsp___Pw-user%x0:secret@10.0.0.5/live", kEscape},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        FakeModule fake;
        SourceOverFake source(c.path);
        EXPECT_EQ(source.open(), -1);
        EXPECT_FALSE(fake.called("open"));
        EXPECT_TRUE(source.log().has(std::string("[ZelvoTunnelLive555::open] the URL's login ") + c.told))
            << source.log().text();
        source.close();
        const std::string text = source.log().text();
        EXPECT_EQ(text.find("Pw-"), std::string::npos) << text;
        EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
}

TEST(RtspSource, BlocksComeOutInOrderEachBufferGivenBackAtTheNextRead)
{
    FakeModule fake;
    SourceOverFake source("rtsp___camera/live");
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(Zelvo_StartStream(source.handle(), false), 0);
    __Zelvo_Sample sample{};
    EXPECT_EQ(source.read(sample), 2) << "nothing queued yet";

    fake.push("first", 1, kFrame);
    fake.push("second", 0, 2 * kFrame);
    fake.push("third", 0, 3 * kFrame);
    fake.push_result(1);
    ASSERT_TRUE(fake.delivered());

    const char* expected[] = {"first", "second", "third"};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(source.read(sample), 0);
        EXPECT_EQ(zvf_test::bytes_of(sample), expected[i]);
        EXPECT_EQ(sample.buffer, fake.buffer(i)) << "the module's buffer, not a copy";
        EXPECT_EQ(sample.itrack, 7);
        EXPECT_EQ(sample.flags, i == 0 ? 1 : 0);
        EXPECT_EQ(sample.decode_time, (i + 1) * kFrame);
        // The buffers of earlier samples are back; the one just read is lent.
        EXPECT_EQ(fake.freed().size(), i);
    }
    EXPECT_EQ(source.read(sample), 1) << "the result block ends the stream";
    EXPECT_EQ(fake.freed(), (std::vector<const void*>{fake.buffer(0), fake.buffer(1), fake.buffer(2)}));
    EXPECT_EQ(source.read(sample), 2);
}

TEST(RtspSource, OpenResultsAndCloseAfterAFailedOpen)
{
    struct Case {
        int module;
        int source;
    };
    // Positive codes would read as end of stream, try again or buffer too small.
    for (const Case c : {Case{0, 0}, Case{-111, -111}, Case{1, -1}, Case{2, -1}, Case{3, -1}}) {
        SCOPED_TRACE(c.module);
        FakeModule fake;
        fake.open_result = c.module;
        {
            SourceOverFake source("rtsp___camera/live");
            EXPECT_EQ(source.open(), c.source);
            source.close();
            EXPECT_EQ(fake.called("loop"), c.module == 0);
            EXPECT_TRUE(fake.called("close"));
        }
        EXPECT_TRUE(fake.called("destroy"));
    }
}

TEST(RtspSource, AModuleLackingAFunctionOrAHandleIsMissing)
{
    using Slot = void (*)(__Live555Lib&);
    const std::pair<const char*, Slot> missing[] = {
        {"Create", [](__Live555Lib& l) { l.Live555Tunnel_Create = nullptr; }},
        {"SetLogger", [](__Live555Lib& l) { l.Live555Tunnel_SetLogger = nullptr; }},
        {"SetBlockCallback", [](__Live555Lib& l) { l.Live555Tunnel_SetBlockCallback = nullptr; }},
        {"Open", [](__Live555Lib& l) { l.Live555Tunnel_Open = nullptr; }},
        {"Loop", [](__Live555Lib& l) { l.Live555Tunnel_Loop = nullptr; }},
        {"FreeBuffer", [](__Live555Lib& l) { l.Live555Tunnel_FreeBuffer = nullptr; }},
        {"Close", [](__Live555Lib& l) { l.Live555Tunnel_Close = nullptr; }},
        {"Destroy", [](__Live555Lib& l) { l.Live555Tunnel_Destroy = nullptr; }},
    };
    for (const auto& [name, remove] : missing) {
        SCOPED_TRACE(name);
        FakeModule fake;
        __Live555Lib lib = FakeModule::table();
        remove(lib);
        {
            SourceOverFake source("rtsp___camera/live", lib);
            EXPECT_EQ(source.open(), -2);
        }
        EXPECT_TRUE(fake.calls().empty()) << "a module missing a function is not used at all";
    }
    for (const bool no_handle : {false, true}) {
        FakeModule fake;
        fake.create_result = no_handle ? 0 : -7;
        fake.create_gives_no_handle = true;
        SourceOverFake source("rtsp___camera/live");
        EXPECT_EQ(source.open(), -2);
        EXPECT_TRUE(source.log().has("no RTSP module")) << source.log().text();
    }
    // The two functions the source never calls may be missing.
    FakeModule fake;
    __Live555Lib lib = FakeModule::table();
    lib.Live555Tunnel_GetLastError = nullptr;
    lib.Live555Tunnel_GetLastErrorMsg = nullptr;
    SourceOverFake source("rtsp___camera/live", lib);
    EXPECT_EQ(source.open(), 0);
}

TEST(RtspSource, APausedReaderKeepsAtMostTwoSecondsOr32MegabytesFromAKeyFrame)
{
    struct Case {
        const char* name;
        int blocks;
        int key_every;
        uint64_t step;
        size_t bytes; // of each picture, 0: its name alone
        size_t least_kept;
        size_t most_kept;
    };
    const size_t cap = ZelvoTunnelLive555::kQueueMaxBlocks;
    const Case cases[] = {
        // Four seconds at 25 pictures a second, a key frame every ten: whole
        // runs go from the front.
        {"timestamps", 100, 10, kFrame, 0, 2 * 25 + 1 - 10, 2 * 25 + 1},
        // No timestamps at all (Motion JPEG, every picture a key frame).
        {"no timestamps", 300, 1, 0, 0, cap - 1, cap},
        // Key frames six seconds apart: nothing but the pictures since the
        // newest key frame is left, here three.
        {"key frames further apart than two seconds", 303, 150, kFrame, 0, 3, 3},
        // 40 MB in 1.6 s, a key frame every four pictures.
        {"more than 32 MB", 40, 4, kFrame, size_t{1} << 20, 32 - 3, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModule fake;
        SourceOverFake source("rtsp___camera/live");
        ASSERT_EQ(source.open(), 0);
        ASSERT_EQ(Zelvo_StartStream(source.handle(), false), 0);
        for (int i = 0; i < c.blocks; ++i) {
            std::string picture = "picture " + std::to_string(i);
            picture.resize(std::max(picture.size(), c.bytes), '\0');
            fake.push(picture, i % c.key_every == 0 ? 1 : 0, i * c.step);
        }
        fake.push_result(1);
        ASSERT_TRUE(fake.delivered());

        // Every dropped buffer went back to the module at once.
        const size_t dropped = fake.freed().size();
        const size_t kept = static_cast<size_t>(c.blocks) - dropped;
        EXPECT_LE(kept, c.most_kept);
        EXPECT_GE(kept, c.least_kept);
        EXPECT_LE(fake.most_held(), cap);
        EXPECT_TRUE(source.log().has("pictures dropped")) << source.log().text();

        __Zelvo_Sample sample{};
        ASSERT_EQ(source.read(sample), 0);
        EXPECT_EQ(sample.flags & 1, 1) << "the reader resumes at a key frame";
        EXPECT_EQ(name_of(sample), "picture " + std::to_string(dropped));
        size_t read = 1;
        std::string last;
        int result = 0;
        while ((result = source.read(sample)) == 0) {
            ++read;
            last = name_of(sample);
        }
        EXPECT_EQ(read, kept);
        EXPECT_EQ(last, "picture " + std::to_string(c.blocks - 1));
        EXPECT_EQ(result, 1) << "the result block stays";
        source.close();
        EXPECT_EQ(fake.freed().size(), fake.pushed()) << "every buffer is back after the close";
    }
}

TEST(RtspSource, AReaderPausedWithinALongRunResumesOnAKeyFrame)
{
    // Key frames six seconds apart; the reader takes ten pictures, pauses
    // for four and a half seconds of stream, and reads on.
    FakeModule fake;
    SourceOverFake source("rtsp___camera/live");
    ASSERT_EQ(source.open(), 0);
    ASSERT_EQ(Zelvo_StartStream(source.handle(), false), 0);
    int pushed = 0;
    const auto push_until = [&](int end) {
        for (; pushed < end; ++pushed)
            fake.push("picture " + std::to_string(pushed), pushed % 150 == 0 ? 1 : 0, pushed * kFrame);
        return fake.delivered();
    };
    ASSERT_TRUE(push_until(20));
    __Zelvo_Sample sample{};
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(source.read(sample), 0);

    ASSERT_TRUE(push_until(20 + 112));
    EXPECT_LE(fake.most_held(), ZelvoTunnelLive555::kQueueMaxBlocks + 1);
    EXPECT_EQ(source.read(sample), 2) << "no picture that cannot be decoded: " << zvf_test::bytes_of(sample);

    ASSERT_TRUE(push_until(160));
    ASSERT_EQ(source.read(sample), 0);
    EXPECT_EQ(zvf_test::bytes_of(sample), "picture 150");
    EXPECT_EQ(sample.flags & 1, 1);
    int more = 0;
    while (source.read(sample) == 0)
        ++more;
    EXPECT_EQ(more, 9);
    source.close();
    EXPECT_EQ(fake.freed().size(), fake.pushed());
}

TEST(RtspSource, CloseEndsTheLoopAndGivesEveryBufferBack)
{
    for (const bool destroy_only : {false, true}) {
        SCOPED_TRACE(destroy_only ? "destroyed without a close" : "closed");
        FakeModule fake;
        SourceOverFake source("rtsp___camera/live");
        ASSERT_EQ(source.open(), 0);
        ASSERT_EQ(Zelvo_StartStream(source.handle(), false), 0);
        fake.push("lent", 1, 0);
        fake.push("queued", 0, kFrame);
        ASSERT_TRUE(fake.delivered());
        __Zelvo_Sample sample{};
        ASSERT_EQ(source.read(sample), 0);
        if (destroy_only)
            source.destroy();
        else
            source.close();
        // The module's close may come while its loop runs: the stop flag
        // ends the loop, and the thread is joined before the call returns.
        const auto calls = fake.calls();
        const auto at = [&](const char* name) { return std::find(calls.begin(), calls.end(), name) - calls.begin(); };
        ASSERT_TRUE(fake.called("loop end"));
        EXPECT_LT(at("close"), at("loop end"));
        EXPECT_EQ(fake.freed().size(), 2u);
        EXPECT_EQ(fake.called("destroy"), destroy_only);
        if (!destroy_only) {
            EXPECT_EQ(source.read(sample), -1) << "a closed source is read no more";
        }
    }
}

TEST(RtspSource, AHostMayCallBackInFromTheModulesThread)
{
    // The host's logger runs on the module's thread (its texts and the
    // queue's drop notes). Reading from there must find no lock of ours held.
    {
        struct Host {
            Zelvo_TunnelHandle handle = nullptr;
            std::atomic<int> reads{0};
        } host;
        FakeModule fake;
        SourceOverFake source("rtsp___camera/live");
        host.handle = source.handle();
        Zelvo_SetLogger(
            source.handle(),
            [](void* context, int, const char* text) {
                auto* h = static_cast<Host*>(context);
                const bool drop_note = std::strstr(text, "pictures dropped") != nullptr;
                Zelvo_FreeLogMsg(text);
                __Zelvo_Sample sample{};
                if (drop_note && Zelvo_ReadSample(h->handle, &sample) == 0)
                    ++h->reads;
                Zelvo_GetStreamCount(h->handle);
            },
            &host);
        ASSERT_EQ(source.open(), 0);
        ASSERT_EQ(Zelvo_StartStream(source.handle(), false), 0);
        for (int i = 0; i < 200; ++i)
            fake.push("picture", 1, 0);
        ASSERT_TRUE(fake.delivered());
        EXPECT_GT(host.reads.load(), 0);
    }
    // A host that closes and destroys the source from inside its logger on
    // the module's thread: the thread ends the session once the loop returns.
    {
        FakeModule fake;
        SourceOverFake source("rtsp___camera/live");
        Zelvo_TunnelHandle handle = source.handle();
        Zelvo_SetLogger(
            handle,
            [](void* context, int, const char* text) {
                const bool last_words = std::strstr(text, "goodbye") != nullptr;
                Zelvo_FreeLogMsg(text);
                if (last_words) {
                    auto handle = static_cast<Zelvo_TunnelHandle>(context);
                    Zelvo_Close(handle);
                    Zelvo_Destroy(handle);
                }
            },
            handle);
        ASSERT_EQ(source.open(), 0);
        ASSERT_EQ(Zelvo_StartStream(source.handle(), false), 0);
        fake.push("queued", 1, 0);
        ASSERT_TRUE(fake.delivered());
        source.release();
        fake.push_log("goodbye");
        ASSERT_TRUE(zvf_test::eventually([&] { return fake.called("destroy"); }));
        const auto calls = fake.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "destroy"), 1);
        EXPECT_LT(std::find(calls.begin(), calls.end(), "loop end"), std::find(calls.begin(), calls.end(), "destroy"));
        EXPECT_EQ(fake.freed().size(), 1u);
    }
}
