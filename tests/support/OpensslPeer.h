#pragma once

// The openssl command-line tool as an independent TLS peer on 127.0.0.1:
// `openssl s_server` or `openssl s_client` in quiet mode, so the bytes
// written to its standard input go to the TLS peer unchanged and the bytes
// it receives come out of its standard output.

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

#include "PipedChild.h"

namespace zvf_test {

class OpensslPeer {
public:
    // openssl s_server -quiet on 127.0.0.1 with this certificate and key, on
    // a free port; returns once it listens. extra: further options.
    static OpensslPeer server(const std::filesystem::path& dir, const std::filesystem::path& cert,
                              const std::filesystem::path& key, const std::vector<std::string>& extra = {});
    // openssl s_client -quiet connecting to 127.0.0.1:port.
    static OpensslPeer client(const std::filesystem::path& dir, int port, const std::vector<std::string>& extra = {});

    OpensslPeer(OpensslPeer&& other) noexcept;
    OpensslPeer& operator=(OpensslPeer&&) = delete;
    ~OpensslPeer();

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }

    // Writes all bytes to the tool's standard input.
    void send(const std::string& bytes);
    // Ends the tool's standard input.
    void close_input();
    // Reads its standard output until size bytes arrived or the time-out.
    std::string receive(size_t size, std::chrono::milliseconds timeout);
    // Reads and discards its standard output until size bytes or end of
    // output; the number of bytes read. For benchmarks.
    size_t drain(size_t size);
    // What the tool wrote to standard error.
    std::string log() const;

    // Ends the tool at once (SIGKILL) and reaps it.
    void kill();
    // Waits for the tool to exit (up to timeout); true when it exited. Its
    // resource use is then in usage().
    bool wait_exit(std::chrono::milliseconds timeout);
    const struct rusage& usage() const { return m_usage; }

private:
    OpensslPeer() = default;
    void launch(const std::vector<std::string>& args, const std::filesystem::path& log_path);

    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_port = 0;
    std::filesystem::path m_log;
    struct rusage m_usage {};
};

} // namespace zvf_test
