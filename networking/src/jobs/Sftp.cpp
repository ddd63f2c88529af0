#include "jobs/Sftp.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <optional>
#include <thread>

#include <boost/format.hpp>
#include <curl/curl.h>
#include <openssl/err.h>

#include "core/CallStop.h"
#include "core/CurlSockets.h"
#include "core/Http.h"
#include "core/LogText.h"
#include "core/SigpipeBlock.h"
#include "core/UploadFile.h"
#include "StartThread.h"

namespace ZVF {

namespace sftp_detail {

// libcurl's global initialisation for the uploader: once per process, its
// outcome kept, never cleaned up (an upload may still run while the process
// ends).
struct CurlInit {
    std::string message;
    CurlInit()
    {
        if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
            message = "CURL init has failed. ZelvoPlintra will be unable to establish network connections. See logs "
                      "for additional details.";
    }
    CurlInit(const CurlInit&) = delete;
    CurlInit& operator=(const CurlInit&) = delete;

    static const CurlInit& instance()
    {
        static const CurlInit* init = new CurlInit;
        return *init;
    }
};

bool is_port(const std::string& text)
{
    if (text.empty() || text.size() > 5)
        return false;
    for (unsigned char c : text) {
        if (!std::isdigit(c))
            return false;
    }
    const long port = std::stol(text);
    return port >= 1 && port <= 65535;
}

bool is_host_name(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    size_t label = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        if (!std::isalnum(c) && c != '-' && c != '_')
            return false;
        if ((c == '-') && (label == 0 || i + 1 == name.size() || name[i + 1] == '.'))
            return false;
        if (++label > 63)
            return false;
    }
    return label > 0;
}

// An IPv4 literal or host name, or a bracketed IPv6 literal, each with an
// optional ":port". Nothing else may reach the URL: the address comes from
// the host (and, through discovery, from the network), and a "/", "@" or
// "?" in it would send the login and the file elsewhere.
bool is_ftp_host(const std::string& host)
{
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos)
            return false;
        in6_addr address{};
        if (inet_pton(AF_INET6, host.substr(1, close - 1).c_str(), &address) != 1)
            return false;
        const std::string rest = host.substr(close + 1);
        return rest.empty() || (rest.front() == ':' && is_port(rest.substr(1)));
    }
    const size_t colon = host.find(':');
    if (colon == std::string::npos)
        return is_host_name(host);
    return is_host_name(host.substr(0, colon)) && is_port(host.substr(colon + 1));
}

} // namespace sftp_detail

struct Sftp::priv {
    CURL* curl = nullptr;
    std::string src_path;
    char error_buffer[CURL_ERROR_SIZE + 1] = {};
    std::atomic<bool> cancel{false};
    std::unique_ptr<UploadFile> src;
    std::thread thread;
    CompleteFn completefn;
    ErrorFn errorfn;
    ProgressFn progressfn;
    // Why the transfer must not start: libcurl's code and a detail.
    std::optional<std::pair<CURLcode, std::string>> refusal;
    // Kept out of the log while the transfer may use it.
    logmask::Held password;
    // What the transfer-information hook saw last.
    Progress last_progress;
    // Outlives the handle, whose clean-up (in the destructor's body) may
    // still close a socket through it.
    CurlSockets sockets;
    // How long a closing connection waits for the server to end it too.
    static constexpr std::chrono::seconds kCloseWait{10};

    explicit priv(const std::string& url)
    {
        tls_global_init();
        curl = curl_easy_init();
        if (!curl)
            return;
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp,ftps");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // The control connection is closed before the transfer returns:
        // its QUIT waits up to two minutes for the server's answer, which
        // never comes from a printer that took the file and then dropped
        // off the network. Inside the transfer the transfer-information
        // hook still runs, so a cancel or the agent's destruction ends that
        // wait; left open, the connection would be closed by the handle's
        // clean-up, where nothing can end it.
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        // Passive mode alone (no CURLOPT_FTPPORT): in active mode libcurl
        // takes the data connection with a plain accept(), which is not
        // close-on-exec, and not ours to cancel.
        sockets.attach(curl);
        // An upload ends when its data connection closes; the server must
        // have read it all by then (see close_gracefully). Meanwhile the
        // stops of the transfer are asked as during it.
        sockets.close_gracefully(kCloseWait, [this] {
            return xfercb(this, last_progress.dltotal, last_progress.dlnow, last_progress.ultotal,
                          last_progress.ulnow) != 0;
        });
    }

    ~priv()
    {
        if (curl) {
            // A connection libcurl still holds is closed here, with the same
            // writes, but without waiting for the server: the transfer's
            // stops cannot be asked outside it.
            sockets.close_gracefully(std::chrono::milliseconds(0), nullptr);
            SigpipeBlock no_sigpipe;
            curl_easy_cleanup(curl);
            // The clean-up may run on a host's thread.
            ERR_clear_error();
        }
    }

    void refuse(CURLcode code, std::string detail)
    {
        if (!refusal)
            refusal.emplace(code, std::move(detail));
    }

    // Only a regular file that can be read is read: a missing one, a
    // directory or a device is refused before the transfer, which would
    // otherwise read from nothing.
    void set_src_path(const std::string& path)
    {
        src_path = path;
        src = std::make_unique<UploadFile>(path);
        if (!src->is_open()) {
            src.reset();
            refuse(CURLE_READ_ERROR, "local file is missing or not a regular file");
            return;
        }
        if (curl) {
            curl_easy_setopt(curl, CURLOPT_READDATA, src.get());
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(src->size()));
        }
    }

    static int xfercb(void* userp, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow)
    {
        auto* self = static_cast<priv*>(userp);
        self->last_progress = Progress{dltotal, dlnow, ultotal, ulnow};
        if (self->progressfn) {
            bool stop = false;
            try {
                self->progressfn(Progress{dltotal, dlnow, ultotal, ulnow}, stop);
            } catch (...) {
                // libcurl must not see an exception: a callback that throws ends the transfer.
                stop = true;
            }
            if (stop) {
                self->cancel = true;
                return 1;
            }
        }
        // An upload on the thread of a host call that has been asked to
        // stop (the agent is being destroyed) ends as a cancelled one.
        if (CallStop::requested())
            self->cancel = true;
        return self->cancel ? 1 : 0;
    }

    std::string curl_error(CURLcode code, const char* detail) const
    {
        return (boost::format("%1%:%2%@%3%") % curl_easy_strerror(code) % detail % static_cast<int>(code)).str();
    }

    int response_code() const
    {
        long code = 0;
        if (curl)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        return static_cast<int>(code);
    }

    void sftp_perform()
    {
        if (!refusal && !curl)
            refuse(CURLE_FAILED_INIT, "no transfer handle");
        if (refusal) {
            src.reset();
            if (errorfn)
                errorfn(0, curl_error(refusal->first, refusal->second.c_str()));
            return;
        }
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, UploadFile::read);
        // Without a file the read fails, never falls back to libcurl's default (stdin).
        curl_easy_setopt(curl, CURLOPT_READDATA, src.get());
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, xfercb);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);

        CURLcode res = CURLE_OK;
        {
            // The transfer ends with the QUIT and, over TLS, a close
            // notification, written to a server that may have gone.
            SigpipeBlock no_sigpipe;
            res = curl_easy_perform(curl);
        }
        src.reset();
        sockets.sweep();
        // The transfer may have run on a host's thread: no error of its
        // TLS is left in that thread's OpenSSL queue for the host to find.
        ERR_clear_error();

        if (res == CURLE_OK) {
            if (completefn)
                completefn("Transform complete");
        } else if (res == CURLE_ABORTED_BY_CALLBACK && cancel) {
            if (progressfn) {
                bool stopped = true;
                progressfn(Progress{}, stopped);
            }
        } else if (res == CURLE_ABORTED_BY_CALLBACK) {
            if (errorfn)
                errorfn(response_code(), "Error reading file for file upload");
        } else if (errorfn) {
            errorfn(response_code(), curl_error(res, error_buffer));
        }
    }
};

Sftp::Sftp(const std::string& url) : p(std::make_unique<priv>(url)) {}

Sftp::Sftp(Sftp&& other) noexcept : p(std::move(other.p)) {}

Sftp::~Sftp()
{
    if (p && p->thread.joinable())
        p->thread.detach();
}

Sftp Sftp::upload(std::string host, bool ftps, std::string local_path, std::string remote_name, std::string user,
                  std::string password)
{
    const char* scheme = ftps ? "ftps" : "ftp";
    const bool host_ok = sftp_detail::is_ftp_host(host);
    // An unusable address leaves the URL without it; the transfer is refused anyway.
    Sftp request((boost::format("%1%://%2%/%3%") % scheme % (host_ok ? host : "") % remote_name).str());
    if (!host_ok)
        request.p->refuse(CURLE_URL_MALFORMAT, "printer address refused");
    // The encoded name must still name a file of the login directory.
    if (remote_name.empty() || remote_name == "." || remote_name == ".." ||
        remote_name.find('/') != std::string::npos)
        request.p->refuse(CURLE_URL_MALFORMAT, "remote file name refused");
    request.p->password.hold({password});
    if (CURL* curl = request.p->curl) {
        curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
        if (ftps) {
            curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
        }
    }
    request.p->set_src_path(local_path);
    return request;
}

Sftp& Sftp::on_complete(CompleteFn fn)
{
    if (p)
        p->completefn = std::move(fn);
    return *this;
}

Sftp& Sftp::on_error(ErrorFn fn)
{
    if (p)
        p->errorfn = std::move(fn);
    return *this;
}

Sftp& Sftp::on_progress(ProgressFn fn)
{
    if (p)
        p->progressfn = std::move(fn);
    return *this;
}

Sftp& Sftp::ca_file(const std::string& path)
{
    if (p && path.empty()) {
        p->refuse(CURLE_SSL_CACERT_BADFILE, "no certificate authority file");
        return *this;
    }
    if (p && p->curl && Http::ca_file_supported()) {
        curl_easy_setopt(p->curl, CURLOPT_CAINFO, path.c_str());
        // The file alone: no directory of further authorities.
        curl_easy_setopt(p->curl, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    return *this;
}

void Sftp::cancel()
{
    if (p)
        p->cancel = true;
}

void Sftp::perform_sync()
{
    if (p)
        p->sftp_perform();
}

std::shared_ptr<Sftp> Sftp::perform()
{
    auto self = std::make_shared<Sftp>(std::move(*this));
    if (self->p) {
        self->p->thread = zvf_threads::start([self]() {
            try {
                self->p->sftp_perform();
            } catch (...) {
                // A callback threw on a thread of ours: nothing is left to tell.
            }
        });
    }
    return self;
}

std::string Sftp::tls_global_init()
{
    return sftp_detail::CurlInit::instance().message;
}

std::string Sftp::tls_system_cert_store()
{
    return "";
}

} // namespace ZVF
