#pragma once

// A printer's FTP server on 127.0.0.1 run by the test: Debian's vsftpd,
// with implicit TLS (the printer's way) or plain, one login, and if asked a
// rate limit so that an upload lasts. Needs root. vsftpd checks its logins
// against the system's accounts, so it runs in a mount namespace of its own
// that sees copies of /etc/passwd and /etc/shadow holding the test's login:
// the machine's accounts stay as they are.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/types.h>

namespace zvf_test {

struct TestCerts;

class FtpServer {
public:
    struct Options {
        // Implicit TLS with this certificate and key when set, else plain FTP.
        const TestCerts* certs = nullptr;
        std::string user = "zvfprinter";
        std::string password = "Pr1nter-Acc3ss";
        // Bytes per second of each transfer; 0 for no limit.
        long max_rate = 0;
        // Like a printer that drops off the network right after a transfer:
        // the server's answer to an upload reaches the client, and nothing
        // the client sends on its control connection after that (its QUIT)
        // reaches the server, which therefore never answers again.
        bool drops_off_after_upload = false;
    };

    // Starts the server; throws when it does not come up.
    FtpServer(std::filesystem::path dir, Options options);
    ~FtpServer();
    FtpServer(const FtpServer&) = delete;
    FtpServer& operator=(const FtpServer&) = delete;

    // Where clients connect.
    int port() const;
    // "127.0.0.1:<port>", as a printer's address with its port.
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    // The login directory, where uploads land.
    const std::filesystem::path& root() const { return m_root; }
    const Options& options() const { return m_options; }

    // Stops every process of the server, sessions included, until thaw():
    // like a printer that hangs, it reads and answers nothing.
    void freeze();
    void thaw();

    // The server's log: connections, commands (passwords hidden) and transfers.
    std::string log() const;
    size_t connections() const;
    // Polls the log until it holds text.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;
    // With drops_off_after_upload: a client has sent something after an
    // upload that the server never got.
    bool dropped_after_upload() const;

private:
    class Relay;

    void write_files();
    bool launch();
    void kill();

    std::filesystem::path m_dir;
    std::filesystem::path m_root;
    Options m_options;
    int m_port = 0;
    pid_t m_pid = -1;
    std::unique_ptr<Relay> m_relay;
};

// Both files exist and hold the same bytes.
bool same_content(const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace zvf_test
