/* The RTSP module of libZelvoSource.
 *
 * RTSP and RTSP-over-TLS cameras are read through a separate module,
 * "liblive555.so", that libZelvoSource loads at run time from its own
 * directory and drives through the ten functions below, looked up by name.
 * Live555Lib_get() hands a caller of libZelvoSource the same table of those
 * functions (a function the module lacks is null there).
 *
 * The module's contract:
 * - Live555Tunnel_Open connects to an "rtsp://" or "rtsps://" URL and sets
 *   the session up: 0, or a negative failure code. It gives up after 15 s,
 *   the resolution of the host name included, whatever the server sends.
 *   It follows a server's redirect only to the URL's own scheme, host and
 *   port: a redirect elsewhere fails the open before any request goes
 *   there, so that the URL's login reaches no other host.
 * - Live555Tunnel_Loop runs the session on the calling thread until the
 *   flag *stop becomes non-zero (it notices within about 100 ms), or until
 *   the stream ended or failed. The flag is written and read with atomic
 *   operations (__atomic_store_n, __atomic_load_n). The block callback runs
 *   on that thread, once per sample and once for the result that ends the
 *   stream.
 * - Each sample block is one whole picture: for H.264 one access unit in
 *   Annex-B form, whose key frames begin with the sequence and picture
 *   parameter sets; for Motion JPEG one JPEG picture. The block's buffer
 *   stays the module's until Live555Tunnel_FreeBuffer, which any thread may
 *   call, from inside the block callback too.
 * - Live555Tunnel_Close only signals: it may run while Loop runs, and makes
 *   Loop return promptly. Live555Tunnel_Destroy, after Loop has returned,
 *   frees the handle and every buffer not given back.
 * - The module holds no lock of its own while it calls the logger or the
 *   block callback.
 */
#ifndef ZELVO_RTSP_MODULE_H
#define ZELVO_RTSP_MODULE_H

#include <stdint.h>

#include "zelvo_source.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELVO_RTSP_MODULE_API __attribute__((visibility("default")))

/* One session of the module. */
typedef struct Live555Tunnel Live555Tunnel;

/* What the module hands the block callback: a sample, or (buffer null) the
 * result that ends the stream: 1 end of stream or the server closed the
 * connection, negative a failure. */
typedef struct Live555Block {
    int32_t size;                /* bytes at buffer */
    int32_t track;               /* the sample's track */
    int32_t flags;               /* bit 0: key frame */
    int32_t result;              /* when buffer is null */
    const unsigned char* buffer; /* the module's until Live555Tunnel_FreeBuffer */
    uint64_t timestamp;          /* presentation time, 100-ns units */
} Live555Block;

/* Log texts of the module, levels as Zelvo_Logger's; the texts stay the
 * module's (valid during the call only). */
typedef void (*Live555Tunnel_Logger)(void* context, int level, const char* text);
typedef void (*Live555Tunnel_BlockCallback)(void* context, const Live555Block* block);

typedef int (*Live555Tunnel_CreateFn)(Live555Tunnel** tunnel);
typedef void (*Live555Tunnel_SetLoggerFn)(Live555Tunnel* tunnel, Live555Tunnel_Logger logger, void* context);
typedef void (*Live555Tunnel_SetBlockCallbackFn)(Live555Tunnel* tunnel, Live555Tunnel_BlockCallback callback,
                                                 void* context);
typedef int (*Live555Tunnel_OpenFn)(Live555Tunnel* tunnel, const char* url);
typedef void (*Live555Tunnel_LoopFn)(Live555Tunnel* tunnel, const char* stop);
typedef void (*Live555Tunnel_FreeBufferFn)(Live555Tunnel* tunnel, const void* buffer);
typedef void (*Live555Tunnel_CloseFn)(Live555Tunnel* tunnel);
typedef int (*Live555Tunnel_GetLastErrorFn)(Live555Tunnel* tunnel);
typedef const char* (*Live555Tunnel_GetLastErrorMsgFn)(Live555Tunnel* tunnel);
typedef void (*Live555Tunnel_DestroyFn)(Live555Tunnel* tunnel);

/* The module's functions, in this order. */
typedef struct __Live555Lib {
    Live555Tunnel_CreateFn Live555Tunnel_Create;
    Live555Tunnel_SetLoggerFn Live555Tunnel_SetLogger;
    Live555Tunnel_SetBlockCallbackFn Live555Tunnel_SetBlockCallback;
    Live555Tunnel_OpenFn Live555Tunnel_Open;
    Live555Tunnel_LoopFn Live555Tunnel_Loop;
    Live555Tunnel_FreeBufferFn Live555Tunnel_FreeBuffer;
    Live555Tunnel_CloseFn Live555Tunnel_Close;
    Live555Tunnel_GetLastErrorFn Live555Tunnel_GetLastError;
    Live555Tunnel_GetLastErrorMsgFn Live555Tunnel_GetLastErrorMsg;
    Live555Tunnel_DestroyFn Live555Tunnel_Destroy;
} __Live555Lib;

/* libZelvoSource: the table of the module beside it, loaded on first use.
 * Without a module (or one that lacks a function the RTSP source needs),
 * its Live555Tunnel_Create gives -2 and no handle. */
ZELVO_API const __Live555Lib* Live555Lib_get(void);

/* The module, liblive555.so. */
ZELVO_RTSP_MODULE_API int Live555Tunnel_Create(Live555Tunnel** tunnel);
ZELVO_RTSP_MODULE_API void Live555Tunnel_SetLogger(Live555Tunnel* tunnel, Live555Tunnel_Logger logger, void* context);
ZELVO_RTSP_MODULE_API void Live555Tunnel_SetBlockCallback(Live555Tunnel* tunnel, Live555Tunnel_BlockCallback callback,
                                                          void* context);
ZELVO_RTSP_MODULE_API int Live555Tunnel_Open(Live555Tunnel* tunnel, const char* url);
ZELVO_RTSP_MODULE_API void Live555Tunnel_Loop(Live555Tunnel* tunnel, const char* stop);
ZELVO_RTSP_MODULE_API void Live555Tunnel_FreeBuffer(Live555Tunnel* tunnel, const void* buffer);
ZELVO_RTSP_MODULE_API void Live555Tunnel_Close(Live555Tunnel* tunnel);
ZELVO_RTSP_MODULE_API int Live555Tunnel_GetLastError(Live555Tunnel* tunnel);
ZELVO_RTSP_MODULE_API const char* Live555Tunnel_GetLastErrorMsg(Live555Tunnel* tunnel);
ZELVO_RTSP_MODULE_API void Live555Tunnel_Destroy(Live555Tunnel* tunnel);

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_RTSP_MODULE_H */
