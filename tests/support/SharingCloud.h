#pragma once

// The model-sharing platform a host meets, on loopback over HTTPS: the
// design, staff-pick, rating and ticket routes of the cloud API, the storage
// configuration for rating pictures, and the storage itself, which checks
// every picture upload's signature as a real one does and refuses a wrong
// one. It adds its routes to a cloud server (a PrintCloud's, for publishing,
// or the example host's); tests replace single routes to inject faults.

#include <mutex>
#include <string>
#include <vector>

#include "CloudServer.h"

namespace zvf_test {

class SharingCloud {
public:
    // The storage's credentials, as the configuration hands them out.
    static constexpr const char* kBucket = "zvf-ratings";
    static constexpr const char* kKeyId = "AKID-test-7";
    static constexpr const char* kKeySecret = "sk-test-7/never-sent";
    static constexpr const char* kToken = "st-test-7";
    static constexpr const char* kCdn = "https://cdn.zelvoforge-test.com";
    static constexpr const char* kObjectPrefix = "/fabrovia/model/";

    static constexpr const char* kOssConfigPath = "/v1/user-service/my/ossconfig";
    static constexpr const char* kS3ConfigPath = "/v1/user-service/my/s3config";
    static constexpr const char* kStaffPickPath = "/v1/design-service/design/staffpick";
    static constexpr const char* kStaffPicks = R"({"total":1,"hits":[{"id":501,"title":"Benchy"}]})";
    static constexpr const char* kTicketPath = "/v1/user-service/user/ticket";
    static constexpr const char* kTicket = "TK-share-1";

    // A task whose printed model has an instance with a rating.
    static constexpr int kTaskId = 55;
    static constexpr int kInstanceId = 77;
    static constexpr int kRatingId = 88;
    static std::string task_path() { return "/v1/user-service/my/task/" + std::to_string(kTaskId); }
    static std::string rating_id_path() { return "/v1/comment-service/rating/inst/" + std::to_string(kInstanceId); }
    static std::string rating_path() { return "/v1/comment-service/rating/" + std::to_string(kRatingId); }
    static std::string design_path(const std::string& model_id) { return "/v1/design-service/model/" + model_id; }

    // The routes on `server`, which must outlive this object. The storage is
    // the same server under the bucket's host name: its endpoint is
    // "localhost:<port>" unless given, and the server's certificate must
    // name "<bucket>.localhost".
    explicit SharingCloud(CloudServer& server, std::string endpoint = "");
    SharingCloud(const SharingCloud&) = delete;
    SharingCloud& operator=(const SharingCloud&) = delete;

    // Puts every route back to its default reply (after a test replaced some).
    void serve();

    // The storage configuration that the cloud hands out.
    std::string storage_config() const;
    const std::string& endpoint() const { return m_endpoint; }

    // The model's design, found by the design lookup (unrouted models have none: 404).
    void design(const std::string& model_id, int design_id);

    struct StoredPicture {
        std::string path; // as requested: percent-encoded
        std::string scheme; // "AWS" or "OSS"
        std::string content_type;
        std::string body_md5;
        size_t size = 0;
    };
    // The pictures that the storage took, in order.
    std::vector<StoredPicture> stored() const;
    // The storage's reasons for the uploads it refused, in order.
    std::vector<std::string> refusals() const;

private:
    Reply store(const RecordedRequest& request);

    CloudServer& m_server;
    std::string m_endpoint;
    mutable std::mutex m_mutex;
    std::vector<StoredPicture> m_stored;
    std::vector<std::string> m_refusals;
};

// Base64 of HMAC-SHA1(key, data), as the storage computes it.
std::string storage_signature(const std::string& key, const std::string& data);

// The bytes in lower-case hexadecimal, a blank between two, as a storage
// quotes the text it signed.
std::string hex_bytes(const std::string& text);

} // namespace zvf_test
