/* Our P2P platform layer: sessions to a printer by its device id, an AV
 * client channel on each session, frames from the device and IO-control
 * messages to it.
 *
 * It stands where a vendor P2P SDK would stand: libZelvoSource links it by
 * name and calls only the functions below. This implementation reaches
 * devices over TCP: the file named by the environment variable
 * ZELVO_P2P_DEVICE_MAP maps each device id to an IPv4 address and port, one
 * "<device id> <address>:<port>" a line ('#' starts a comment).
 *
 * Every function is safe to call from any thread. Initialisation opens no
 * socket; each connected session runs one receive thread.
 *
 * Once a session holds 1024 frames (or 16 MB) that its reader has not
 * taken, the layer reads no more from the device, and TCP flow control slows
 * the device down, until the reader has taken half. While a call awaits a
 * reply, the frames before it are still read, up to 32 MB in all; only past
 * that are frames dropped (reported as ZP2P_FRAME_LOST). A write that has
 * not gone out within 5 s breaks the session: the calls that follow fail
 * with ZP2P_REMOTE_TIMEOUT.
 */
#ifndef ZELVO_P2P_H
#define ZELVO_P2P_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELVO_P2P_API __attribute__((visibility("default")))

#define ZELVO_P2P_DEVICE_MAP_ENV "ZELVO_P2P_DEVICE_MAP"

/* Results. The first group is what callers tell apart; the rest are this
 * layer's own failures. */
enum {
    ZP2P_OK = 0,
    ZP2P_INVALID_SESSION = -14,       /* the session is closed or was never connected */
    ZP2P_NOT_REACHABLE_NOW = -90,     /* the device cannot be reached now: try again later */
    ZP2P_FRAME_TOO_LARGE = -20001,    /* the waiting frame exceeds the buffer; it stays for the next call */
    ZP2P_NO_FRAME_YET = -20012,
    ZP2P_FRAME_INCOMPLETE = -20013,   /* the frame was dropped */
    ZP2P_FRAME_LOST = -20014,         /* one or more frames were lost */
    ZP2P_CLOSED_BY_REMOTE = -20015,
    ZP2P_REMOTE_TIMEOUT = -20016,     /* the connection broke */

    ZP2P_NOT_INITIALISED = -31001,
    ZP2P_INVALID_ARGUMENT = -31002,
    ZP2P_UNKNOWN_DEVICE = -31003,     /* not in the device map: retrying cannot help */
    ZP2P_WRONG_KEY = -31004,
    ZP2P_WRONG_PASSWORD = -31005,
    ZP2P_TIMED_OUT = -31006,
    ZP2P_NO_FREE_SESSION = -31007,
    ZP2P_NO_FREE_CHANNEL = -31008,
    ZP2P_IOCTRL_ABORTED = -31009,     /* ended by avSendIOCtrlExit or avClientStop */
    ZP2P_CONNECTION_FAILED = -31010,
    ZP2P_PROTOCOL_ERROR = -31011,
    ZP2P_INVALID_CHANNEL = -31012,
};

/* Connection modes reported by IOTC_Session_Check_Ex. */
enum { ZP2P_MODE_P2P = 0, ZP2P_MODE_RELAY = 1, ZP2P_MODE_LAN = 2 };

/* Connect parameters (20 bytes). */
typedef struct ZelvoP2pConnectParams {
    uint32_t record_size; /* sizeof this record */
    uint32_t auth_type;   /* 0: authentication key */
    char auth_key[8];     /* not NUL-terminated; shorter keys are padded with zero bytes */
    uint32_t timeout_s;   /* bound of the whole connect */
} ZelvoP2pConnectParams;

/* What is known of a connected session (156 bytes). */
typedef struct ZelvoP2pSessionInfo {
    uint32_t record_size; /* set by the caller */
    char remote_ip[64];
    uint16_t remote_port;
    uint8_t mode;         /* ZP2P_MODE_... */
    int8_t nat_type;
    uint32_t device_version;
    char device_id[64];
    uint8_t reserved[16];
} ZelvoP2pSessionInfo;

/* AV client start parameters (56 bytes). */
typedef struct ZelvoAvClientStartIn {
    uint32_t record_size;
    int32_t session_id;
    uint8_t channel;
    uint8_t resend;
    uint8_t security_mode;
    uint8_t auth_type;
    uint32_t timeout_s;
    const char* account;
    const char* password;
    uint8_t reserved[24];
} ZelvoAvClientStartIn;

/* AV client start results (24 bytes). */
typedef struct ZelvoAvClientStartOut {
    uint32_t record_size;
    uint8_t resend;
    uint8_t two_way_streaming;
    uint8_t reserved[18];
} ZelvoAvClientStartOut;

/* Size of the frame information record that comes with every frame: byte 2
 * holds the frame flags (bit 0: key frame), bytes 12-15 a 32-bit timestamp
 * in milliseconds in host byte order. */
#define ZP2P_FRAME_INFO_SIZE 16

ZELVO_P2P_API const char* IOTC_Get_Version_String(void);
ZELVO_P2P_API const char* avGetAVApiVersionString(void);

/* options must be 0. Cheap: no socket, no thread. */
ZELVO_P2P_API int IOTC_Initialize2(int options);
ZELVO_P2P_API int avInitialize(int max_channels);
/* 0 all, 1 cn, 2 eu, 3 us, 4 asia. */
ZELVO_P2P_API int TUTK_SDK_Set_Region(int region);

/* A fresh session id, kept until IOTC_Session_Close, connected or not. */
ZELVO_P2P_API int IOTC_Get_SessionID(void);
/* Blocks until connected or failed; the session id, or a negative code. */
ZELVO_P2P_API int IOTC_Connect_ByUIDEx(const char* device_id, int session_id, const ZelvoP2pConnectParams* params);
ZELVO_P2P_API int IOTC_Session_Check_Ex(int session_id, ZelvoP2pSessionInfo* info);
/* Blocks until the device accepts the account; the AV index, or a negative code. */
ZELVO_P2P_API int avClientStartEx(const ZelvoAvClientStartIn* in, ZelvoAvClientStartOut* out);
/* Never blocks. The frame size, or a negative code. */
ZELVO_P2P_API int avRecvFrameData2(int av_index, char* buffer, int capacity, int* frame_size, int* expected_size,
                                   char* frame_info, int* frame_info_size, unsigned int* frame_number);
/* Blocks until the device acknowledges, the call is ended by
 * avSendIOCtrlExit or avClientStop, the session ends, or 10 s pass. */
ZELVO_P2P_API int avSendIOCtrl(int av_index, unsigned int type, const char* body, int length);
/* Ends the IO-control calls pending on the channel now. */
ZELVO_P2P_API int avSendIOCtrlExit(int av_index);
ZELVO_P2P_API void avClientStop(int av_index);
ZELVO_P2P_API void IOTC_Session_Close(int session_id);
ZELVO_P2P_API int avDeInitialize(void);
ZELVO_P2P_API int IOTC_DeInitialize(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_P2P_H */
