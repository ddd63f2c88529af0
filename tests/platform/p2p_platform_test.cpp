// Our P2P platform layer on its own: cheap initialisation, the device map,
// frames kept when the buffer is too small, IO-control calls that the
// caller ends, devices that send garbage or cut replies, a device that stops
// reading, and a full frame queue that slows the device down. Also the
// device emulator's close while a client has stopped reading.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "DeviceEmulator.h"
#include "Eventually.h"
#include "P2pChannel.h"
#include "P2pWire.h"
#include "TempDir.h"
#include "Watchdog.h"
#include "zelvo_p2p.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zvf_tools::DeviceEmulator;

namespace p2p_platform_test {

// Identity used both by the emulated devices and by the layer's calls; the key is later sent as
// exactly 8 raw bytes, which is its length here.
const char kPlatformDevice[] = "ZLVPLATFORMDEV01";
const char kPlatformKey[] = "12345678";
const char kPlatformPassword[] = "654321";

// Counts the entries of /proc/self/fd; the directory iterator holds a descriptor of its own while
// it counts, but it does so on every call, so two counts stay comparable.
size_t open_fds()
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

int connect_session(const char* device, const char* key)
{
    return zvf_test::connect_p2p_session(device, key);
}

// Every channel in these tests starts with the same password the emulator is given.
int start_channel(int session)
{
    return zvf_test::start_p2p_channel(session, kPlatformPassword);
}

// A socket listening on 127.0.0.1 at a port of its own, with the given
// receive buffer (0: the system's).
int listen_on_loopback(int& port, int receive_buffer = 0)
{
    // The receive buffer is set on the listening socket before listen so that the connection it
    // accepts starts with that buffer and so with a small window.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port asks the kernel for a free one, which getsockname then reads back into port.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(fd, 4);
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A TCP peer that answers the first bytes it is sent with the given bytes
// and hangs up.
class RawDevice {
public:
    // The thread serves a single connection and then ends; later connections are never accepted.
    explicit RawDevice(std::string answer) : m_answer(std::move(answer))
    {
        m_fd = listen_on_loopback(m_port);
        m_thread = std::thread([this] {
            const int client = accept(m_fd, nullptr, nullptr);
            if (client < 0)
                return;
            char buffer[512];
            // Waits for the client's first bytes (up to 512) before answering, so the client's own
            // send has gone out before the answer arrives and the answer is read as a reply.
            if (recv(client, buffer, sizeof(buffer), 0) > 0)
                send(client, m_answer.data(), m_answer.size(), MSG_NOSIGNAL);
            close(client);
        });
    }
    ~RawDevice()
    {
        // Shutting down the listening socket makes an accept still waiting return with an error,
        // so the join below cannot hang when no client ever connected.
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    int port() const { return m_port; }

private:
    std::string m_answer;
    int m_fd = -1;
    int m_port = 0;
    std::thread m_thread;
};

namespace wire = zelvo_p2p::wire;

// A device that speaks the layer's protocol from a script: its replies to
// the hello and the AV start and its IO-control acknowledgements may be cut
// short, and it may stop reading once the AV channel is up (with a small
// receive buffer, so that the layer's writes soon find no room).
class ScriptedDevice {
public:
    // Each size is how many bytes of that reply's payload the device sends; a size at or above the
    // whole payload sends it all.
    struct Script {
        // How many bytes of each whole reply payload go out.
        size_t hello_reply = kHelloReply;
        size_t av_start_reply = kAvStartReply;
        size_t ack = kAck;
        bool reads_after_av_start = true;
    };
    // The sizes follow the writers in serve: 4 + 1 + 4 = 9 for the hello reply, 4 + 1 + 1 = 6 for
    // the AV start reply, 4 + 4 = 8 for the acknowledgement.
    static constexpr size_t kHelloReply = 9;   // status, NAT type, version
    static constexpr size_t kAvStartReply = 6; // status, resend, two-way streaming
    static constexpr size_t kAck = 8;          // sequence, status

    explicit ScriptedDevice(Script script) : m_script(script)
    {
        // Only a device that stops reading gets the 4096-byte buffer, so the layer's writes to it
        // fill the socket buffers quickly.
        m_fd = listen_on_loopback(m_port, m_script.reads_after_av_start ? 0 : 4096);
        m_thread = std::thread([this] { serve(); });
    }
    // Order matters: m_ending and the client shutdown happen under the mutex so they cannot race
    // serve publishing or clearing m_client; the notify frees a serve thread parked after the AV
    // start; the listener shutdown frees a serve thread still in accept4; the listener is closed
    // only after the join.
    ~ScriptedDevice()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_ending = true;
            if (m_client >= 0)
                shutdown(m_client, SHUT_RDWR);
        }
        m_wake.notify_all();
        shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        close(m_fd);
    }
    std::string map_line() const { return std::string(kPlatformDevice) + " 127.0.0.1:" + std::to_string(m_port) + "\n"; }

private:
    void serve()
    {
        // Serves one client only; a failed accept, as after the destructor's shutdown, just ends
        // the thread.
        const int client = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Published under the mutex so the destructor can shut this socket down and wake a
            // recv blocked on it.
            m_client = client;
        }
        wire::Kind kind{};
        std::string payload;
        // Runs until recv_message returns anything but a whole message, such as the peer hanging
        // up or the destructor's shutdown.
        while (wire::recv_message(client, kind, payload) == wire::Received::Message) {
            // The reader is used only for IoCtrl, to take the sequence number that the
            // acknowledgement echoes.
            wire::Reader in(payload);
            if (kind == wire::Kind::Hello) {
                wire::Writer whole(wire::Kind::HelloReply);
                // The whole hello reply is status kAccepted, a NAT type byte of 0 and a version of
                // 7, of which only hello_reply bytes go out.
                reply(client, whole.i32(wire::kAccepted).u8(0).u32(7), m_script.hello_reply);
            } else if (kind == wire::Kind::AvStart) {
                wire::Writer whole(wire::Kind::AvStartReply);
                reply(client, whole.i32(wire::kAccepted).u8(1).u8(0), m_script.av_start_reply);
                // The thread then stops reading for good and waits until the destructor sets
                // m_ending; the wait releases the mutex, so the destructor can still take it.
                if (!m_script.reads_after_av_start) {
                    std::unique_lock<std::mutex> lock(m_mutex);
                    m_wake.wait(lock, [this] { return m_ending; });
                    break;
                }
            } else if (kind == wire::Kind::IoCtrl) {
                wire::Writer whole(wire::Kind::IoCtrlAck);
                // The acknowledgement echoes the first u32 of the IO-control payload as its
                // sequence, with status 0.
                reply(client, whole.u32(in.u32()).i32(0), m_script.ack);
            }
        }
        // m_client is cleared under the lock before the close, so the destructor never shuts down
        // a descriptor already closed or reused.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_client = -1;
        close(client);
    }

    // Sends the first `keep` bytes of the whole reply's payload.
    static void reply(int fd, wire::Writer& whole, size_t keep)
    {
        const std::string message = whole.finish();
        wire::Writer cut(static_cast<wire::Kind>(message[4]));
        cut.bytes(message.data() + wire::kHeaderSize, std::min(keep, message.size() - wire::kHeaderSize));
        wire::send_message(fd, cut);
    }

    const Script m_script;
    int m_fd = -1;
    int m_port = 0;
    // Guards m_ending and m_client, which the serve thread and the destructor both touch.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_ending = false;
    int m_client = -1;
    std::thread m_thread;
};

// Waits for the next frame; its size or the code that is not "no frame yet".
int next_frame(int channel, char* buffer, int capacity, unsigned& number)
{
    char frame_info[ZP2P_FRAME_INFO_SIZE];
    int size = 0, expected = 0, info_size = 0;
    const auto deadline = Clock::now() + 10s;
    for (;;) {
        const int result = avRecvFrameData2(channel, buffer, capacity, &size, &expected, frame_info, &info_size, &number);
        if (result != ZP2P_NO_FRAME_YET || Clock::now() > deadline)
            return result;
        std::this_thread::sleep_for(1ms);
    }
}

class P2pPlatform : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Only 0 is accepted by IOTC_Initialize2, and avInitialize(8) returns the 8 channels it
        // was given; the map variable points at a file in the fixture's own temporary directory,
        // which a test writes later.
        ASSERT_EQ(IOTC_Initialize2(0), 0);
        ASSERT_GT(avInitialize(8), 0);
        setenv(ZELVO_P2P_DEVICE_MAP_ENV, map_path().c_str(), 1);
    }

    std::string map_path() const { return (m_dir.path() / "devices").string(); }

    // Each call replaces the emulator and rewrites the map with a single line for it, so only the
    // newest emulator can be reached.
    DeviceEmulator& device(DeviceEmulator::Options options = {})
    {
        options.device_id = kPlatformDevice;
        options.authkey = kPlatformKey;
        options.password = kPlatformPassword;
        m_device = std::make_unique<DeviceEmulator>(options);
        zvf_tools::write_device_map(map_path(), {m_device->map_line()});
        return *m_device;
    }

    zvf_test::TempDir m_dir;
    std::unique_ptr<DeviceEmulator> m_device;
};

} // namespace p2p_platform_test

using namespace p2p_platform_test;

// A plain test rather than the fixture: it deinitialises first, takes its descriptor and thread
// counts in that state, and then requires initialisation and region setting, valid or not, to
// leave both counts unchanged.
TEST(P2pPlatformSetUp, InitialisationOpensNothing)
{
    IOTC_DeInitialize();
    EXPECT_EQ(IOTC_Get_SessionID(), ZP2P_NOT_INITIALISED);
    const size_t fds = open_fds();
    const int threads = zvf_test::count_threads();
    EXPECT_EQ(IOTC_Initialize2(1), ZP2P_INVALID_ARGUMENT);
    EXPECT_EQ(IOTC_Initialize2(0), 0);
    EXPECT_EQ(avInitialize(8), 8);
    // Region 5 is refused and 2 accepted; other values are not tried.
    EXPECT_EQ(TUTK_SDK_Set_Region(5), ZP2P_INVALID_ARGUMENT);
    EXPECT_EQ(TUTK_SDK_Set_Region(2), 0);
    EXPECT_EQ(open_fds(), fds);
    EXPECT_EQ(zvf_test::count_threads(), threads);
}

TEST_F(P2pPlatform, DevicesOutsideTheMapFailAtOnce)
{
    struct Case {
        const char* map; // null: the variable is unset
        int result;
    };
    const std::string refused = std::string(kPlatformDevice) + " 127.0.0.1:1\n";
    // Unset, empty, no line for this device, no port, a port above 65535 and a host name instead
    // of an IPv4 address all count as unknown; only a well-formed line gives a different answer.
    const std::vector<Case> cases = {
        {nullptr, ZP2P_UNKNOWN_DEVICE},
        {"", ZP2P_UNKNOWN_DEVICE},
        {"# no devices\nOTHER 127.0.0.1:9\n", ZP2P_UNKNOWN_DEVICE},
        {"ZLVPLATFORMDEV01 127.0.0.1\n", ZP2P_UNKNOWN_DEVICE},
        {"ZLVPLATFORMDEV01 127.0.0.1:70000\n", ZP2P_UNKNOWN_DEVICE},
        {"ZLVPLATFORMDEV01 printer.local:5000\n", ZP2P_UNKNOWN_DEVICE},
        // Listed, but nobody listens: offline for now.
        {refused.c_str(), ZP2P_NOT_REACHABLE_NOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.map ? c.map : "unset");
        // The unset case is undone at the end of each pass, so the cases after it read the file
        // again.
        if (c.map)
            zvf_test::write_file(map_path(), c.map);
        else
            unsetenv(ZELVO_P2P_DEVICE_MAP_ENV);
        const auto begin = Clock::now();
        EXPECT_EQ(connect_session(kPlatformDevice, kPlatformKey), c.result);
        // Each failure must come within a second, so none of these paths may wait on retries or
        // connect time-outs.
        EXPECT_LT(Clock::now() - begin, 1s);
        setenv(ZELVO_P2P_DEVICE_MAP_ENV, map_path().c_str(), 1);
    }
    EXPECT_EQ(connect_session("", kPlatformKey), ZP2P_INVALID_ARGUMENT);
    // 999 in the middle argument is refused, and so is an empty device id above.
    EXPECT_EQ(IOTC_Connect_ByUIDEx(kPlatformDevice, 999, nullptr), ZP2P_INVALID_ARGUMENT);
}

TEST_F(P2pPlatform, FrameLargerThanTheBufferWaitsForALargerOne)
{
    DeviceEmulator& printer = device();
    const int session = connect_session(kPlatformDevice, kPlatformKey);
    ASSERT_GE(session, 0);
    ZelvoP2pSessionInfo info{};
    // record_size must hold the struct's own size before IOTC_Session_Check_Ex fills it.
    info.record_size = sizeof(info);
    ASSERT_EQ(IOTC_Session_Check_Ex(session, &info), 0);
    EXPECT_STREQ(info.remote_ip, "127.0.0.1");
    EXPECT_EQ(info.remote_port, printer.port());
    const int channel = start_channel(session);
    ASSERT_GE(channel, 0);

    char buffer[2000];
    char frame_info[ZP2P_FRAME_INFO_SIZE];
    int size = 0, expected = 0, info_size = 0;
    unsigned number = 0;
    // Before any frame is sent the call returns at once with no frame.
    EXPECT_EQ(avRecvFrameData2(channel, buffer, 10, &size, &expected, frame_info, &info_size, &number),
              ZP2P_NO_FRAME_YET);
    const std::string frame(1000, 'f');
    // The flag and the 0x01020304 given here are what the checks below find at frame_info[2] and
    // in frame_info bytes 12 to 15.
    ASSERT_TRUE(printer.send_frame(frame, true, 0x01020304));
    int result = ZP2P_NO_FRAME_YET;
    // Polls for up to about 5 s with room for only 10 bytes, so the 1000-byte frame cannot be
    // delivered.
    for (int i = 0; i < 5000 && result == ZP2P_NO_FRAME_YET; ++i) {
        std::this_thread::sleep_for(1ms);
        result = avRecvFrameData2(channel, buffer, 10, &size, &expected, frame_info, &info_size, &number);
    }
    // A frame that does not fit is kept, with its size reported in expected, and the next call
    // with 2000 bytes of room returns that same frame.
    EXPECT_EQ(result, ZP2P_FRAME_TOO_LARGE);
    EXPECT_EQ(expected, 1000);
    ASSERT_EQ(avRecvFrameData2(channel, buffer, sizeof(buffer), &size, &expected, frame_info, &info_size, &number),
              1000);
    EXPECT_EQ(std::string(buffer, 1000), frame);
    EXPECT_EQ(info_size, ZP2P_FRAME_INFO_SIZE);
    EXPECT_EQ(frame_info[2], 1);
    uint32_t milliseconds = 0;
    // memcpy reads the four bytes without an unaligned access; the comparison is in host byte
    // order.
    std::memcpy(&milliseconds, frame_info + 12, 4);
    EXPECT_EQ(milliseconds, 0x01020304u);

    // After avClientStop the channel id is no longer valid, and after IOTC_Session_Close the
    // session id is not either.
    avClientStop(channel);
    EXPECT_EQ(avRecvFrameData2(channel, buffer, sizeof(buffer), &size, &expected, frame_info, &info_size, &number),
              ZP2P_INVALID_CHANNEL);
    IOTC_Session_Close(session);
    EXPECT_EQ(IOTC_Session_Check_Ex(session, &info), ZP2P_INVALID_SESSION);
}

TEST_F(P2pPlatform, PendingIoControlEndsOnExitOrClose)
{
    DeviceEmulator::Options options;
    // With acknowledgements off, avSendIOCtrl has nothing to return for until the caller ends it.
    options.acknowledge_io_controls = false;
    device(options);
    for (const bool by_exit : {true, false}) {
        SCOPED_TRACE(by_exit ? "avSendIOCtrlExit" : "IOTC_Session_Close");
        const int session = connect_session(kPlatformDevice, kPlatformKey);
        ASSERT_GE(session, 0);
        const int channel = start_channel(session);
        ASSERT_GE(channel, 0);
        // Sent from another thread, since the call blocks until it is ended.
        auto pending = std::async(std::launch::async, [channel] { return avSendIOCtrl(channel, 0x3002, "{}", 2); });
        // Still pending after 300 ms shows the call is really waiting for an acknowledgement.
        EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout);
        if (by_exit)
            EXPECT_EQ(avSendIOCtrlExit(channel), 0);
        else
            IOTC_Session_Close(session);
        ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
        // An exit gives ZP2P_IOCTRL_ABORTED, whereas a close gives ZP2P_INVALID_SESSION to the
        // waiting call.
        EXPECT_EQ(pending.get(), by_exit ? ZP2P_IOCTRL_ABORTED : ZP2P_INVALID_SESSION);
        // Cleanup runs in both cases, so after a close the session is closed a second time.
        avClientStop(channel);
        IOTC_Session_Close(session);
    }
}

TEST_F(P2pPlatform, GarbageFromADeviceFailsTheConnect)
{
    const std::string oversized = std::string("ZP2P", 4) + std::string("\x02\0\0\0", 4) + std::string("\xff\xff\xff\x7f", 4);
    // An HTTP reply and two byte sequences; each must fail the connect with ZP2P_CONNECTION_FAILED
    // within a second rather than leave it waiting.
    for (const std::string& answer : {std::string("HTTP/1.1 400 Bad Request\r\n\r\n"), oversized,
                                      std::string("ZP2P\x02\0\0\0\x04\0\0\0", 12)}) {
        // A new RawDevice each pass; its destructor joins its thread before the next map is
        // written.
        RawDevice raw(answer);
        zvf_test::write_file(map_path(), std::string(kPlatformDevice) + " 127.0.0.1:" + std::to_string(raw.port()) + "\n");
        const auto begin = Clock::now();
        EXPECT_EQ(connect_session(kPlatformDevice, kPlatformKey), ZP2P_CONNECTION_FAILED);
        EXPECT_LT(Clock::now() - begin, 1s);
    }
}

TEST_F(P2pPlatform, RepliesCutShortFailTheirCallsAsProtocolErrors)
{
    using D = ScriptedDevice;
    struct Case {
        const char* name;
        D::Script script;
    };
    // Each reply is cut either to nothing or to its first four bytes, and only one reply is cut
    // per case.
    const std::vector<Case> cases = {
        {"whole replies", {}},
        {"empty HelloReply", {0, D::kAvStartReply, D::kAck, true}},
        {"HelloReply with its status alone", {4, D::kAvStartReply, D::kAck, true}},
        {"empty AvStartReply", {D::kHelloReply, 0, D::kAck, true}},
        {"AvStartReply with its status alone", {D::kHelloReply, 4, D::kAck, true}},
        {"empty IoCtrlAck", {D::kHelloReply, D::kAvStartReply, 0, true}},
        {"IoCtrlAck with its sequence alone", {D::kHelloReply, D::kAvStartReply, 4, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, listening on its own port, which the map is then rewritten
        // to point at.
        D device(c.script);
        zvf_test::write_file(map_path(), device.map_line());
        const int session = connect_session(kPlatformDevice, kPlatformKey);
        // A cut hello reply fails the connect itself, so the case ends there.
        if (c.script.hello_reply < D::kHelloReply) {
            EXPECT_EQ(session, ZP2P_PROTOCOL_ERROR);
            continue;
        }
        ASSERT_GE(session, 0);
        const int channel = start_channel(session);
        if (c.script.av_start_reply < D::kAvStartReply) {
            EXPECT_EQ(channel, ZP2P_PROTOCOL_ERROR);
            // The session is closed here because the loop moves on without reaching the cleanup at
            // its end.
            IOTC_Session_Close(session);
            continue;
        }
        ASSERT_GE(channel, 0);
        const auto begin = Clock::now();
        // The IO-control must fail or succeed on the one acknowledgement it gets; the 5 s bound
        // catches a call that waits on for another.
        EXPECT_EQ(avSendIOCtrl(channel, 0x3002, "{}", 2), c.script.ack < D::kAck ? ZP2P_PROTOCOL_ERROR : ZP2P_OK);
        EXPECT_LT(Clock::now() - begin, 5s) << "the call waited for another acknowledgement";
        avClientStop(channel);
        IOTC_Session_Close(session);
    }
}

TEST_F(P2pPlatform, DeviceThatStopsReadingHoldsNoWriteNorCloseBeyondTheSendTimeOut)
{
    // Bounds the whole test, so a hung write or close fails the run instead of stalling it.
    zvf_test::Watchdog watchdog(120s);
    for (const bool close_while_stuck : {true, false}) {
        SCOPED_TRACE(close_while_stuck ? "closed while a write waits" : "left alone");
        ScriptedDevice::Script script;
        script.reads_after_av_start = false;
        ScriptedDevice device(script);
        zvf_test::write_file(map_path(), device.map_line());
        const int session = connect_session(kPlatformDevice, kPlatformKey);
        ASSERT_GE(session, 0);
        const int channel = start_channel(session);
        ASSERT_GE(channel, 0);

        // IO-controls of 64 KB one after the other until one finds no room;
        // each that went out is released from its wait for an acknowledgement.
        std::atomic<Clock::rep> call_began{Clock::now().time_since_epoch().count()};
        std::atomic<bool> releasing{true};
        auto writes = std::async(std::launch::async, [&] {
            const std::string body(64 * 1024, 'b');
            for (;;) {
                call_began = Clock::now().time_since_epoch().count();
                const int result = avSendIOCtrl(channel, 0x3002, body.data(), static_cast<int>(body.size()));
                // ZP2P_IOCTRL_ABORTED means the releaser ended the wait of a call that had gone
                // out, so the next call is made; any other result ends the loop.
                if (result != ZP2P_IOCTRL_ABORTED)
                    return result;
            }
        });
        // avSendIOCtrlExit every 5 ms keeps calls from waiting on acknowledgements this device
        // never sends, so a call only grows old when its write finds no room.
        std::thread releaser([&] {
            while (releasing) {
                avSendIOCtrlExit(channel);
                std::this_thread::sleep_for(5ms);
            }
        });
        // How long the writer's current call has been running.
        const auto waiting_for = [&] { return Clock::now() - Clock::time_point(Clock::duration(call_began.load())); };
        // With releases every 5 ms, a call older than a second can only be one stuck in its write.
        EXPECT_TRUE(zvf_test::eventually([&] { return waiting_for() > 1s; }, 60s)) << "no write was held";

        if (close_while_stuck) {
            const auto begin = Clock::now();
            IOTC_Session_Close(session);
            // Close must return within 6 s even while a write waits, and the waiting call then
            // ends with either code.
            EXPECT_LT(Clock::now() - begin, 6s);
            ASSERT_EQ(writes.wait_for(2s), std::future_status::ready);
            const int result = writes.get();
            EXPECT_TRUE(result == ZP2P_INVALID_SESSION || result == ZP2P_REMOTE_TIMEOUT) << result;
        } else {
            // Left alone, the stuck write ends by the send time-out, within 6 s of the call's
            // start.
            ASSERT_EQ(writes.wait_for(6s), std::future_status::ready);
            EXPECT_EQ(writes.get(), ZP2P_REMOTE_TIMEOUT);
            EXPECT_LT(waiting_for(), 6s);
            // The cut message spoiled the connection: later calls fail at once.
            const auto begin = Clock::now();
            // The channel and session are still open here, so these results come from the spoiled
            // connection and must arrive within the second measured below.
            EXPECT_EQ(avSendIOCtrl(channel, 0x3002, "{}", 2), ZP2P_REMOTE_TIMEOUT);
            char buffer[16];
            unsigned number = 0;
            EXPECT_EQ(next_frame(channel, buffer, sizeof(buffer), number), ZP2P_REMOTE_TIMEOUT);
            avClientStop(channel);
            IOTC_Session_Close(session);
            EXPECT_LT(Clock::now() - begin, 1s);
        }
        // The releaser runs for the whole pass and is stopped only here, after the channel it
        // calls is done with.
        releasing = false;
        releaser.join();
    }
}

TEST_F(P2pPlatform, FullFrameQueueSlowsTheDeviceLosesNoFrameAndStillHearsReplies)
{
    zvf_test::Watchdog watchdog(120s);
    DeviceEmulator& printer = device();
    const int session = connect_session(kPlatformDevice, kPlatformKey);
    ASSERT_GE(session, 0);
    const int channel = start_channel(session);
    ASSERT_GE(channel, 0);

    std::atomic<bool> pushing{true};
    std::atomic<long> pushed{0};
    std::thread pusher([&] {
        const std::string frame(1000, 'f');
        // send_frame returns only after the emulator has handed the frame on, so pushed stops
        // rising once TCP holds the device.
        while (pushing && printer.send_frame(frame))
            ++pushed;
    });
    // Nothing more leaves the device for a while: the layer took its fill
    // and TCP flow control holds the device.
    const auto device_held = [&] {
        // The device counts as held only when pushed stayed the same over a 300 ms sleep and also
        // matched the previous sample; before starts at -1, so the first sample can never pass.
        return zvf_test::eventually(
            [&, before = -1L]() mutable {
                const long now = pushed;
                std::this_thread::sleep_for(300ms);
                const bool still = now == before && now == pushed;
                before = now;
                return still;
            },
            30s);
    };
    ASSERT_TRUE(device_held());
    // More than 1024 frames of 1000 bytes went out before the hold, so the layer queued them
    // rather than stalling the device at once.
    EXPECT_GT(pushed.load(), 1024);

    // A request while the queue is full is acknowledged, and its reply
    // comes in line with the frames.
    const std::string request = R"({"req":"status","sequence":5})";
    // The acknowledgement must get through though the frame queue is full.
    EXPECT_EQ(avSendIOCtrl(channel, 0x3002, request.data(), static_cast<int>(request.size())), ZP2P_OK);
    const std::string reply = DeviceEmulator::reply_sample(0, 5, "status");
    char buffer[2048];
    // Frames are numbered from 1 with no gaps, which the loop checks one by one.
    unsigned expected = 1;
    unsigned replied_at = 0;
    // Reads on until 3000 frames after the reply: a reply at frame 2000 ends the loop once frame
    // 4999 has been read and expected reaches 5000.
    while (replied_at == 0 || expected < replied_at + 3000) {
        unsigned number = 0;
        const int size = next_frame(channel, buffer, sizeof(buffer), number);
        ASSERT_GE(size, 0) << "after frame " << expected - 1;
        ASSERT_EQ(number, expected) << "a frame went missing";
        if (std::string(buffer, static_cast<size_t>(size)) == reply)
            replied_at = number;
        ++expected;
    }

    // Neither the held receive thread nor the waiting device holds up close.
    ASSERT_TRUE(device_held());
    const auto begin = Clock::now();
    avClientStop(channel);
    IOTC_Session_Close(session);
    EXPECT_LT(Clock::now() - begin, 2s);
    // The pusher ends here or when send_frame returns false; the join relies on one of these.
    pushing = false;
    pusher.join();
}

TEST_F(P2pPlatform, EmulatorClosesSessionsWhileItsWritesWaitOnAClientThatStoppedReading)
{
    zvf_test::Watchdog watchdog(60s);
    DeviceEmulator& printer = device();
    // A client with a small window that starts the AV channel and then
    // reads nothing more.
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A 4096-byte window, set before connect, so the emulator's writes to this client soon find no
    // room.
    const int window = 4096;
    setsockopt(client, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(printer.port()));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    wire::Writer hello(wire::Kind::Hello);
    // The hello carries the device id as text followed by the 8 key bytes.
    hello.text(kPlatformDevice).bytes(kPlatformKey, 8);
    wire::Writer av_start(wire::Kind::AvStart);
    av_start.u8(0).text("admin").text(kPlatformPassword).u8(0).u8(0).u8(0);
    wire::Kind kind{};
    std::string payload;
    // Each step must be answered with a message whose first i32 is kAccepted.
    for (wire::Writer* message : {&hello, &av_start}) {
        ASSERT_EQ(wire::send_message(client, *message), wire::Sent::All);
        ASSERT_EQ(wire::recv_message(client, kind, payload), wire::Received::Message);
        ASSERT_EQ(wire::Reader(payload).i32(), wire::kAccepted);
    }

    // Frames until one waits on the client.
    std::atomic<long> pushed{0};
    std::thread pusher([&] {
        // 16 KB frames overrun the small window after only a few sends.
        const std::string frame(16 * 1024, 'f');
        while (printer.send_frame(frame))
            ++pushed;
    });
    // The same held check as in the queue test: pushed unchanged across two samples 300 ms apart.
    ASSERT_TRUE(zvf_test::eventually(
        [&, before = -1L]() mutable {
            const long now = pushed;
            std::this_thread::sleep_for(300ms);
            const bool held = now == before && now == pushed;
            before = now;
            return held;
        },
        30s));

    const auto begin = Clock::now();
    // close_sessions must return within 3 s though a send_frame is blocked on the client; the
    // pusher then sees send_frame return false and the join can finish.
    printer.close_sessions();
    EXPECT_LT(Clock::now() - begin, 3s);
    pusher.join();
    close(client);
}
