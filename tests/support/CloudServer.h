#pragma once

// The local stand-in for the cloud API and object storage: an in-process
// HTTP or HTTPS server on 127.0.0.1 with per-test routes, a record of every
// request and faults on demand.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace zvf_test {

struct TestCerts;

struct RecordedRequest {
    std::string method;
    std::string path;  // without the query
    std::string query; // after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // kept up to CloudServer::kKeptBody bytes
    size_t body_size = 0;
    std::string body_md5; // lower-case hex of the whole body

    // The first header of that name (case-insensitive), or "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

struct Reply {
    enum class Fault {
        None,
        SlowBody, // the body in small pieces, `delay` apart
        Stall,    // no reply until the server stops (or `delay` passes)
        Close,    // the connection closes halfway through the body
    };

    Reply(int status = 200, std::string body = "", std::string content_type = "application/json",
          std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), content_type(std::move(content_type)), headers(std::move(headers))
    {
    }

    int status;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    Fault fault = Fault::None;
    std::chrono::milliseconds delay{0};
    // So many spaces go out after the body's first byte: a JSON reply of
    // any size (announced in full) that the server never holds whole.
    size_t padding = 0;

    static Reply json(const std::string& body, int status = 200) { return Reply(status, body); }
};

class CloudServer {
public:
    static constexpr size_t kKeptBody = 1 << 20;
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Plain HTTP.
    CloudServer();
    // HTTPS with the server certificate of certs; on the given port of
    // 127.0.0.1, or on a free one when it is 0.
    explicit CloudServer(const TestCerts& certs, int port = 0);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    // Routes match the method and the exact path (no query); later routes for
    // the same pair replace earlier ones. Unrouted requests get 404.
    void on(const std::string& method, const std::string& path, Handler handler);
    void reply(const std::string& method, const std::string& path, Reply reply);
    // A route for every path that begins with the prefix (object names that
    // the client makes up); exact routes win, then the longest prefix.
    void on_prefix(const std::string& method, const std::string& prefix, Handler handler);
    // The handler of a route, empty when there is none: a fixture that
    // takes over a route can pass on what is not its own.
    Handler route(const std::string& method, const std::string& path) const;
    // Object storage: a PUT on the path answers an ETag of the body's MD5.
    void object_storage(const std::string& path);

    // "http://127.0.0.1:<port>" or "https://localhost:<port>".
    std::string base_url() const;
    int port() const { return m_port; }

    std::vector<RecordedRequest> requests() const;
    size_t count(const std::string& method, const std::string& path) const;
    void clear_requests();

    void stop();

private:
    void start();
    Reply dispatch(const RecordedRequest& request);

    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    int m_port = 0;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::condition_variable m_stopping;
    bool m_stopped = false;
    std::map<std::pair<std::string, std::string>, Handler> m_routes;
    std::map<std::pair<std::string, std::string>, Handler> m_prefix_routes;
    std::vector<RecordedRequest> m_requests;
};

std::string md5_hex(const std::string& data);

} // namespace zvf_test
