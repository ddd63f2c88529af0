#pragma once

// The cloud that usage tracking meets, added to a CloudServer: the key
// service, the upload-URL service and the object storage behind its
// presigned URLs. It records what storage received, and opens it: the
// cipher text is decrypted with OpenSSL and the zip read by Python's
// zipfile, neither of which shares code with the plug-in.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CloudServer.h"

namespace zvf_test {

class TrackingCloud {
public:
    static constexpr const char* kKeyPath = "/v1/analysis-st/tag/";
    static constexpr const char* kUploadPath = "/v1/iot-service/api/user/upload";
    static constexpr const char* kObjectDir = "/oss/track/";
    // The presigned URLs' query: what the log must never show.
    static constexpr const char* kSignature = "signature=track-s3cr3t";

    // The key the key service hands out (until key_reply replaces it).
    std::string secret = "0123456789abcdef0123456789abcdef";
    std::string iv = "fedcba9876543210";
    std::string tag = "T1";

    // The routes on `server`, which must outlive this object; presigned URLs
    // point at `storage_base` ("https://host:port"), the server's own base
    // URL when empty. Storage must be reached over https. The upload-URL
    // route is shared with the print cloud's: requests that are not for a
    // tracking file go to the handler that was there before (add this one
    // after a PrintCloud on the same server).
    explicit TrackingCloud(CloudServer& server, std::string storage_base = "");
    TrackingCloud(const TrackingCloud&) = delete;
    TrackingCloud& operator=(const TrackingCloud&) = delete;

    // Every later key request gets this reply; none restores the key above.
    void key_reply(std::optional<Reply> reply);
    // Every later upload-URL request gets this reply; none restores the URLs.
    void upload_url_reply(std::optional<Reply> reply);
    // The next `times` PUTs to storage (every later one when negative) get
    // this reply; the others, the answer with the ETag of the body.
    void storage_reply(std::optional<Reply> reply, int times = -1);

    struct Upload {
        std::string name; // the file name the URL was asked for
        std::string body; // what storage received
        int status;       // what storage answered
        std::chrono::steady_clock::time_point at;
    };
    // The PUTs storage received, in order.
    std::vector<Upload> uploads() const;

    size_t key_requests() const;
    // When each key request arrived.
    std::vector<std::chrono::steady_clock::time_point> key_request_times() const;
    size_t url_requests() const;
    size_t puts() const;

    // AES-256-CBC with the first 32 bytes of the secret and 16 of the iv;
    // empty when the padding does not check out.
    static std::string decrypt(const std::string& cipher, const std::string& secret, const std::string& iv);
    std::string decrypt(const std::string& cipher) const { return decrypt(cipher, secret, iv); }

    struct Entry {
        std::string name;
        int compress_type = -1; // 8: deflate
        int flag_bits = -1;
        size_t extra_size = 0;
        std::string comment;
        std::string text;
    };
    struct Archive {
        bool ok = false; // a zip archive that Python reads and tests good
        std::string error;
        std::string comment;
        std::vector<Entry> entries;
    };
    // Reads a zip archive with Python's zipfile (python3 must be installed).
    static Archive open_archive(const std::string& bytes);

    // Splits a text into its lines; true in `terminated` when the last one
    // ends with a line feed.
    static std::vector<std::string> lines(const std::string& text, bool* terminated = nullptr);

private:
    CloudServer& m_server;
    std::string m_storage_base;
    CloudServer::Handler m_other_uploads;
    mutable std::mutex m_mutex;
    std::optional<Reply> m_key_reply;
    std::optional<Reply> m_url_reply;
    std::optional<Reply> m_storage_reply;
    int m_storage_reply_times = -1;
    std::vector<Upload> m_uploads;
    std::vector<std::chrono::steady_clock::time_point> m_key_times;
    size_t m_url_requests = 0;
};

} // namespace zvf_test
