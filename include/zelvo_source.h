/* Host-facing interface of libZelvoSource, the stream source.
 *
 * A source is opened from a "zelvo:" URL and delivers camera samples or
 * tunnel messages. Only plain values, pointers and the two records below
 * cross the interface, so a caller built with any toolchain can use it, from
 * C as well as C++.
 *
 * Life of a handle: Zelvo_Create, Zelvo_SetLogger, Zelvo_Open,
 * Zelvo_StartStream (again while it returns 2), for video Zelvo_GetStreamInfo
 * before the first read, then Zelvo_ReadSample and Zelvo_SendMessage,
 * Zelvo_Close, Zelvo_Destroy. A handle is used by one thread at a time.
 *
 * Results: 0 done; 1 end of stream or the peer closed; 2 nothing now, call
 * again; -1 null handle, unsupported operation or failure; -2 a module the
 * source needs is missing; other negative codes come unchanged from the
 * operating system, the TLS layer or the P2P platform.
 */
#ifndef ZELVO_SOURCE_H
#define ZELVO_SOURCE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELVO_API __attribute__((visibility("default")))

/* One source; made by Zelvo_Create, freed by Zelvo_Destroy. */
typedef void* Zelvo_TunnelHandle;

/* One media sample or one message. */
typedef struct __Zelvo_Sample {
    int32_t itrack;             /* sending: the message type */
    int32_t size;               /* bytes at buffer */
    int32_t flags;              /* bit 0: key frame */
    const unsigned char* buffer; /* read: owned by the source until the next read or the close */
    uint64_t decode_time;       /* 100-ns units, 0 when the source has none */
} __Zelvo_Sample;

/* The format of a stream. Fields the source cannot derive keep what the
 * caller put there, so clear the record first. */
typedef struct __Zelvo_StreamInfo {
    int32_t type;           /* 0: video */
    int32_t sub_type;       /* 0: H.264, 1: Motion JPEG */
    int32_t width;
    int32_t height;
    int32_t frame_rate;
    int32_t format_type;    /* 1: H.264 parameter sets in Annex-B form, 2: JPEG */
    int32_t format_size;
    int32_t max_frame_size; /* from the URL's "max_frame_size", else untouched */
    const unsigned char* format_buffer; /* valid until a read fetches a new sample */
} __Zelvo_StreamInfo;

/* Message types for Zelvo_SendMessage. */
#define ZELVO_MSG_STREAM_CONTROL 0x3000 /* data: the text "start" or "stop", length 0 */
#define ZELVO_MSG_TUNNEL_REQUEST 0x3002 /* data: a JSON request */

/* Receives the source's log texts: level 1 failures and main events, 2
 * warnings, 3 detail. The text is lent: return it with Zelvo_FreeLogMsg,
 * from any thread. Called on whichever thread runs the logged operation. */
typedef void (*Zelvo_Logger)(void* context, int level, const char* text);

ZELVO_API int Zelvo_Init(void);
ZELVO_API void Zelvo_Deinit(void);
ZELVO_API int Zelvo_Create(Zelvo_TunnelHandle* handle, const char* url);
ZELVO_API void Zelvo_SetLogger(Zelvo_TunnelHandle handle, Zelvo_Logger logger, void* context);
ZELVO_API int Zelvo_Open(Zelvo_TunnelHandle handle);
ZELVO_API int Zelvo_StartStream(Zelvo_TunnelHandle handle, bool video);
ZELVO_API int Zelvo_GetStreamCount(Zelvo_TunnelHandle handle);
ZELVO_API int Zelvo_GetStreamInfo(Zelvo_TunnelHandle handle, int index, __Zelvo_StreamInfo* info);
ZELVO_API int64_t Zelvo_GetDuration(Zelvo_TunnelHandle handle);
ZELVO_API int Zelvo_Seek(Zelvo_TunnelHandle handle, uint64_t position);
ZELVO_API int Zelvo_ReadSample(Zelvo_TunnelHandle handle, __Zelvo_Sample* sample);
ZELVO_API int Zelvo_SendMessage(Zelvo_TunnelHandle handle, int type, const char* data, int length);
/* Messages arrive through Zelvo_ReadSample; this always gives -1. */
ZELVO_API int Zelvo_RecvMessage(Zelvo_TunnelHandle handle, __Zelvo_Sample* sample);
ZELVO_API void Zelvo_Close(Zelvo_TunnelHandle handle);
ZELVO_API void Zelvo_Destroy(Zelvo_TunnelHandle handle);
ZELVO_API const char* Zelvo_GetLastErrorMsg(void);
ZELVO_API void Zelvo_FreeLogMsg(const char* text);

/* Built-in pictures, the ones "zelvo:///logo/camera_h264" and
 * "zelvo:///logo/camera_jpg" play: one H.264 key frame in Annex-B form and
 * one baseline JPEG picture, each 1280x720, with their lengths in bytes. */
ZELVO_API extern const unsigned char camera_h264[];
ZELVO_API extern const int32_t camera_h264_len;
ZELVO_API extern const unsigned char camera_jpg[];
ZELVO_API extern const int32_t camera_jpg_len;
/* The PEM text of an RSA private key made for each build (NUL-terminated;
 * the length leaves the NUL out). Nothing in the library uses it. */
ZELVO_API extern const char private_pem[];
ZELVO_API extern const int32_t private_pem_len;

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_SOURCE_H */
