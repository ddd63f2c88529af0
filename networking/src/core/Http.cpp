#include "Http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/format.hpp>
#include <curl/curl.h>
#include <openssl/err.h>

#include "LogMask.h"
#include "core/CallStop.h"
#include "core/CurlSockets.h"
#include "core/ProcessEnd.h"
#include "core/LogText.h"
#include "core/UploadFile.h"
#include "core/Version.h"
#include "StartThread.h"

namespace ZVF {

namespace {

constexpr size_t kDefaultSizeLimit = 1073741824; // 1 GiB
constexpr long kDefaultConnectTimeout = 10;
constexpr size_t kTraceChunkLimit = 3072;
// libcurl's own default limit of redirects in a row.
constexpr int kMaxRedirects = 30;
// A transfer moving less than this many bytes per second for this long is
// given up, so that a stalled peer cannot block a thread forever while a
// slow but moving 1 GiB upload still completes.
constexpr long kLowSpeedBytes = 1;
constexpr long kLowSpeedSeconds = 60;

// The extra headers and the error hook are never destroyed: request
// threads, and a destroy from a host's at-exit handler, read them while the
// process ends.
std::mutex g_headers_mutex;
std::map<std::string, std::string>& extra_headers()
{
    static auto* headers = new std::map<std::string, std::string>;
    return *headers;
}

// The hook is called with no lock held, so that its receiver may call back
// in (and even remove the hook); replacing it waits for the calls still
// running on other threads. Each hook counts its own calls.
struct ErrorHook {
    HttpErrorHook fn;
    const void* owner = nullptr;
    std::shared_ptr<Occupancy> calls;
};
std::mutex g_error_hook_mutex;
ErrorHook& error_hook()
{
    static auto* hook = new ErrorHook;
    return *hook;
}

// Takes the hook out and waits, until the deadline, for its calls on other
// threads; the hook's function object goes here, outside the lock.
void retire_error_hook(ErrorHook old, std::chrono::steady_clock::time_point deadline)
{
    if (old.calls)
        old.calls->close_and_wait(deadline);
}

std::mutex g_http_log_mutex;
FILE* g_http_log_file = nullptr;

// libcurl's global initialisation, once per process and never cleaned up:
// a transfer, or a destroy from a host's at-exit handler, may still run
// while the process ends.
struct CurlGlobalInit {
    std::string message;
    CurlGlobalInit()
    {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
            message = "CURL initialization failed. See the log for additional details.";
    }

    static const CurlGlobalInit& instance()
    {
        static const CurlGlobalInit* init = new CurlGlobalInit;
        return *init;
    }
};

// Requests running on threads of their own, so that tear-down can cancel
// them and wait for their callbacks to end.
struct AsyncRequests {
    struct Entry {
        std::weak_ptr<Http> request;
        // Who made it (an account manager's requests); null for none.
        std::shared_ptr<Occupancy> owner;
    };
    std::mutex mutex;
    std::list<Entry> running;
    // Every request's thread, from its start to its last step.
    Occupancy all;

    // Never destroyed: a detached request thread may still finish while
    // the process exits.
    static AsyncRequests& instance()
    {
        static AsyncRequests* requests = new AsyncRequests;
        return *requests;
    }
};

// Cancels the running requests that `mine` picks and waits until the
// deadline for `threads` to empty; true when none is left but the calling
// thread's own request (a tear-down from one of its callbacks).
template <typename Mine>
bool cancel_async_requests(Mine mine, Occupancy& threads, std::chrono::steady_clock::time_point deadline)
{
    AsyncRequests& requests = AsyncRequests::instance();
    {
        std::lock_guard<std::mutex> lock(requests.mutex);
        for (auto& entry : requests.running) {
            if (!mine(entry))
                continue;
            if (auto request = entry.request.lock())
                request->cancel();
        }
    }
    return threads.wait(deadline);
}

// Scheme, host and port of a URL, the port filled in from the scheme.
bool url_origin(const std::string& url, std::string& origin)
{
    CURLU* handle = curl_url();
    if (!handle)
        return false;
    bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* text = nullptr;
        if (!ok || curl_url_get(handle, part, &text, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) {
            ok = false;
            break;
        }
        std::string value = text;
        curl_free(text);
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        origin += value + "|";
    }
    curl_url_cleanup(handle);
    return ok;
}

// A header line that carries a credential: its value, less the scheme word
// ("Bearer ", "OSS "), and the key id and signature of a "id:signature"
// value are remembered for masking, the credentials held by the request. A
// token, a login, a key id and a security token stay valid after the
// request; a signature serves it alone.
void hold_header_secret(const std::string& name, const std::string& value, logmask::Held& held)
{
    std::string folded = name;
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) { return std::tolower(c); });
    if (folded != "authorization" && folded != "x-oss-security-token" && folded != "x-amz-security-token")
        return;
    const size_t blank = value.find(' ');
    const std::string credential = blank == std::string::npos ? value : value.substr(blank + 1);
    const size_t colon = folded == "authorization" ? credential.find(':') : std::string::npos;
    logmask::Batch secrets;
    if (colon == std::string::npos) {
        secrets.remember_credential(value);
        secrets.remember_credential(credential);
    } else {
        secrets.remember(value);
        secrets.remember(credential);
        secrets.remember_credential(credential.substr(0, colon));
        secrets.remember(credential.substr(colon + 1));
    }
    held.hold_also(secrets);
}

bool same_origin(const std::string& a, const std::string& b)
{
    std::string origin_a;
    std::string origin_b;
    return url_origin(a, origin_a) && url_origin(b, origin_b) && origin_a == origin_b;
}

int trace_function(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    const char* label = nullptr;
    switch (type) {
    case CURLINFO_HEADER_IN:
        label = "<= Recv header";
        break;
    case CURLINFO_HEADER_OUT:
        label = "=> Send header";
        break;
    case CURLINFO_DATA_IN:
        label = "<= Recv data";
        break;
    case CURLINFO_DATA_OUT:
        label = "=> Send data";
        break;
    default:
        return 0;
    }
    if (size > kTraceChunkLimit)
        return 0;
    std::lock_guard<std::mutex> lock(g_http_log_mutex);
    if (!g_http_log_file)
        return 0;
    // libcurl hands the data over in pieces: a secret may begin in one
    // chunk and end in the next.
    const std::string chunk = logmask::mask_text_piece(std::string_view(data, size));
    std::fprintf(g_http_log_file, "%s, %10.10lu bytes (0x%8.8lx)\n", label, static_cast<unsigned long>(chunk.size()),
                 static_cast<unsigned long>(chunk.size()));
    size_t column = 0;
    for (size_t i = 0; i < chunk.size(); ++i) {
        if (chunk[i] == '\r' && i + 1 < chunk.size() && chunk[i + 1] == '\n') {
            std::fputc('\n', g_http_log_file);
            column = 0;
            ++i;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(chunk[i]);
        std::fputc(c >= 0x20 && c < 0x80 ? c : '.', g_http_log_file);
        if (++column == 64) {
            std::fputc('\n', g_http_log_file);
            column = 0;
        }
    }
    if (column != 0)
        std::fputc('\n', g_http_log_file);
    std::fflush(g_http_log_file);
    return 0;
}

} // namespace

struct Http::priv {
    // The credentials the request carries (its URL's, its header lines' and
    // its login), held until it ends: an upload may run while many others
    // come and go.
    logmask::Held credentials;
    CURL* curl = nullptr;
    // The URL as libcurl reads it, handed to the request as it is: the login
    // it sends is the one read here, which the request holds.
    CURLU* parsed_url = nullptr;
    curl_httppost* form = nullptr;
    curl_httppost* form_end = nullptr;
    curl_mime* mime = nullptr;
    curl_slist* headerlist = nullptr;
    std::string buffer;
    std::deque<std::unique_ptr<UploadFile>> form_files;
    std::string postfields;
    char error_buffer[CURL_ERROR_SIZE + 1] = {};
    std::string headers;
    size_t limit = 0;
    std::atomic<bool> cancel{false};
    // The transfer's sockets: a cancel shuts them down, so that a transfer
    // that waits for its peer ends at once, not at libcurl's next progress
    // call up to a second later. Outlives the handle, whose clean-up (in
    // the destructor's body) closes the last connections through it.
    CurlSockets sockets;
    std::unique_ptr<UploadFile> putFile;
    std::thread http_thread;
    bool post_mode = false;
    bool upload_mode = false;
    bool error_hook = true;
    bool same_origin_redirects = false;
    std::shared_ptr<Occupancy> owner;

    CompleteFn completefn;
    ErrorFn errorfn;
    ProgressFn progressfn;
    IPCallbackFn ipresolvefn;
    HeaderCallbackFn headerfn;

    explicit priv(const std::string& url)
    {
        const std::string& init_message = CurlGlobalInit::instance().message;
        (void)init_message; // a failed global initialisation shows in every transfer
        curl = curl_easy_init();
        if (!curl)
            throw std::runtime_error("Could not construct Curl object");
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, trace_function);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kDefaultConnectTimeout);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
        // Parsed as libcurl parses a URL handed to it as text. One it
        // refuses goes as text, and fails alike once the request is made;
        // without memory for the parse, no URL is set and the request fails.
        parsed_url = curl_url();
        if (parsed_url && curl_url_set(parsed_url, CURLUPART_URL, url.c_str(),
                                       CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
            curl_url_cleanup(parsed_url);
            parsed_url = nullptr;
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        } else if (parsed_url) {
            curl_easy_setopt(curl, CURLOPT_CURLU, parsed_url);
        }
        curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
        // Peers are verified with the system's CA store unless ca_file() names
        // another bundle; only http and https are spoken, redirects included.
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytes);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
        sockets.attach(curl);
    }

    ~priv()
    {
        if (curl) {
            curl_easy_cleanup(curl);
            // The connections it closes may be TLS ones, on a host's thread.
            ERR_clear_error();
        }
        if (parsed_url)
            curl_url_cleanup(parsed_url);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        if (form)
            curl_formfree(form);
#pragma GCC diagnostic pop
        if (mime)
            curl_mime_free(mime);
        if (headerlist)
            curl_slist_free_all(headerlist);
    }

    void cancel_now()
    {
        cancel = true;
        sockets.cancel();
    }

    static size_t writecb(void* data, size_t size, size_t nmemb, void* userp)
    {
        auto* self = static_cast<priv*>(userp);
        const size_t realsize = size * nmemb;
        const size_t limit = self->limit > 0 ? self->limit : kDefaultSizeLimit;
        if (self->buffer.size() + realsize > limit)
            return 0; // libcurl stops with a write error
        self->buffer.append(static_cast<const char*>(data), realsize);
        return realsize;
    }

    static size_t headercb(char* data, size_t size, size_t nitems, void* userp)
    {
        auto* self = static_cast<priv*>(userp);
        const size_t realsize = size * nitems;
        if (self->headerfn) {
            self->headers.append(data, realsize);
            self->headerfn(self->headers);
        }
        return realsize;
    }

    static int xfercb(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
    {
        auto* self = static_cast<priv*>(userp);
        if (self->progressfn) {
            curl_off_t speed = 0;
            curl_easy_getinfo(self->curl, CURLINFO_SPEED_UPLOAD_T, &speed);
            Progress progress(static_cast<uint64_t>(dltotal), static_cast<uint64_t>(dlnow),
                              static_cast<uint64_t>(ultotal), static_cast<uint64_t>(ulnow),
                              static_cast<double>(speed));
            bool cancel = false;
            self->progressfn(progress, cancel);
            if (cancel)
                self->cancel = true;
        }
        // A transfer on the thread of a host call that has been asked to
        // stop (the agent is being destroyed) ends as a cancelled one.
        if (CallStop::requested())
            self->cancel = true;
        return self->cancel ? 1 : 0;
    }

    void set_post_body(const std::string& body) { postfields = body; }

    // The password of the URL's login as libcurl sends it: decoded, and as
    // the URL writes it.
    void remember_url_password(logmask::Batch& secrets) const
    {
        if (!parsed_url)
            return;
        for (const unsigned int flags : {0u, static_cast<unsigned int>(CURLU_URLDECODE)}) {
            char* password = nullptr;
            if (curl_url_get(parsed_url, CURLUPART_PASSWORD, &password, flags) == CURLUE_OK && password)
                secrets.remember_credential(password);
            curl_free(password);
        }
    }

    std::string curl_error(CURLcode code) const
    {
        return (boost::format("curl:%1%:%2% [Error %3%]") % curl_easy_strerror(code) % error_buffer %
                static_cast<int>(code))
            .str();
    }

    // Follows redirects by hand, and only those to the origin of the
    // request: libcurl would take the body along to any host.
    CURLcode perform_within_origin()
    {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        CURLcode res = CURLE_OK;
        for (int hops = 0;; ++hops) {
            res = curl_easy_perform(curl);
            long status = 0;
            char* location = nullptr;
            char* current = nullptr;
            if (res != CURLE_OK || curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
                status < 300 || status >= 400 ||
                curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location ||
                curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current ||
                hops >= kMaxRedirects || putFile || form || mime)
                return res;
            const std::string next = location;
            if (!same_origin(current, next))
                return res;
            // A parsed URL, while set, would stand for the text.
            curl_easy_setopt(curl, CURLOPT_CURLU, nullptr);
            curl_easy_setopt(curl, CURLOPT_URL, next.c_str());
            buffer.clear();
        }
    }

    void http_perform()
    {
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTREDIR, CURL_REDIR_POST_ALL);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, writecb);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, UploadFile::read);
        // The read function only ever gets a file of this request: libcurl's
        // default read data is the process's stdin FILE*.
        curl_easy_setopt(curl, CURLOPT_READDATA, putFile.get());
        if (upload_mode && !putFile)
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, headercb);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, xfercb);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        {
            // Verbose output only feeds the trace file; skip its cost without one.
            std::lock_guard<std::mutex> lock(g_http_log_mutex);
            curl_easy_setopt(curl, CURLOPT_VERBOSE, g_http_log_file ? 1L : 0L);
        }
        if (headerlist)
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerlist);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        if (form)
            curl_easy_setopt(curl, CURLOPT_HTTPPOST, form);
#pragma GCC diagnostic pop
        if (mime)
            curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
        if (!postfields.empty()) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postfields.c_str());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postfields.size()));
        } else if (post_mode && !form && !mime) {
            // A POST without a body announces an empty one instead of
            // waiting on an upload stream that does not exist.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        }

        const CURLcode res = same_origin_redirects ? perform_within_origin() : curl_easy_perform(curl);
        putFile.reset();
        sockets.sweep();
        // The request may have run on a host's thread: no error of its TLS
        // is left in that thread's OpenSSL queue for the host to find.
        ERR_clear_error();

        if (res == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            if (status >= 200 && status < 300) {
                if (completefn)
                    completefn(std::move(buffer), static_cast<unsigned>(status));
                char* ip = nullptr;
                if (ipresolvefn && curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip)
                    ipresolvefn(ip);
            } else if (status >= 400) {
                if (error_hook)
                    Http::call_global_handler(buffer, "", static_cast<unsigned>(status));
                if (errorfn)
                    errorfn(std::move(buffer), std::string(), static_cast<unsigned>(status));
            }
            return;
        }
        // A cancel may end the transfer from its sockets, as a failure.
        if (res == CURLE_ABORTED_BY_CALLBACK || cancel) {
            if (cancel) {
                if (progressfn) {
                    bool cancelled = true;
                    progressfn(Progress(), cancelled);
                }
            } else if (errorfn) {
                errorfn(std::move(buffer), "Error reading file for file upload", 0);
            }
            return;
        }
        if (!errorfn)
            return;
        if (res == CURLE_WRITE_ERROR || res == CURLE_FILESIZE_EXCEEDED) {
            const size_t effective = limit > 0 ? limit : kDefaultSizeLimit;
            errorfn(std::move(buffer),
                    (boost::format("HTTP body data size exceeded limit (%1% bytes)") % effective).str(), 0);
            return;
        }
        errorfn(std::move(buffer), curl_error(res), static_cast<unsigned>(res));
    }
};

Http::Http(const std::string& url) : p(std::make_unique<priv>(url))
{
    logmask::Batch secrets;
    secrets.remember_url(url);
    p->remember_url_password(secrets);
    p->credentials.hold_also(secrets);
    for (const auto& [name, value] : get_extra_headers())
        header(name, value);
}

Http::Http(Http&& other) noexcept : p(std::move(other.p)) {}

Http& Http::operator=(Http&& other) noexcept
{
    p = std::move(other.p);
    return *this;
}

Http::~Http()
{
    if (p && p->http_thread.joinable())
        p->http_thread.detach();
}

Http Http::get(std::string url)
{
    return Http(url);
}

Http Http::post(std::string url)
{
    Http http(url);
    curl_easy_setopt(http.p->curl, CURLOPT_POST, 1L);
    http.p->post_mode = true;
    return http;
}

Http Http::put(std::string url)
{
    Http http(url);
    curl_easy_setopt(http.p->curl, CURLOPT_UPLOAD, 1L);
    http.p->upload_mode = true;
    return http;
}

Http Http::put2(std::string url)
{
    Http http(url);
    curl_easy_setopt(http.p->curl, CURLOPT_CUSTOMREQUEST, "PUT");
    return http;
}

Http Http::patch(std::string url)
{
    Http http(url);
    curl_easy_setopt(http.p->curl, CURLOPT_CUSTOMREQUEST, "PATCH");
    return http;
}

Http Http::del(std::string url)
{
    Http http(url);
    curl_easy_setopt(http.p->curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    return http;
}

void Http::set_extra_headers(std::map<std::string, std::string> headers)
{
    std::lock_guard<std::mutex> lock(g_headers_mutex);
    extra_headers().swap(headers);
}

std::map<std::string, std::string> Http::get_extra_headers()
{
    std::lock_guard<std::mutex> lock(g_headers_mutex);
    return extra_headers();
}

std::string Http::get_extra_header(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_headers_mutex);
    auto it = extra_headers().find(name);
    return it == extra_headers().end() ? std::string() : it->second;
}

void Http::register_global_handler(HttpErrorHook hook, const void* owner,
                                   std::chrono::steady_clock::time_point deadline)
{
    ErrorHook old;
    {
        std::lock_guard<std::mutex> lock(g_error_hook_mutex);
        old = std::move(error_hook());
        error_hook() = {std::move(hook), owner, std::make_shared<Occupancy>()};
    }
    retire_error_hook(std::move(old), deadline);
}

void Http::remove_global_handler(const void* owner, std::chrono::steady_clock::time_point deadline)
{
    ErrorHook old;
    {
        std::lock_guard<std::mutex> lock(g_error_hook_mutex);
        if (error_hook().owner != owner)
            return;
        old = std::exchange(error_hook(), ErrorHook{});
    }
    retire_error_hook(std::move(old), deadline);
}

void Http::call_global_handler(const std::string& body, const std::string& error, unsigned int status)
{
    HttpErrorHook hook;
    std::shared_ptr<Occupancy> calls;
    {
        std::lock_guard<std::mutex> lock(g_error_hook_mutex);
        if (!error_hook().fn)
            return;
        hook = error_hook().fn;
        calls = error_hook().calls;
    }
    // Counted until the copy of the hook is gone as well.
    Occupancy::Pass call(*calls);
    if (!call)
        return;
    hook(body, error, status);
    hook = nullptr;
}

std::string Http::tls_global_init()
{
    return CurlGlobalInit::instance().message;
}

std::string Http::tls_system_cert_store()
{
    return "";
}

bool Http::ca_file_supported()
{
    CurlGlobalInit::instance();
    CURL* curl = curl_easy_init();
    if (!curl)
        return true;
    bool supported = true;
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info)
        supported = info->backend != CURLSSLBACKEND_SCHANNEL && info->backend != CURLSSLBACKEND_SECURETRANSPORT;
    curl_easy_cleanup(curl);
    return supported;
}

bool Http::check_file_size(const std::string& path, size_t& size)
{
    size = static_cast<size_t>(boost::filesystem::file_size(path));
    return size < kDefaultSizeLimit;
}

std::string Http::url_encode(const std::string& text)
{
    CurlGlobalInit::instance();
    CURL* curl = curl_easy_init();
    if (!curl)
        return text;
    std::string result = text;
    if (char* out = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()))) {
        result = out;
        curl_free(out);
    }
    curl_easy_cleanup(curl);
    return result;
}

std::string Http::url_decode(const std::string& text)
{
    CurlGlobalInit::instance();
    CURL* curl = curl_easy_init();
    if (!curl)
        return text;
    std::string result = text;
    int length = 0;
    if (char* out = curl_easy_unescape(curl, text.c_str(), static_cast<int>(text.size()), &length)) {
        result.assign(out, static_cast<size_t>(length));
        curl_free(out);
    }
    curl_easy_cleanup(curl);
    return result;
}

std::string Http::get_filename_from_url(const std::string& url)
{
    const size_t query = url.find('?');
    if (query == std::string::npos || query == 0)
        return "";
    const std::string path = url.substr(0, query);
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return path.substr(slash + 1);
}

bool Http::enable_log(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600);
    FILE* file = ::fdopen(fd, "w+");
    if (!file) {
        ::close(fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(g_http_log_mutex);
    if (g_http_log_file)
        std::fclose(g_http_log_file);
    g_http_log_file = file;
    return true;
}

bool Http::disable_log()
{
    std::lock_guard<std::mutex> lock(g_http_log_mutex);
    if (g_http_log_file)
        std::fclose(g_http_log_file);
    g_http_log_file = nullptr;
    return true;
}

bool Http::cancel_all_async(std::chrono::milliseconds wait)
{
    return cancel_async_requests([](const AsyncRequests::Entry&) { return true; }, AsyncRequests::instance().all,
                                 std::chrono::steady_clock::now() + wait);
}

bool Http::cancel_async_of(const std::shared_ptr<Occupancy>& owner, std::chrono::steady_clock::time_point deadline)
{
    if (!owner)
        return true;
    return cancel_async_requests([&](const AsyncRequests::Entry& entry) { return entry.owner == owner; }, *owner,
                                 deadline);
}

Http& Http::owner(std::shared_ptr<Occupancy> owner)
{
    if (p)
        p->owner = std::move(owner);
    return *this;
}

Http& Http::timeout_connect(long seconds)
{
    if (p)
        curl_easy_setopt(p->curl, CURLOPT_CONNECTTIMEOUT, seconds < 1 ? kDefaultConnectTimeout : seconds);
    return *this;
}

Http& Http::timeout_max(long seconds)
{
    if (p)
        curl_easy_setopt(p->curl, CURLOPT_TIMEOUT, seconds < 0 ? 0L : seconds);
    return *this;
}

Http& Http::timeout_stall(long seconds)
{
    if (p)
        curl_easy_setopt(p->curl, CURLOPT_LOW_SPEED_TIME, seconds < 1 ? kLowSpeedSeconds : seconds);
    return *this;
}

Http& Http::https_only()
{
    if (p) {
        curl_easy_setopt(p->curl, CURLOPT_PROTOCOLS_STR, "https");
        curl_easy_setopt(p->curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    return *this;
}

Http& Http::http_1_1()
{
    if (p)
        curl_easy_setopt(p->curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    return *this;
}

Http& Http::size_limit(size_t bytes)
{
    if (p) {
        p->limit = bytes;
        // A reply that announces a larger body is refused before it is read.
        if (bytes > 0)
            curl_easy_setopt(p->curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bytes));
    }
    return *this;
}

Http& Http::header(std::string name, const std::string& value)
{
    constexpr std::string_view line_breaks("\r\n\0", 3);
    if (name.find_first_of(line_breaks) != std::string::npos || value.find_first_of(line_breaks) != std::string::npos)
        return *this;
    if (p) {
        hold_header_secret(name, value, p->credentials);
        name.append(": ").append(value);
        if (name == ": ")
            name = ":";
        p->headerlist = curl_slist_append(p->headerlist, name.c_str());
    }
    return *this;
}

Http& Http::remove_header(std::string name)
{
    if (p) {
        name.append(":");
        p->headerlist = curl_slist_append(p->headerlist, name.c_str());
    }
    return *this;
}

Http& Http::auth_basic(const std::string& user, const std::string& password)
{
    logmask::Batch login;
    login.remember_credential(password);
    p->credentials.hold_also(login);
    curl_easy_setopt(p->curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(p->curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(p->curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    return *this;
}

Http& Http::auth_digest(const std::string& user, const std::string& password)
{
    logmask::Batch login;
    login.remember_credential(password);
    p->credentials.hold_also(login);
    curl_easy_setopt(p->curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(p->curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(p->curl, CURLOPT_HTTPAUTH, CURLAUTH_DIGEST);
    return *this;
}

Http& Http::ca_file(const std::string& path)
{
    if (p && ca_file_supported())
        curl_easy_setopt(p->curl, CURLOPT_CAINFO, path.c_str());
    return *this;
}

// The legacy form interface is deprecated in libcurl but still what the
// upload peers were written against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

Http& Http::form_add(const std::string& name, const std::string& contents)
{
    if (p) {
        curl_formadd(&p->form, &p->form_end, CURLFORM_COPYNAME, name.c_str(), CURLFORM_COPYCONTENTS,
                     contents.c_str(), CURLFORM_END);
    }
    return *this;
}

Http& Http::form_add_file(const std::string& name, const std::string& path, const std::string& filename)
{
    if (p) {
        // Read through the request's read function; a file that cannot be
        // read gives an empty part.
        auto file = std::make_unique<UploadFile>(path);
        const long size = static_cast<long>(file->size());
        const std::string& shown = filename.empty() ? path : filename;
        curl_formadd(&p->form, &p->form_end, CURLFORM_COPYNAME, name.c_str(), CURLFORM_FILENAME, shown.c_str(),
                     CURLFORM_CONTENTTYPE, "application/octet-stream", CURLFORM_STREAM, file.get(),
                     CURLFORM_CONTENTSLENGTH, size, CURLFORM_END);
        p->form_files.push_back(std::move(file));
    }
    return *this;
}

#pragma GCC diagnostic pop

Http& Http::mime_form_add_text(const std::string& name, const std::string& value)
{
    if (p) {
        if (!p->mime)
            p->mime = curl_mime_init(p->curl);
        curl_mimepart* part = curl_mime_addpart(p->mime);
        curl_mime_name(part, name.c_str());
        curl_mime_type(part, "multipart/form-data");
        curl_mime_data(part, value.c_str(), value.size());
    }
    return *this;
}

Http& Http::mime_form_add_file(const std::string& filename, const std::string& path)
{
    if (p) {
        if (!p->mime)
            p->mime = curl_mime_init(p->curl);
        curl_mimepart* part = curl_mime_addpart(p->mime);
        curl_mime_name(part, "file");
        curl_mime_type(part, "multipart/form-data");
        // Read by us rather than libcurl, whose fopen() is not close-on-exec.
        // The part owns the file; one that cannot be read fails the request.
        auto file = std::make_unique<UploadFile>(path);
        const curl_off_t size = file->is_open() ? static_cast<curl_off_t>(file->size()) : -1;
        if (curl_mime_data_cb(part, size, UploadFile::read, UploadFile::seek, UploadFile::discard, file.get()) ==
            CURLE_OK)
            file.release();
        curl_mime_filename(part, filename.c_str());
    }
    return *this;
}

Http& Http::set_post_body(const std::string& body)
{
    if (p)
        p->set_post_body(body);
    return *this;
}

Http& Http::set_post_body(const boost::filesystem::path& path)
{
    if (p) {
        UploadFile file(path.string());
        std::string content;
        if (!file.read_rest(content))
            content.clear();
        p->set_post_body(content);
    }
    return *this;
}

Http& Http::set_del_body(const std::string& body)
{
    if (p)
        p->set_post_body(body);
    return *this;
}

Http& Http::set_put_body(const std::string& path)
{
    if (p) {
        auto file = std::make_unique<UploadFile>(path);
        if (file->is_open()) {
            curl_easy_setopt(p->curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file->size()));
            curl_easy_setopt(p->curl, CURLOPT_UPLOAD, 1L);
            p->upload_mode = true;
            p->putFile = std::move(file);
        }
    }
    return *this;
}

Http& Http::skip_error_hook()
{
    if (p)
        p->error_hook = false;
    return *this;
}

Http& Http::redirects_within_origin()
{
    if (p)
        p->same_origin_redirects = true;
    return *this;
}

Http& Http::on_complete(CompleteFn fn)
{
    if (p)
        p->completefn = std::move(fn);
    return *this;
}

Http& Http::on_error(ErrorFn fn)
{
    if (p)
        p->errorfn = std::move(fn);
    return *this;
}

Http& Http::on_progress(ProgressFn fn)
{
    if (p)
        p->progressfn = std::move(fn);
    return *this;
}

Http& Http::on_ip_resolve(IPCallbackFn fn)
{
    if (p)
        p->ipresolvefn = std::move(fn);
    return *this;
}

Http& Http::on_header_callback(HeaderCallbackFn fn)
{
    if (p)
        p->headerfn = std::move(fn);
    return *this;
}

void Http::cancel()
{
    if (p)
        p->cancel_now();
}

std::shared_ptr<Http> Http::perform()
{
    auto self = std::make_shared<Http>(std::move(*this));
    if (!self->p)
        return self;
    // Once the process ends, no request begins (but on its exiting thread):
    // none is started, and none of its functions is called.
    Occupancy::Hold work = process_end::hold_new(process_end::work());
    if (!work)
        return self;
    AsyncRequests& requests = AsyncRequests::instance();
    std::list<AsyncRequests::Entry>::iterator entry;
    {
        std::lock_guard<std::mutex> lock(requests.mutex);
        entry = requests.running.insert(requests.running.end(), {self, self->p->owner});
    }
    // Counted from here, before the thread runs: a cancel right after this
    // call waits for it. The thread's own passes take over once it runs, so
    // that a tear-down, or the process's end, from one of its callbacks
    // does not wait for the thread it runs on.
    struct Counts {
        Occupancy::Hold all, owner, work;
    };
    Counts counts{Occupancy::Hold(requests.all),
                  self->p->owner ? Occupancy::Hold(*self->p->owner) : Occupancy::Hold(), std::move(work)};
    try {
        self->p->http_thread = zvf_threads::start([self, entry, counts = std::move(counts)]() mutable {
            AsyncRequests& requests = AsyncRequests::instance();
            const std::shared_ptr<Occupancy> owner = self->p->owner;
            Occupancy::Pass work(process_end::work());
            Occupancy::Pass all(requests.all);
            std::optional<Occupancy::Pass> mine;
            if (owner)
                mine.emplace(*owner);
            counts = Counts{};
            self->p->http_perform();
            // The request (and its TLS state) goes before the thread counts
            // as ended: a tear-down that waited for it may be followed at
            // once by the process's exit.
            self.reset();
            std::lock_guard<std::mutex> lock(requests.mutex);
            requests.running.erase(entry);
        });
    } catch (...) {
        std::lock_guard<std::mutex> lock(requests.mutex);
        requests.running.erase(entry);
        throw;
    }
    return self;
}

void Http::perform_sync()
{
    if (!p)
        return;
    // Once the process ends, no request begins on a host thread either (but
    // on the exiting thread): it ends at once as a cancelled one.
    if (!process_end::may_start()) {
        if (p->progressfn) {
            bool cancelled = true;
            p->progressfn(Progress(), cancelled);
        }
        return;
    }
    p->http_perform();
}

std::ostream& operator<<(std::ostream& os, const Http::Progress& progress)
{
    return os << "Http::Progress(dltotal = " << progress.dltotal << ", dlnow = " << progress.dlnow
              << ", ultotal = " << progress.ultotal << ", ulnow = " << progress.ulnow << ")";
}

} // namespace ZVF
