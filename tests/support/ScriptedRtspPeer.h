#pragma once

// An RTSP peer of a test's own on a loopback address (127.0.0.1, 127.0.0.2,
// ...), plain or over TLS, that answers each request as its script says and
// records every request and every connection it gets: a camera that asks
// for a login or sends the client elsewhere, or a host that catches what a
// client sends it. Each connection is served on a thread of its own.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace zvf_test {

class ScriptedRtspPeer {
public:
    struct Request {
        std::string method; // "OPTIONS", "DESCRIBE", ...
        std::string uri;
        std::string authorization; // the Authorization header's value, "" without one
        std::string text;          // the whole request, up to its blank line
    };
    // The answer: "RTSP/1.0 <status>", the request's CSeq, the headers (each
    // line ended by CR LF) and, with a body, its Content-Length.
    struct Reply {
        std::string status = "200 OK";
        std::string headers;
        std::string body;
    };
    using Script = std::function<Reply(const Request&)>;

    struct Options {
        std::string address = "127.0.0.1";
        // A certificate and its key (PEM): RTSP over TLS. None: plain.
        std::filesystem::path cert;
        std::filesystem::path key;
    };

    // Listens at once; throws std::runtime_error when it cannot.
    ScriptedRtspPeer(Options options, Script script);
    ~ScriptedRtspPeer();
    ScriptedRtspPeer(const ScriptedRtspPeer&) = delete;
    ScriptedRtspPeer& operator=(const ScriptedRtspPeer&) = delete;

    int port() const { return m_port; }
    // "address:port".
    std::string where() const { return m_options.address + ":" + std::to_string(m_port); }
    std::vector<Request> requests() const;
    int connections() const;

    // A 401 reply that asks for a Basic login.
    static Reply basic_challenge(const std::string& realm);

private:
    void accept_loop();
    void serve(int fd);

    Options m_options;
    Script m_script;
    SSL_CTX* m_tls = nullptr;
    int m_listen = -1;
    int m_port = 0;
    mutable std::mutex m_mutex;
    bool m_stop = false;
    std::vector<int> m_open; // connections being served
    std::vector<std::thread> m_threads;
    std::vector<Request> m_requests;
    int m_connections = 0;
    std::thread m_acceptor;
};

} // namespace zvf_test
