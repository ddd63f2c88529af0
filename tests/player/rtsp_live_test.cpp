// RTSP cameras as a host meets them: libZelvoSource.so with our RTSP module
// beside it, against GStreamer's RTSP server on 127.0.0.1.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "RtspServer.h"
#include "SourceFixtures.h"
#include "TempDir.h"
#include "zelvo_rtsp_module.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvf_test::RtspServer;
using zvf_test::Source;

namespace rtsp_live_test {

const std::string kSpsStart("\0\0\0\1\x67", 5);

// Zelvo_StartStream with video, again while it asks to; its last result.
int start_video(Source& source, std::chrono::milliseconds timeout = 20s)
{
    const auto deadline = Clock::now() + timeout;
    int result = 2;
    while ((result = source.start(true)) == 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    return result;
}

// The next sample, polling while none is waiting; the read's result.
int read_next(Source& source, __Zelvo_Sample& sample, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = Clock::now() + timeout;
    int result = 2;
    while ((result = source.read(sample)) == 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return result;
}

class RtspLive : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_dir = std::make_unique<zvf_test::TempDir>();
        s_server = std::make_unique<RtspServer>(s_dir->path(), RtspServer::Options{});
    }
    static void TearDownTestSuite()
    {
        s_server.reset();
        s_dir.reset();
    }
    static std::unique_ptr<zvf_test::TempDir> s_dir;
    static std::unique_ptr<RtspServer> s_server;
};
std::unique_ptr<zvf_test::TempDir> RtspLive::s_dir;
std::unique_ptr<RtspServer> RtspLive::s_server;

} // namespace rtsp_live_test

using namespace rtsp_live_test;

TEST_F(RtspLive, SamplesAndStreamInformationMatchTheCamera)
{
    struct Case {
        const char* mount;
        int sub_type;
        int frame_rate; // Motion JPEG tells none: the default 1
        int format_type;
    };
    for (const Case& c : {Case{"h264", 0, 25, 1}, Case{"h264-sprop", 0, 25, 1}, Case{"mjpeg", 1, 1, 2}}) {
        SCOPED_TRACE(c.mount);
        Source source(s_server->source_url(c.mount));
        ASSERT_EQ(source.created(), 0);
        ASSERT_EQ(source.open(), 0) << source.log().text();
        ASSERT_EQ(start_video(source), 0) << source.log().text();

        __Zelvo_StreamInfo info{};
        ASSERT_EQ(Zelvo_GetStreamInfo(source.handle(), 0, &info), 0);
        EXPECT_EQ(info.type, 0);
        EXPECT_EQ(info.sub_type, c.sub_type);
        EXPECT_EQ(info.width, 320);
        EXPECT_EQ(info.height, 240);
        EXPECT_EQ(info.frame_rate, c.frame_rate);
        EXPECT_EQ(info.format_type, c.format_type);

        __Zelvo_Sample first{};
        ASSERT_EQ(source.read(first), 0);
        EXPECT_EQ(first.flags & 1, 1);
        const std::string bytes = zvf_test::bytes_of(first);
        if (c.sub_type == 0) {
            EXPECT_EQ(bytes.substr(0, 5), kSpsStart) << "the first sample starts with the SPS";
            ASSERT_GT(info.format_size, 0);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.format_buffer), 5), kSpsStart);
        } else {
            EXPECT_EQ(bytes.substr(0, 2), "\xff\xd8");
            EXPECT_EQ(info.format_buffer, nullptr);
        }
        // Pictures keep coming, 40 ms apart.
        uint64_t previous = first.decode_time;
        ASSERT_EQ(read_next(source, first), 0) << "the held first sample, again";
        for (int i = 0; i < 10; ++i) {
            __Zelvo_Sample sample{};
            ASSERT_EQ(read_next(source, sample), 0) << source.log().text();
            EXPECT_GT(sample.size, 0);
            EXPECT_EQ((sample.decode_time - previous) % 400000, 0u);
            EXPECT_GT(sample.decode_time, previous);
            previous = sample.decode_time;
        }
    }
}

TEST(RtspLiveTls, RtspsWithASelfSignedCertificate)
{
    zvf_test::TempDir dir;
    RtspServer::Options options;
    options.tls = true;
    RtspServer server(dir.path(), options);
    Source source(server.source_url("h264"));
    ASSERT_EQ(source.open(), 0) << source.log().text();
    EXPECT_TRUE(source.log().has("[ZelvoTunnelLive555::open] rtsps://127.0.0.1:" + std::to_string(server.port()) +
                                 "/h264."))
        << source.log().text();
    ASSERT_EQ(start_video(source), 0) << source.log().text();
    __Zelvo_StreamInfo info{};
    ASSERT_EQ(Zelvo_GetStreamInfo(source.handle(), 0, &info), 0);
    EXPECT_EQ(info.sub_type, 0);
    EXPECT_EQ(info.width, 320);
    EXPECT_EQ(info.height, 240);
}

TEST(RtspLiveLogin, CamerasWhosePasswordsHoldUrlCharactersAreReached)
{
    zvf_test::TempDir dir;
    RtspServer::Options options;
    // "localhost" is a user whose name the resolver knows without asking
    // the network.
    options.logins = {{"viewer", "12/34"}, {"keeper", "pa/ss"}, {"guard", "pa?ss"}, {"localhost", "12/34"},
                      {"solo", ""}};
    RtspServer server(dir.path(), options);
    struct Case {
        std::string login; // as the stream URL carries it
        std::string password;
        bool let_in;
    };
    const Case cases[] = {
        {"viewer:12%2F34@", "12/34", true},
        {"keeper:pa%2Fss@", "pa/ss", true},
        {"guard:pa%3Fss@", "pa?ss", true},
        // Not encoded, as the host may write them.
        {"keeper:pa/ss@", "pa/ss", true},
        {"guard:pa?ss@", "pa?ss", true},
        // Digits and a "/" read as a port: the URL names the host
        // "localhost", port 12, where no camera is.
        {"localhost:12/34@", "12/34", false},
        // A user alone, for a camera whose password is empty.
        {"solo@", "", true},
        // The camera does check.
        {"viewer:12%2F35@", "12/35", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.login);
        Source source(server.source_url("h264", c.login));
        ASSERT_EQ(source.created(), 0);
        if (c.let_in) {
            ASSERT_EQ(source.open(), 0) << source.log().text();
            EXPECT_TRUE(source.log().has("[ZelvoTunnelLive555::open] rtsp://127.0.0.1:" +
                                         std::to_string(server.port()) + "/h264."))
                << source.log().text();
        } else {
            EXPECT_NE(source.open(), 0) << source.log().text();
        }
        if (!c.password.empty())
            EXPECT_EQ(source.log().text().find(c.password), std::string::npos) << source.log().text();
    }
}

TEST_F(RtspLive, CloseReturnsPromptlyWhileFramesFlowOrTheCameraIsFrozen)
{
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen camera" : "frames flowing");
        Source source(s_server->source_url("h264"));
        ASSERT_EQ(source.open(), 0) << source.log().text();
        ASSERT_EQ(start_video(source), 0);
        if (frozen)
            s_server->pause();
        const auto closing = Clock::now();
        source.close();
        const auto took = Clock::now() - closing;
        s_server->resume();
        // The camera's silence must not hold the close for the module's
        // socket time-out (5 s); the benchmark measures the real figure.
        EXPECT_LT(took, 2s);
        EXPECT_TRUE(source.log().has("main loop exit")) << source.log().text();
    }
}

TEST(RtspLiveEnd, TheCameraGoingAwayEndsTheStream)
{
    zvf_test::TempDir dir;
    RtspServer server(dir.path(), RtspServer::Options{});
    Source source(server.source_url("mjpeg"));
    ASSERT_EQ(source.open(), 0) << source.log().text();
    ASSERT_EQ(start_video(source), 0);
    server.kill();
    __Zelvo_Sample sample{};
    int result = 0;
    const auto deadline = Clock::now() + 15s;
    while ((result = source.read(sample)) == 0 || (result == 2 && Clock::now() < deadline))
        std::this_thread::sleep_for(2ms);
    EXPECT_EQ(result, 1) << source.log().text();
}

TEST(RtspLiveModule, TheTableOfTheModuleBesideTheLibrary)
{
    const __Live555Lib* lib = Live555Lib_get();
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(lib, Live555Lib_get());
    const void* const slots[] = {
        reinterpret_cast<const void*>(lib->Live555Tunnel_Create), reinterpret_cast<const void*>(lib->Live555Tunnel_SetLogger),
        reinterpret_cast<const void*>(lib->Live555Tunnel_SetBlockCallback), reinterpret_cast<const void*>(lib->Live555Tunnel_Open),
        reinterpret_cast<const void*>(lib->Live555Tunnel_Loop), reinterpret_cast<const void*>(lib->Live555Tunnel_FreeBuffer),
        reinterpret_cast<const void*>(lib->Live555Tunnel_Close), reinterpret_cast<const void*>(lib->Live555Tunnel_GetLastError),
        reinterpret_cast<const void*>(lib->Live555Tunnel_GetLastErrorMsg), reinterpret_cast<const void*>(lib->Live555Tunnel_Destroy),
    };
    for (const void* slot : slots)
        EXPECT_NE(slot, nullptr);
    Live555Tunnel* tunnel = nullptr;
    ASSERT_EQ(lib->Live555Tunnel_Create(&tunnel), 0);
    lib->Live555Tunnel_Destroy(tunnel);
}

TEST(RtspLiveModule, WithoutAModuleBesideTheLibraryOpenGivesMinusTwo)
{
    // The library alone in a directory of its own, loaded in a child so that
    // this process's module table stays as it is.
    zvf_test::TempDir dir;
    const std::filesystem::path built(ZVF_SOURCE_LIBRARY);
    for (const char* name : {"libZelvoSource.so", "libzelvo_p2p.so"})
        std::filesystem::copy_file(built.parent_path() / name, dir.path() / name);
    const std::string copy = (dir.path() / "libZelvoSource.so").string();
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            _exit(10);
        auto create = reinterpret_cast<decltype(&Zelvo_Create)>(dlsym(library, "Zelvo_Create"));
        auto open = reinterpret_cast<decltype(&Zelvo_Open)>(dlsym(library, "Zelvo_Open"));
        auto destroy = reinterpret_cast<decltype(&Zelvo_Destroy)>(dlsym(library, "Zelvo_Destroy"));
        auto get = reinterpret_cast<decltype(&Live555Lib_get)>(dlsym(library, "Live555Lib_get"));
        Zelvo_TunnelHandle handle = nullptr;
        if (create(&handle, "zelvo:///rtsp___127.0.0.1:8554/live") != 0 || handle == nullptr)
            _exit(11);
        if (open(handle) != -2)
            _exit(12);
        destroy(handle);
        Live555Tunnel* tunnel = nullptr;
        const __Live555Lib* lib = get();
        if (lib->Live555Tunnel_Create(&tunnel) != -2 || tunnel != nullptr || lib->Live555Tunnel_Open != nullptr)
            _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no load, 11: create, 12: open, 13: table";
}
