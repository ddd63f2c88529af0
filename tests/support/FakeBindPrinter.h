#pragma once

// A printer's bind port on loopback: it accepts connections and runs a
// script on each (read the plug-in's frame, send frames or raw bytes, whole
// or one byte per write, pause, close), and records the payloads it read.
// Port 3000 is fixed for binding, so a test that binds runs in a network
// namespace of its own (or gives the printer a loopback address of its own).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace zvf_test {

class FakeBindPrinter {
public:
    struct Step {
        enum class Kind { ReadFrame, Send, Pause, Close };
        Kind kind = Kind::Pause;
        std::string bytes;                  // Send
        bool trickle = false;               // Send: one byte per write
        std::chrono::milliseconds delay{0}; // Pause; Send: between bytes when trickling
    };
    using Script = std::vector<Step>;

    struct Options {
        std::string address;
        int port;            // 0: any free port
        std::string cert_file; // TLS with this certificate and key when both are set
        std::string key_file;
    };

    // Listens on 127.0.0.1:3000.
    FakeBindPrinter();
    // Throws when it cannot listen.
    explicit FakeBindPrinter(Options options);
    ~FakeBindPrinter();
    FakeBindPrinter(const FakeBindPrinter&) = delete;
    FakeBindPrinter& operator=(const FakeBindPrinter&) = delete;

    // The script every later connection runs. When it ends the connection
    // stays open, silent, until the plug-in closes it.
    void set_script(Script script);

    static Step read_frame();
    static Step send(std::string bytes, bool trickle = false,
                     std::chrono::milliseconds between = std::chrono::milliseconds(1));
    static Step send_frame(const std::string& payload);
    static Step pause(std::chrono::milliseconds delay);
    static Step close();

    // A5 A5, total length (payload + 6) little-endian, payload, A7 A7.
    static std::string frame(const std::string& payload);
    // {"login":{"command":"login_report","status":...}} with "ticket" and
    // "reason" when not empty.
    static std::string login_report(const std::string& status, const std::string& ticket = "",
                                    const std::string& reason = "");
    // A printer that takes the binding: reads the login request, answers
    // "wait_auth" with the ticket, then "SUCCESS".
    static Script accepting(const std::string& ticket);

    std::string address() const { return m_address; }
    int port() const { return m_port; }
    // Payloads of the frames read from the plug-in, in order.
    std::vector<std::string> requests() const;
    size_t connections() const;
    // Waits until at least n frames were read.
    bool wait_requests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

private:
    struct Connection;
    void accept_loop();
    void serve(int fd, Script script);

    std::string m_address;
    int m_port = 0;
    int m_listen_fd = -1;
    SSL_CTX* m_tls = nullptr;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    Script m_script;
    std::vector<std::string> m_requests;
    std::vector<int> m_open_fds;
    std::vector<std::thread> m_workers;
    size_t m_connections = 0;
};

} // namespace zvf_test
