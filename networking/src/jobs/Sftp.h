#pragma once

// Uploads one local file to a printer's storage by FTP, or by FTP over
// implicit TLS, through libcurl's easy interface. A request object in the
// manner of ZVF::Http: built by a factory, callbacks attached by chaining,
// run once on the calling thread (perform_sync) or on a thread of its own
// (perform). It only uploads.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ZVF {

class Sftp : public std::enable_shared_from_this<Sftp> {
public:
    // The byte counts as libcurl reports them; only the upload pair matters.
    struct Progress {
        int64_t dltotal = 0;
        int64_t dlnow = 0;
        int64_t ultotal = 0;
        int64_t ulnow = 0;
    };

    using CompleteFn = std::function<void(std::string)>;
    // The server's last FTP response code (0 when none came) and the failure
    // text "<description>:<detail>@<libcurl result code>".
    using ErrorFn = std::function<void(int, std::string)>;
    // The counts and a flag that, once set, stops the transfer.
    using ProgressFn = std::function<void(Progress, bool&)>;

    // An upload of local_path to the login directory of the FTP server at
    // host ("name", "1.2.3.4" or "[v6]", each with an optional ":port"),
    // under remote_name, which the caller has URL-encoded. The credentials
    // go to the server as USER and PASS and never into the URL. With ftps
    // the whole session runs in implicit TLS, and the server's certificate
    // must chain to the file given with ca_file() (its name is not checked:
    // printers are reached by address). An address, remote name or local
    // file that cannot be used is refused before any connection: the error
    // callback gets 0 and a failure text with libcurl's code 3 (address,
    // name) or 26 (file).
    static Sftp upload(std::string host, bool ftps, std::string local_path, std::string remote_name,
                       std::string user, std::string password);

    // A request for the URL; only ftp and ftps are spoken.
    explicit Sftp(const std::string& url);
    Sftp(Sftp&& other) noexcept;
    Sftp(const Sftp&) = delete;
    Sftp& operator=(const Sftp&) = delete;
    Sftp& operator=(Sftp&&) = delete;
    ~Sftp();

    Sftp& on_complete(CompleteFn fn);
    Sftp& on_error(ErrorFn fn);
    Sftp& on_progress(ProgressFn fn);
    // The only certificate authorities trusted for the TLS session. An
    // empty path is refused before any connection (libcurl's code 77).
    Sftp& ca_file(const std::string& path);

    // Stops the transfer at its next progress tick; any thread.
    void cancel();
    void perform_sync();
    // Moves the request to a thread of its own, which keeps it alive until
    // its callbacks have run, and returns at once.
    std::shared_ptr<Sftp> perform();

    // libcurl's process-wide initialisation, once: empty, or why it failed.
    static std::string tls_global_init();
    static std::string tls_system_cert_store();

private:
    struct priv;
    std::unique_ptr<priv> p;
};

} // namespace ZVF
