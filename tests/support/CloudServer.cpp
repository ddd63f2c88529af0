/*
 * Runs an in-process HTTP or HTTPS server that records every request and answers from routes the
 * tests register. Each request goes through record, which splits the target into path and query,
 * copies the headers and streams the body into an MD5 digest while keeping a bounded prefix. It
 * then goes through respond, which stores the record, asks dispatch for a Reply and writes it out,
 * perhaps with a fault. One mutex guards routes, recorded requests and the stopped flag, so tests
 * can change routes or read requests while the server thread runs.
 */
#include "CloudServer.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <httplib.h>
#include <openssl/evp.h>

#include "TestCerts.h"

namespace zvf_test {

namespace {

// Lengths are compared first, then each byte is lowered, so header names match however the client
// capitalised them.
bool iequals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The digest context is freed in the destructor; hex finalises the digest and writes each byte as
// two lowercase hex digits, so an MD5 gives 32 characters.
class Md5 {
public:
    Md5() : m_ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(m_ctx, EVP_md5(), nullptr); }
    ~Md5() { EVP_MD_CTX_free(m_ctx); }
    void add(const char* data, size_t n) { EVP_DigestUpdate(m_ctx, data, n); }
    std::string hex()
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(m_ctx, md, &n);
        std::string out;
        char byte[3];
        for (unsigned int i = 0; i < n; ++i) {
            std::snprintf(byte, sizeof(byte), "%02x", md[i]);
            out += byte;
        }
        return out;
    }

private:
    EVP_MD_CTX* m_ctx;
};

} // namespace

// Gives the same value that record stores as body_md5 for a request carrying this exact body.
std::string md5_hex(const std::string& data)
{
    Md5 md5;
    md5.add(data.data(), data.size());
    return md5.hex();
}

// Returns the first matching header, or an empty string when none matches; use has_header to tell
// an absent header from an empty one.
std::string RecordedRequest::header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (iequals(key, name))
            return value;
    }
    return "";
}

bool RecordedRequest::has_header(const std::string& name) const
{
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// start binds and begins listening before the constructor returns, so base_url is usable at once.
CloudServer::CloudServer() : m_server(std::make_unique<httplib::Server>())
{
    start();
}

// A port of zero or less lets start pick a free one; base_url then names localhost instead of
// 127.0.0.1.
CloudServer::CloudServer(const TestCerts& certs, int port)
    : m_server(std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str())),
      m_tls(true),
      m_port(port)
{
    start();
}

CloudServer::~CloudServer()
{
    stop();
}

void CloudServer::start()
{
    // body_size and body_md5 cover the whole body, but only kKeptBody bytes are kept; e.g. with a
    // limit of 5 and chunks of 3 and 7 bytes, 3 then min(7, 2) = 2 bytes are appended.
    auto record = [this](const httplib::Request& req, const httplib::ContentReader* reader) {
        RecordedRequest r;
        r.method = req.method;
        // "/v1/x?a=1" gives path "/v1/x" and query "a=1"; with no '?', substr(0, npos) keeps the
        // whole target and the query stays empty.
        const size_t q = req.target.find('?');
        r.path = req.target.substr(0, q);
        r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
        for (const auto& [key, value] : req.headers)
            r.headers.emplace_back(key, value);
        Md5 md5;
        if (reader) {
            (*reader)([&](const char* data, size_t n) {
                md5.add(data, n);
                r.body_size += n;
                if (r.body.size() < kKeptBody)
                    r.body.append(data, std::min(n, kKeptBody - r.body.size()));
                return true;
            });
        }
        r.body_md5 = md5.hex();
        return r;
    };
    // The request is stored before dispatch, so requests() shows it even while its handler stalls.
    auto respond = [this](const RecordedRequest& r, httplib::Response& res) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(r);
        }
        Reply reply = dispatch(r);
        res.status = reply.status;
        for (const auto& [key, value] : reply.headers)
            res.set_header(key, value);
        switch (reply.fault) {
        case Reply::Fault::None:
            // Inserts padding spaces after the first body byte and relies on the offset advancing
            // by the bytes written; e.g. body "{}" with padding 3: offset 0 sends "{", offsets 1
            // to 3 send spaces, offset 4 sends the body from 4 - 3 = 1, that is "}".
            if (reply.padding > 0 && !reply.body.empty()) {
                auto body = std::make_shared<std::string>(std::move(reply.body));
                const size_t padding = reply.padding;
                res.set_content_provider(body->size() + padding, reply.content_type,
                                         [body, padding](size_t offset, size_t, httplib::DataSink& sink) {
                                             static const std::string spaces(64 * 1024, ' ');
                                             if (offset == 0)
                                                 return sink.write(body->data(), 1);
                                             if (offset < 1 + padding)
                                                 return sink.write(spaces.data(),
                                                                   std::min(spaces.size(), 1 + padding - offset));
                                             return sink.write(body->data() + offset - padding,
                                                               body->size() - (offset - padding));
                                         });
                break;
            }
            res.set_content(reply.body, reply.content_type);
            break;
        // One byte per provider call, each after a sleep, so an n-byte body takes about n times
        // delay.
        case Reply::Fault::SlowBody: {
            auto body = std::make_shared<std::string>(reply.body);
            const auto delay = reply.delay;
            res.set_content_provider(body->size(), reply.content_type,
                                     [body, delay](size_t offset, size_t, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(delay);
                                         sink.write(body->data() + offset, 1);
                                         return true;
                                     });
            break;
        }
        // wait releases the mutex, so other requests proceed; the reply goes out when the delay
        // ends or stop sets m_stopped, and a zero delay waits only for stop.
        case Reply::Fault::Stall: {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (reply.delay.count() > 0)
                m_stopping.wait_for(lock, reply.delay, [this] { return m_stopped; });
            else
                m_stopping.wait(lock, [this] { return m_stopped; });
            res.set_content(reply.body, reply.content_type);
            break;
        }
        // Sends half the body and fails the next call, so the client sees a cut connection; an
        // empty body becomes 64 'x' bytes, of which 32 are sent.
        case Reply::Fault::Close: {
            auto body = std::make_shared<std::string>(reply.body.empty() ? std::string(64, 'x') : reply.body);
            res.set_content_provider(body->size(), reply.content_type,
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0)
                                             return false; // drops the connection mid-body
                                         sink.write(body->data(), body->size() / 2);
                                         return true;
                                     });
            break;
        }
        }
    };
    // Only GET lacks a content reader; the other methods hand theirs to record, which streams the
    // body.
    auto without_body = [record, respond](const httplib::Request& req, httplib::Response& res) {
        respond(record(req, nullptr), res);
    };
    auto with_body = [record, respond](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) { respond(record(req, &reader), res); };
    m_server->Get(".*", without_body);
    m_server->Post(".*", with_body);
    m_server->Put(".*", with_body);
    m_server->Patch(".*", with_body);
    m_server->Delete(".*", with_body);
    // No size limit, so large uploads are accepted while record keeps only a prefix.
    m_server->set_payload_max_length(std::numeric_limits<size_t>::max());
    // A busy machine (sanitizers, parallel tests) can hold a TLS handshake or
    // a read for seconds; the server's own few-second limits would then cut
    // requests that the plug-in makes correctly.
    m_server->set_read_timeout(60, 0);
    m_server->set_write_timeout(60, 0);
    // Replies go out as written: with Nagle on, a keep-alive client waits out
    // the delayed acknowledgement of every reply split into header and body.
    m_server->set_tcp_nodelay(true);

    // bind_to_any_port's result is stored in m_port so that base_url reports the chosen port; a
    // failed bind throws.
    if (m_port > 0 ? !m_server->bind_to_port("127.0.0.1", m_port)
                   : (m_port = m_server->bind_to_any_port("127.0.0.1")) <= 0)
        throw std::runtime_error("test server cannot bind");
    // Spins until the thread is listening, so a request sent right after construction isn't
    // refused.
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running())
        std::this_thread::yield();
}

// The flag is tested and set under the lock, so a later call, such as the destructor's after an
// explicit stop, returns at once.
void CloudServer::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopped)
            return;
        m_stopped = true;
    }
    // Stalled handlers are woken before the server stops, so the join below doesn't wait out their
    // delays.
    m_stopping.notify_all();
    m_server->stop();
    if (m_thread.joinable())
        m_thread.join();
}

// An exact method and path match wins; otherwise the longest registered prefix of the path for
// that method is used, e.g. "/v1/files/" rather than "/v1/" for "/v1/files/a".
Reply CloudServer::dispatch(const RecordedRequest& request)
{
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_routes.find({request.method, request.path});
        if (it != m_routes.end()) {
            handler = it->second;
        } else {
            size_t longest = 0;
            for (const auto& [key, prefix_handler] : m_prefix_routes) {
                // rfind at position 0 is a starts-with test; an empty prefix matches every path of
                // that method.
                if (key.first == request.method && request.path.rfind(key.second, 0) == 0 &&
                    key.second.size() >= longest) {
                    longest = key.second.size();
                    handler = prefix_handler;
                }
            }
        }
    }
    // The handler runs outside the lock, so it may call on, reply or requests itself.
    if (!handler)
        return Reply::json(R"({"message":"no route"})", 404);
    return handler(request);
}

void CloudServer::on(const std::string& method, const std::string& path, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Registering the same method and path again replaces the earlier handler.
    m_routes[{method, path}] = std::move(handler);
}

void CloudServer::on_prefix(const std::string& method, const std::string& prefix, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_prefix_routes[{method, prefix}] = std::move(handler);
}

// Looks only at exact routes and gives an empty Handler when none exists, so a test can wrap an
// existing handler.
CloudServer::Handler CloudServer::route(const std::string& method, const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_routes.find({method, path});
    return it == m_routes.end() ? Handler() : it->second;
}

void CloudServer::reply(const std::string& method, const std::string& path, Reply reply)
{
    // The Reply is captured by value and copied out on every request.
    on(method, path, [reply](const RecordedRequest&) { return reply; });
}

void CloudServer::object_storage(const std::string& path)
{
    // The ETag is the quoted MD5 of the whole body, not just the kept prefix.
    on("PUT", path, [](const RecordedRequest& r) {
        Reply reply;
        reply.content_type = "text/plain";
        reply.headers.emplace_back("ETag", "\"" + r.body_md5 + "\"");
        return reply;
    });
}

std::string CloudServer::base_url() const
{
    return (m_tls ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(m_port);
}

// Returns a copy taken under the lock, so callers can read it while requests arrive.
std::vector<RecordedRequest> CloudServer::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Matches method and path exactly; the query string plays no part.
size_t CloudServer::count(const std::string& method, const std::string& path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<size_t>(std::count_if(m_requests.begin(), m_requests.end(), [&](const RecordedRequest& r) {
        return r.method == method && r.path == path;
    }));
}

// Only the recorded requests are cleared; routes stay registered.
void CloudServer::clear_requests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

} // namespace zvf_test
