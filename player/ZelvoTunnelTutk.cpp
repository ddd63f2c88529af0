/*
 * Connects to a printer over the P2P platform by its device id and carries its video and control
 * messages. open takes a session id, connects with retries, then starts an AV client on channel 0
 * with the account password. close runs the base's close, then stops the AV channel, then closes
 * the session, in that order. read turns channel frames into samples and maps the platform's
 * receive errors onto the base's return codes, while write sends IO-control messages. m_session_id
 * and m_av_index are -1 whenever nothing is open, which close and the destructor rely on.
 */
#include "ZelvoTunnelTutk.h"

#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "StreamControl.h"
#include "TimeExit.h"
#include "zelvo_p2p.h"

namespace zelvo_tutk {

// The device's key and the AV account's password when the URL gives none.
// Build settings (ZVF_P2P_AUTHKEY, ZVF_P2P_PASSWORD); never logged.
constexpr const char kDefaultAuthKey[] = ZVF_P2P_AUTHKEY;
constexpr const char kDefaultPassword[] = ZVF_P2P_PASSWORD;

// Only a not-reachable-now result is retried, so open tries at most ten sessions, each waited on
// for up to kConnectTimeoutS seconds.
constexpr int kConnectAttempts = 10;
constexpr uint32_t kConnectTimeoutS = 20;
constexpr uint32_t kAvStartTimeoutS = 30;
constexpr int kMaxChannels = 8;
// IO-control types that write sends for stream start and stop, each with an eight-byte zero body.
constexpr unsigned kStartVideo = 0x1FF;
constexpr unsigned kStopVideo = 0x2FF;

// Maps a URL's region value to the number handed to the platform's region setter; a value matching
// no name makes no call.
struct Region {
    const char* name;
    int number;
};
constexpr Region REGION_STRING_ALL{"all", 0};
constexpr Region REGION_STRING_CN{"cn", 1};
constexpr Region REGION_STRING_EU{"eu", 2};
constexpr Region REGION_STRING_US{"us", 3};
constexpr Region REGION_STRING_ASIA{"asia", 4};
constexpr Region kRegions[] = {REGION_STRING_ALL, REGION_STRING_CN, REGION_STRING_EU, REGION_STRING_US,
                               REGION_STRING_ASIA};

// A device id is the printer's P2P ticket: logs show only its start.
std::string masked(const char* device)
{
    const size_t length = std::strlen(device);
    // At most four characters are shown, and never more than half the id: a 20-character id shows
    // 4, a 6-character id shows 3, a 1-character id shows none.
    const size_t shown = length / 2 < 4 ? length / 2 : 4;
    return std::string(device, shown) + "***";
}

// Any mode other than P2P or relay is reported as LAN.
const char* mode_name(int mode)
{
    switch (mode) {
    case ZP2P_MODE_P2P:
        return "P2P";
    case ZP2P_MODE_RELAY:
        return "RLY";
    default:
        return "LAN";
    }
}

} // namespace zelvo_tutk

using namespace zelvo_tutk;

std::unique_ptr<ZelvoTunnel> ZelvoTunnelTutk::make()
{
    return std::unique_ptr<ZelvoTunnel>(new ZelvoTunnelTutk);
}

ZelvoTunnelTutk::~ZelvoTunnelTutk()
{
    // Destroyed without a close: the platform's channel and session would
    // otherwise outlive their source.
    if (m_av_index >= 0)
        avClientStop(m_av_index);
    if (m_session_id >= 0)
        IOTC_Session_Close(m_session_id);
}

// Reached through ZelvoTunnel::init; a non-zero IOTC_Initialize2 result is returned before the AV
// layer is set up.
int ZelvoTunnelTutk::init()
{
    static_debug_log(3, GetMsg(3, "IOTCAPI version[%s] AVAPI version[%s]", IOTC_Get_Version_String(),
                               avGetAVApiVersionString()));
    // The C library's random generator is the host's: it is left unseeded.
    const int result = IOTC_Initialize2(0);
    if (result != 0) {
        static_debug_log(1, GetMsg(1, "[%s:%d] IOTC_Initialize2 failed ret[%d]", "init", __LINE__, result));
        return result;
    }
    avInitialize(kMaxChannels);
    return 0;
}

void ZelvoTunnelTutk::deinit()
{
    avDeInitialize();
    IOTC_DeInitialize();
}

int ZelvoTunnelTutk::open()
{
    const char* device = path();
    if (device == nullptr || *device == '\0') {
        // A closed video source has no URL left to open again.
        log(1, "[ZelvoTunnelTutk::open] no device id");
        return -1;
    }
    // A second open would overwrite the live session's id, so it is refused while one is held.
    if (m_session_id >= 0) {
        log(1, "[ZelvoTunnelTutk::open] already open");
        return -1;
    }
    const char* authkey = query("authkey", kDefaultAuthKey);
    const char* password = query("passwd", kDefaultPassword);
    // The region is set before any session is taken, and a failing setter ends open with its code.
    if (const char* region = query("region", nullptr)) {
        for (const Region& r : kRegions) {
            if (std::strcmp(region, r.name) != 0)
                continue;
            const int result = TUTK_SDK_Set_Region(r.number);
            if (result < 0) {
                log(1, "[ZelvoTunnelTutk::open] TUTK_SDK_Set_Region failed [%d]", result);
                return result;
            }
        }
    }

    const std::string shown = masked(device);
    // Each attempt takes a fresh session id and gives it back on failure; after the tenth failure,
    // or after any other error, that result is returned.
    for (int attempt = 1;; ++attempt) {
        const int session_id = IOTC_Get_SessionID();
        if (session_id < 0) {
            log(1, "[ZelvoTunnelTutk::open] IOTC_Get_Session error code [%d]", session_id);
            return session_id;
        }
        log(3, "[ZelvoTunnelTutk::open] IOTC_Connect_ByUIDEx(%s).......", shown.c_str());
        ZelvoP2pConnectParams params{};
        params.record_size = sizeof(params);
        params.auth_type = 0;
        std::strncpy(params.auth_key, authkey, sizeof(params.auth_key)); // zero-padded, first eight used
        params.timeout_s = kConnectTimeoutS;
        const int result = IOTC_Connect_ByUIDEx(device, session_id, &params);
        if (result >= 0) {
            // The connect result, not the id taken for the attempt, becomes the session id from
            // here on.
            m_session_id = result;
            break;
        }
        log(1, "[ZelvoTunnelTutk::open] IOTC_Connect_ByUIDEx failed SID [%d]", result);
        // The id was taken for this attempt alone.
        IOTC_Session_Close(session_id);
        if (result != ZP2P_NOT_REACHABLE_NOW || attempt >= kConnectAttempts)
            return result;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    log(3, "[ZelvoTunnelTutk::open] IOTC_Connect_ByUIDEx OK SID [%d]", m_session_id);
    log_session_info(shown.c_str());

    ZelvoAvClientStartIn in{};
    in.record_size = sizeof(in);
    in.session_id = m_session_id;
    in.channel = 0;
    in.timeout_s = kAvStartTimeoutS;
    in.account = "admin";
    in.password = password;
    in.resend = 1;
    in.security_mode = 2;
    in.auth_type = 0;
    ZelvoAvClientStartOut out{};
    out.record_size = sizeof(out);
    m_av_index = avClientStartEx(&in, &out);
    if (m_av_index < 0) {
        const int result = m_av_index;
        log(1, "[ZelvoTunnelTutk::open] avClientStartEx failed avIndex[%d]", result);
        // m_av_index is negative here, so close only closes the session and resets m_session_id,
        // letting a later open start again.
        close();
        return result;
    }
    log(3, "[ZelvoTunnelTutk::open] avClientStartEx success avIndex[%d] resend[%d] two_way_streaming[%d]",
        m_av_index, out.resend, out.two_way_streaming);
    return 0;
}

// Queries the session twice with fresh records: the first line is logged only when the remote
// address begins with a digit, the other two whenever the second query succeeds.
void ZelvoTunnelTutk::log_session_info(const char* device)
{
    ZelvoP2pSessionInfo info{};
    info.record_size = sizeof(info);
    if (IOTC_Session_Check_Ex(m_session_id, &info) == 0 && std::isdigit(static_cast<unsigned char>(info.remote_ip[0])))
        log(3, "[ZelvoTunnelTutk::open] Device[%s] is from [%s:%d] Mode[%s] NatType[%d] IOTCVersion[%X]", device,
            info.remote_ip, info.remote_port, mode_name(info.mode), info.nat_type, info.device_version);
    info = ZelvoP2pSessionInfo{};
    info.record_size = sizeof(info);
    if (IOTC_Session_Check_Ex(m_session_id, &info) != 0)
        return;
    log(3, "[ZelvoTunnelTutk::open] Device is from %s:%d[%s] Mode=%s", info.remote_ip, info.remote_port, device,
        mode_name(info.mode));
    log(3, "[ZelvoTunnelTutk::open] Device info VER[%X] NAT[%d]", info.device_version, info.nat_type);
}

// The sample's size is the buffer's capacity on entry and the frame length on return. Results are
// 0 for a sample, 2 when no frame has arrived yet, 3 when it does not fit, 1 when the device
// closed the session, else the platform's negative code.
int ZelvoTunnelTutk::read(__Zelvo_Sample* sample)
{
    int frame_size = 0;
    int expected_size = 0;
    int info_size = 0;
    unsigned int frame_number = 0;
    unsigned char info[ZP2P_FRAME_INFO_SIZE] = {};
    // The buffer is the base's read buffer, lent for this read.
    char* buffer = reinterpret_cast<char*>(const_cast<unsigned char*>(sample->buffer));
    const int result = avRecvFrameData2(m_av_index, buffer, sample->size, &frame_size, &expected_size,
                                        reinterpret_cast<char*>(info), &info_size, &frame_number);
    if (result >= 0) {
        uint32_t milliseconds = 0;
        // Bytes 12 to 15 of the frame info are copied out, not cast, to avoid an unaligned read;
        // scaled by 10000, 40 ms gives a decode_time of 400000.
        std::memcpy(&milliseconds, info + 12, sizeof(milliseconds));
        sample->itrack = 0;
        sample->size = result;
        sample->decode_time = static_cast<uint64_t>(milliseconds) * 10000u;
        sample->flags = info[2];
        return 0;
    }
    switch (result) {
    case ZP2P_NO_FRAME_YET:
        return 2;
    case ZP2P_FRAME_TOO_LARGE:
        return 3;
    case ZP2P_CLOSED_BY_REMOTE:
        log(1, "[ZelvoTunnelTutk::read] AV_ER_SESSION_CLOSE_BY_REMOTE [%d]", result);
        return 1;
    case ZP2P_REMOTE_TIMEOUT:
        log(1, "[ZelvoTunnelTutk::read] AV_ER_REMOTE_TIMEOUT_DISCONNECT [%d]", result);
        return result;
    case ZP2P_FRAME_LOST:
        log(2, "[ZelvoTunnelTutk::read] Lost video frame NO[%d]", static_cast<int>(frame_number));
        return result;
    case ZP2P_FRAME_INCOMPLETE:
        log(2, "[ZelvoTunnelTutk::read] Incomplete video frame NO[%d]", static_cast<int>(frame_number));
        return result;
    case ZP2P_INVALID_SESSION:
        log(1, "[ZelvoTunnelTutk::read] IOTC_ER_INVALID_SID [%d]", result);
        return result;
    default:
        return result;
    }
}

// Any other message goes out as an IO-control message whose type is the sample's itrack and whose
// body is the sample's bytes.
int ZelvoTunnelTutk::write(const __Zelvo_Sample* sample)
{
    if (sample->itrack != ZELVO_MSG_STREAM_CONTROL)
        return avSendIOCtrl(m_av_index, static_cast<unsigned>(sample->itrack),
                            reinterpret_cast<const char*>(sample->buffer), sample->size);
    static const char kEmptyBody[8] = {};
    // Any control sample that is not a start is sent as a stop.
    if (is_stream_start(*sample)) {
        log(2, "[ZelvoTunnelTutk::write] start_ipcam_stream avIndex=%d", m_av_index);
        const int result = avSendIOCtrl(m_av_index, kStartVideo, kEmptyBody, sizeof(kEmptyBody));
        if (result < 0)
            log(1, "[ZelvoTunnelTutk::write] start_ipcam_stream failed [%d]", result);
        return result;
    }
    const int result = avSendIOCtrl(m_av_index, kStopVideo, kEmptyBody, sizeof(kEmptyBody));
    if (result < 0)
        log(1, "[ZelvoTunnelTutk::write] stop_ipcam_stream failed [%d]", result);
    return result;
}

// The AV index is registered with the watchdog before the base close so a blocking stop can be
// ended, and is finished before avClientStop; both ids end at -1, so a repeated close or the
// destructor does nothing more.
void ZelvoTunnelTutk::close()
{
    TimeExit& watchdog = TimeExit::instance();
    std::shared_ptr<int> closing;
    if (m_av_index >= 0) {
        closing = std::make_shared<int>(m_av_index);
        watchdog.push(closing);
    }
    // Sends "stop" to a video stream, which may block in the platform until
    // the device acknowledges or the watchdog ends the wait.
    ZelvoTunnel::close();
    watchdog.finish(closing);
    if (m_av_index >= 0) {
        log(3, "[ZelvoTunnelTutk::close] avClientStop calling [%d]....", m_av_index);
        avClientStop(m_av_index);
        log(3, "[ZelvoTunnelTutk::close] avClientStop OK");
        m_av_index = -1;
    }
    if (m_session_id >= 0) {
        log(3, "[ZelvoTunnelTutk::close] IOTC_Session_Close calling [%d]....", m_session_id);
        IOTC_Session_Close(m_session_id);
        log(3, "[ZelvoTunnelTutk::close] IOTC_Session_Close OK");
        m_session_id = -1;
    }
}

// The base's init and deinit forward here, so this platform's setup is the library's process-wide
// one.
int ZelvoTunnel::init()
{
    return ZelvoTunnelTutk::init();
}

void ZelvoTunnel::deinit()
{
    ZelvoTunnelTutk::deinit();
}
