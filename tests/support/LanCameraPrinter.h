#pragma once

// A printer's camera end on the local network, as the LAN stream source
// meets it: a TLS server on 127.0.0.1 whose every message is a header of
// four 32-bit integers {size, type, flags, 0} followed by size bytes. It asks
// for no client certificate.
//
// What it does with a message:
// - type 0x3000 with 64 bytes (the stream start): the bytes must be the
//   block of the expected user name and password (credentials()); it then
//   sends its frames, in order. Any other block ends the connection.
// - type 0x3000 without payload (the stream stop): recorded only.
// - type 0x3002 (a tunnel request): answered with a message of the same
//   type whose payload is "reply:" followed by the request's payload.
// Every message is recorded. One connection is served at a time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace zvf_test {

class LanCameraPrinter {
public:
    struct Message {
        int32_t size = 0;
        int32_t type = 0;
        int32_t flags = 0;
        int32_t reserved = 0;
        std::string payload;
    };

    struct Options {
        std::filesystem::path cert; // PEM certificate of the printer
        std::filesystem::path key;  // its private key
        int port = 0;               // 0: one the system picks
        std::string user;
        std::string password;
        std::vector<Message> frames; // sent after each accepted start
    };

    // Listens at once; throws std::runtime_error when it cannot.
    explicit LanCameraPrinter(Options options);
    ~LanCameraPrinter();
    LanCameraPrinter(const LanCameraPrinter&) = delete;
    LanCameraPrinter& operator=(const LanCameraPrinter&) = delete;

    int port() const { return m_port; }

    // The 64-byte start block: the user in bytes 0-31, the password in
    // 32-63, each cut to 32 bytes and padded with zero bytes.
    static std::string credentials(const std::string& user, const std::string& password);
    // A message whose size is its payload's.
    static Message message(int32_t type, int32_t flags, std::string payload);

    // Every message received so far, over all connections.
    std::vector<Message> received() const;
    // Waits until at least count messages arrived; false after the time-out.
    bool wait_received(size_t count, std::chrono::milliseconds timeout) const;
    // Connections accepted so far, and starts refused for their credentials.
    int connections() const;
    int refused_starts() const;
    // Waits until no connection is open; false after the time-out.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    // Queues a message for the open connection.
    void send(Message message);
    // Ends the open connection without a TLS close, as a printer that is
    // switched off does.
    void disconnect();

private:
    void run();
    void serve(int fd);
    // Handles one received message; false to end the connection.
    bool answer(SSL* tls, const Message& message);
    std::vector<Message> take_outgoing();

    Options m_options;
    SSL_CTX* m_context = nullptr;
    int m_listen = -1;
    int m_port = 0;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stop = false;
    int m_current = -1; // the open connection's socket
    bool m_drop = false;
    int m_connections = 0;
    int m_refused = 0;
    std::vector<Message> m_received;
    std::vector<Message> m_outgoing;
    std::thread m_thread;
};

} // namespace zvf_test
