#pragma once

// A mosquitto broker on 127.0.0.1 run by the test: a TLS listener with a
// password file and, if asked, a plain anonymous listener. It can be
// killed, restarted on the same ports, frozen and thawed.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace zvf_test {

struct TestCerts;

class Mosquitto {
public:
    struct Options {
        std::vector<std::pair<std::string, std::string>> users; // name, password
        bool plain_listener = false;
        // With TLS listener only when set; the CA of its certificate is certs->ca_cert.
        const TestCerts* certs = nullptr;
        // Connections and errors only, not every message.
        bool quiet = false;
        // The TLS listener's port; a free one when 0.
        int tls_port = 0;
    };

    Mosquitto(std::filesystem::path dir, Options options);
    ~Mosquitto();
    Mosquitto(const Mosquitto&) = delete;
    Mosquitto& operator=(const Mosquitto&) = delete;

    int tls_port() const { return m_tls_port; }
    int plain_port() const { return m_plain_port; }

    void start();
    void stop();            // SIGTERM and wait
    void kill();            // SIGKILL and wait
    void freeze();          // SIGSTOP
    void thaw();            // SIGCONT
    bool running() const { return m_pid > 0; }

    std::string log() const;
    // Polls the broker's log until it holds text.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;
    // Number of log lines holding text.
    size_t count_in_log(const std::string& text) const;
    // Whether it dropped a client other than the tests' own peers
    // (MqttPeer) for its keep-alive: as it wakes from a freeze of over one
    // and a half keep-alives, it drops every client that sent nothing.
    bool dropped_a_client_for_its_keep_alive() const;

private:
    void write_config();
    bool launch();

    std::filesystem::path m_dir;
    Options m_options;
    int m_tls_port = 0;
    int m_plain_port = 0;
    pid_t m_pid = -1;
    bool m_frozen = false;
};

// A free TCP port on 127.0.0.1 (bound and released; may be taken by others meanwhile).
int free_tcp_port();

} // namespace zvf_test
