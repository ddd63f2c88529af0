/* LAN tunnel of libZelvoSource: framed messages over TLS on TCP/IPv4, driven
 * without blocking.
 *
 * A message is a header of four 32-bit integers {size, type, flags, 0} in
 * the sender's byte order (little-endian here), followed by size payload
 * bytes. Callers pass the header as an array of four int32_t.
 *
 * Results: 0 done; 1 the peer closed the connection; 2 would block, call
 * again with the same arguments; 3 the payload buffer is too small for the
 * waiting message (read again with a larger one); -14 null handle, or a read
 * or write continued with another buffer than it began with; other negative
 * values are a negated errno (for instance -ECONNREFUSED, -EPROTO for a
 * message header that no sender could have meant) or a negated TLS error
 * kind.
 *
 * Settings (environment): ZELVO_LOCAL_CERT_FILE names a PEM file holding a
 * certificate and its private key (the file must not be accessible to group
 * or others). A server uses it, or "./foo-cert.pem" when it is unset; a
 * client presents it to servers that ask for a certificate only when it is
 * set. It is read once, when the first server or client needs it.
 */
#ifndef ZELVO_LOCAL_TUNNEL_H
#define ZELVO_LOCAL_TUNNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOCAL_TUNNEL_API __attribute__((visibility("default")))

/* Largest payload a message may carry; larger headers are refused. */
#define LOCAL_TUNNEL_MAX_MESSAGE (16 * 1024 * 1024)

typedef struct LocalTunnel LocalTunnel;
typedef struct LocalServer LocalServer;

/* An idle tunnel: 0, or -14 when out is null. */
LOCAL_TUNNEL_API int LocalTunnel_Create(LocalTunnel** out);

/* Starts a non-blocking connect to an IPv4 address in dotted decimal and
 * the TLS handshake: 0 when connected or still connecting (reads and writes
 * return 2 until the handshake is done), -EINVAL for an address or port that
 * cannot be parsed, else a failure code. An open tunnel is closed first. */
LOCAL_TUNNEL_API int LocalTunnel_Open(LocalTunnel* tunnel, const char* address, int port);

/* Receives one message. On entry header[0] is the capacity of buffer; on 0
 * the header holds the received {size, type, flags, 0} and buffer its
 * payload. A read that returns 2 or 3 keeps its progress for the next call. */
LOCAL_TUNNEL_API int LocalTunnel_Read(LocalTunnel* tunnel, int32_t header[4], char* buffer);

/* Sends one message of header[0] payload bytes: 0 when all of it went out,
 * 2 when the same message must be written again later. A payload that lies
 * right behind the header in memory goes out in one TLS record. */
LOCAL_TUNNEL_API int LocalTunnel_Write(LocalTunnel* tunnel, const int32_t header[4], const char* payload);

/* Shuts TLS down and closes the socket; the tunnel may be opened again. */
LOCAL_TUNNEL_API void LocalTunnel_Close(LocalTunnel* tunnel);

/* The negated errno of the calling thread's last failed system call. */
LOCAL_TUNNEL_API int LocalTunnel_GetLastError(LocalTunnel* tunnel);

/* The system's text for that error, valid until the next call on tunnel. */
LOCAL_TUNNEL_API const char* LocalTunnel_GetLastErrorMsg(LocalTunnel* tunnel);

/* Closes and frees the tunnel; null is ignored. */
LOCAL_TUNNEL_API void LocalTunnel_Destroy(LocalTunnel* tunnel);

/* Listens on an IPv4 address and port: 0, -EINVAL, or a negated errno. */
LOCAL_TUNNEL_API int LocalServer_Create(LocalServer** out, const char* address, int port);

/* Waits for one connection, takes it into the idle tunnel and starts the
 * server's TLS handshake: 0 when it finished, 2 when it goes on in later
 * reads and writes, or a failure code (-1 when the server's certificate
 * cannot be loaded). The client must present a certificate. */
LOCAL_TUNNEL_API int LocalServer_Accept(LocalServer* server, LocalTunnel* tunnel);

/* Closes the listening socket and frees the server; null is ignored. */
LOCAL_TUNNEL_API void LocalServer_Destroy(LocalServer* server);

#ifdef __cplusplus
}
#endif

#endif
