#pragma once

// TLS pieces of the LAN tunnel: the two process-wide contexts, the peer
// check and the mapping of socket and TLS results to tunnel result codes.

#include <openssl/ssl.h>

// Name of the setting (environment variable) that holds the certificate and
// key file, and the file used by servers when it is unset.
constexpr const char* kLocalCertSetting = "ZELVO_LOCAL_CERT_FILE";
constexpr const char* kLocalDefaultCertFile = "./foo-cert.pem";

// The contexts are made on first use and kept for the process; null when
// one cannot be made (a later call tries again).
SSL_CTX* SslClientContext();
SSL_CTX* SslServerContext();

// A TLS connection over fd whose socket writes never raise SIGPIPE: the
// host would die of a printer that resets the connection. Null on failure.
SSL* SslNewConnection(SSL_CTX* context, int fd);

// 0 when the peer presented a certificate whose subject and issuer can be
// read, else -1. Nothing is verified against a trust store.
int SslCertify(SSL* connection);

// Empties the calling thread's TLS error queue.
void SslPrintError();

// -1 is mapped through errno: would-block kinds give 2, others -errno (-1
// when errno is 0); any other result is returned as it is.
int Socket_Error(int result);

// The TLS error kind of result: want-read or want-write give 2, a system
// call error Socket_Error(-1), other kinds their negation.
int Ssl_Error(SSL* connection, int result);
