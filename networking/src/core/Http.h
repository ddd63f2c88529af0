#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>

#include "core/Occupancy.h"

namespace ZVF {

// Sees every HTTP reply with a status of 400 or more: (body, error text, status).
using HttpErrorHook = std::function<void(std::string, std::string, unsigned int)>;

// One HTTP(S) request: built with a factory and chained setters, then run once
// on the calling thread (perform_sync) or on a thread of its own (perform).
// Outcomes arrive only through the callbacks.
class Http : public std::enable_shared_from_this<Http> {
public:
    struct Progress {
        uint64_t dltotal = 0;
        uint64_t dlnow = 0;
        uint64_t ultotal = 0;
        uint64_t ulnow = 0;
        double upload_speed = 0;

        Progress() = default;
        Progress(uint64_t dltotal, uint64_t dlnow, uint64_t ultotal, uint64_t ulnow, double upload_speed)
            : dltotal(dltotal), dlnow(dlnow), ultotal(ultotal), ulnow(ulnow), upload_speed(upload_speed)
        {
        }
    };

    using CompleteFn = std::function<void(std::string body, unsigned status)>;
    using ErrorFn = std::function<void(std::string body, std::string error, unsigned status)>;
    using ProgressFn = std::function<void(Progress, bool& cancel)>;
    using IPCallbackFn = std::function<void(std::string address)>;
    using HeaderCallbackFn = std::function<void(std::string headers)>;

    Http(Http&& other) noexcept;
    Http& operator=(Http&& other) noexcept;
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;
    ~Http();

    static Http get(std::string url);
    static Http post(std::string url);
    static Http put(std::string url);
    static Http put2(std::string url);
    static Http patch(std::string url);
    static Http del(std::string url);

    // Replaces the headers that every request built afterwards carries.
    static void set_extra_headers(std::map<std::string, std::string> headers);
    static std::map<std::string, std::string> get_extra_headers();
    // One entry of the extra headers, empty when absent.
    static std::string get_extra_header(const std::string& name);

    // Replaces the process-wide error hook; an empty function removes it.
    // Returns only once no call of the previous hook is still running, so
    // the owner of a removed hook may be destroyed right after, or at the
    // deadline (when every hook keeps its owner alive itself).
    static void register_global_handler(
        HttpErrorHook hook, const void* owner = nullptr,
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // Removes the hook if `owner` registered it, with the same guarantee,
    // or until the deadline (for a hook that keeps its owner alive itself).
    static void remove_global_handler(const void* owner, std::chrono::steady_clock::time_point deadline =
                                                             std::chrono::steady_clock::time_point::max());
    static void call_global_handler(const std::string& body, const std::string& error, unsigned int status);

    static std::string tls_global_init();
    static std::string tls_system_cert_store();
    static bool ca_file_supported();
    // Stores the file's size; true when it is below 1 GiB. A missing file throws.
    static bool check_file_size(const std::string& path, size_t& size);
    static std::string url_encode(const std::string& text);
    static std::string url_decode(const std::string& text);
    static std::string get_filename_from_url(const std::string& url);

    // The trace file: every header and data chunk of later transfers, with
    // credentials blanked out. Created owner-only.
    static bool enable_log(const std::string& path);
    static bool disable_log();

    // Cancels every request still running on a thread of its own and waits
    // up to `wait` for their threads to finish their callbacks. True when
    // none is left. Called from a request's own callback, it waits for the
    // others only.
    static bool cancel_all_async(std::chrono::milliseconds wait);
    // The same for the requests that `owner` made (see owner()), waiting
    // until the deadline: another owner's requests are left alone.
    static bool cancel_async_of(const std::shared_ptr<Occupancy>& owner,
                                std::chrono::steady_clock::time_point deadline);

    Http& timeout_connect(long seconds);
    Http& timeout_max(long seconds);
    // Gives the transfer up once it has moved less than one byte a second
    // for this many seconds; a slow but moving transfer goes on.
    Http& timeout_stall(long seconds);
    // Speaks https alone, on redirects too: no other scheme can be reached
    // through this request, whatever URL a reply hands over.
    Http& https_only();
    // HTTP/1.1 even where the peer offers HTTP/2, whose header names
    // arrive in lower case.
    Http& http_1_1();
    // A reply body above this size fails the request ("HTTP body data size
    // exceeded limit", status 0); one announced larger is not read at all.
    Http& size_limit(size_t bytes);
    // A header whose name or value holds a line break or NUL is not added:
    // it would reach the server as a line of its own.
    Http& header(std::string name, const std::string& value);
    Http& remove_header(std::string name);
    Http& auth_basic(const std::string& user, const std::string& password);
    Http& auth_digest(const std::string& user, const std::string& password);
    Http& ca_file(const std::string& path);
    Http& form_add(const std::string& name, const std::string& contents);
    Http& form_add_file(const std::string& name, const std::string& path, const std::string& filename = "");
    Http& mime_form_add_text(const std::string& name, const std::string& value);
    Http& mime_form_add_file(const std::string& filename, const std::string& path);
    Http& set_post_body(const std::string& body);
    // The whole file as the body; a file that cannot be read gives an empty body.
    Http& set_post_body(const boost::filesystem::path& path);
    Http& set_del_body(const std::string& body);
    Http& set_put_body(const std::string& path);

    // This request's failures do not reach the process-wide error hook; the
    // caller hands them on itself (call_global_handler) once it holds no
    // lock that the hook's receiver might need.
    Http& skip_error_hook();
    // Redirects are followed only within the same scheme, host and port
    // (for a request whose body carries credentials); a redirect elsewhere
    // ends the request with its 3xx status. For text bodies, not streams.
    Http& redirects_within_origin();

    // Who makes the request (an account manager's requests, counted here
    // while each runs on its thread), so that its tear-down cancels its
    // requests and no one else's, even those of a later owner at the same
    // address.
    Http& owner(std::shared_ptr<Occupancy> owner);

    Http& on_complete(CompleteFn fn);
    Http& on_error(ErrorFn fn);
    Http& on_progress(ProgressFn fn);
    Http& on_ip_resolve(IPCallbackFn fn);
    Http& on_header_callback(HeaderCallbackFn fn);

    void cancel();
    // Moves the request to a thread of its own and returns at once; the
    // thread keeps the request alive until its callbacks have returned.
    // Once the process has begun to end, nothing is started and no callback
    // called (but on the thread that ends it).
    std::shared_ptr<Http> perform();
    // Once the process has begun to end (but on the thread that ends it),
    // ends at once as a cancelled request.
    void perform_sync();

private:
    struct priv;
    explicit Http(const std::string& url);

    std::unique_ptr<priv> p;
};

std::ostream& operator<<(std::ostream& os, const Http::Progress& progress);

} // namespace ZVF
