#pragma once

#include <chrono>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace ZVF {

// The stream client that binding uses on a printer's bind port: one JSON
// text per frame, each framed as A5 A5, a 16-bit little-endian total length
// (payload + 6), the payload and A7 A7. It knows nothing of the JSON inside.
// One thread uses a client at a time.
class LocalClient {
public:
    // Bytes a frame adds to its payload.
    static const int PRO_EXTRA_SIZE;
    // Largest payload a frame may carry when sent, and largest frame read.
    static constexpr int kMaxSendPayload = 1020;
    static constexpr int kRecvBufferSize = 1024;

    // TLS mode trusts only the chain of ca_file (the certificate folder's
    // "printer.cer"); printers are reached by address, so the host name is
    // not checked. Plain mode ignores ca_file.
    explicit LocalClient(bool use_ssl, std::string ca_file = "");
    ~LocalClient();

    LocalClient(const LocalClient&) = delete;
    LocalClient& operator=(const LocalClient&) = delete;

    // Opens a new connection (dotted IPv4 address); 0 connected, -1 failed.
    int connect(std::string ip, int port);
    // Sends one frame; the bytes sent, or -1 (also for a payload over
    // kMaxSendPayload, of which nothing is sent).
    int publish(std::string payload);
    // Bytes written, or -1. Never raises SIGPIPE.
    int send(const char* data, unsigned int length);
    // Reads one frame's worth of bytes and takes the first valid frame in
    // them: 0 and its payload, or -1 (error text set for read errors). Out
    // values are left alone where not set; the caller clears them. Each
    // read waits 2 s at most, the whole call 5 s: a frame still incomplete
    // then, or when the host call is asked to stop, ends as a read that
    // timed out.
    int recv(std::string& payload, std::string& error);
    // Closes the connection; -1 when a TLS close did not complete (the
    // connection is closed all the same).
    int disconnect();

private:
    // Reads at most length bytes: > 0 bytes read, 0 the peer closed, < 0
    // failed, timed out or stopped.
    int read_some(char* buffer, int length, std::chrono::steady_clock::time_point deadline);
    void close_all();

    int m_sock = -1;
    SSL_CTX* m_ssl_ctx = nullptr;
    SSL* m_ssl = nullptr;
    bool m_use_ssl = false;
    std::string m_ca_file;
};

} // namespace ZVF
