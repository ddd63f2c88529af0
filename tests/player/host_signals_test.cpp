// The signals a host handles reach only its own threads while the stream
// source's threads run: the RTSP module's loop, against GStreamer's RTSP
// server; the P2P layer's receive thread and the close watchdog, against the
// device emulator; the switchable camera's directory watch. The built
// library, as a host loads it.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceEmulator.h"
#include "RtspServer.h"
#include "SignalStorm.h"
#include "SourceFixtures.h"
#include "TempDir.h"
#include "UrlFile.h"
#include "zelvo_p2p.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvf_test::Source;

namespace host_signals_test {

namespace storm = zvf_test::signal_storm;

constexpr char kDevice[] = "ZLVSIGTESTDEV0006";
constexpr char kKey[] = "73910284";
constexpr char kPassword[] = "264801";

std::string device_url()
{
    return std::string("zelvo:///") + kDevice + "?authkey=" + kKey + "&passwd=" + kPassword;
}

// Zelvo_StartStream again while it asks to; its last result.
int start_video(Source& source)
{
    const auto deadline = Clock::now() + 20s;
    int result = 2;
    while ((result = source.start(true)) == 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return result;
}

// A host thread that plays one source until told to stop. It opens the
// source with the six signals open, as a host thread may have them, so that
// a thread the source starts from it would take them unless it blocks them.
class HostReader {
public:
    HostReader(std::string url, std::function<void()> before = {})
        : m_thread([this, url = std::move(url), before = std::move(before)] { run(url, before); })
    {
    }
    ~HostReader()
    {
        m_stop = true;
        m_thread.join();
    }

    bool wait_playing() const
    {
        const auto deadline = Clock::now() + 30s;
        while (!m_playing && !m_failed && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return m_playing;
    }
    const std::string& failure() const { return m_failure; }

private:
    void run(const std::string& url, const std::function<void()>& before)
    {
        const sigset_t six = storm::six();
        pthread_sigmask(SIG_UNBLOCK, &six, nullptr);
        storm::host_thread();
        if (before)
            before();
        Source source(url);
        if (source.created() != 0 || source.open() != 0 || start_video(source) != 0) {
            m_failure = url + " does not play:\n" + source.log().text();
            m_failed = true;
            return;
        }
        m_playing = true;
        while (!m_stop) {
            __Zelvo_Sample sample{};
            if (source.read(sample) == 2)
                std::this_thread::sleep_for(1ms);
        }
    }

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_playing{false};
    std::atomic<bool> m_failed{false};
    std::string m_failure;
    std::thread m_thread;
};

TEST(HostSignals, AreHandledOnTheHostsThreadsWhileEverySourcePlays)
{
    // The test's own peers are not the host: their threads, which inherit
    // this thread's mask, do not take the signals.
    const sigset_t six = storm::six();
    sigset_t old;
    pthread_sigmask(SIG_BLOCK, &six, &old);

    zvf_test::TempDir dir;
    zvf_test::RtspServer camera(dir.path(), zvf_test::RtspServer::Options{});
    zvf_tools::DeviceEmulator::Options options;
    options.device_id = kDevice;
    options.authkey = kKey;
    options.password = kPassword;
    options.video = {{std::string("\0\0\0\1", 4) + std::string(2000, 'k'), true, 40}};
    zvf_tools::DeviceEmulator printer(options);
    zvf_tools::write_device_map((dir.path() / "devices").string(), {printer.map_line()});
    ::setenv(ZELVO_P2P_DEVICE_MAP_ENV, (dir.path() / "devices").c_str(), 1);
    const std::string url_file = (dir.path() / "url").string();
    ASSERT_TRUE(zvf_tools::write_url_file(url_file, "zelvo:///logo/camera_h264"));

    storm::install();
    {
        // Named by host name, so that the module's resolver runs too.
        HostReader rtsp("zelvo:///rtsp___localhost:" + std::to_string(camera.port()) + "/h264");
        // A P2P source closed first starts the close watchdog.
        HostReader p2p(device_url(), [] {
            Source first(device_url());
            if (first.open() == 0)
                start_video(first);
        });
        HostReader switchable("zelvo:///camera/" + url_file);
        for (const HostReader* reader : {&rtsp, &p2p, &switchable})
            ASSERT_TRUE(reader->wait_playing()) << reader->failure();

        EXPECT_EQ(storm::storm(1000), "");
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

} // namespace host_signals_test
