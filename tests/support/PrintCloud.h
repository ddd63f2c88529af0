#pragma once

// The cloud a print job meets, on loopback over HTTPS: the project,
// notification, upload-URL, patch and task routes of the API and the
// object storage its presigned URLs point at, answering as for a job that
// succeeds. Tests replace single routes through server() to inject faults.
// It runs a server of its own, or adds its routes to a cloud server that
// already serves other routes (the example host's local cloud).

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CloudServer.h"

namespace zvf_test {

class PrintCloud {
public:
    static constexpr const char* kProjectPath = "/v1/iot-service/api/user/project";
    static constexpr const char* kNotificationPath = "/v1/iot-service/api/user/notification";
    static constexpr const char* kUploadPath = "/v1/iot-service/api/user/upload";
    static constexpr const char* kTaskPath = "/v1/user-service/my/task";
    static constexpr const char* kSettingPath = "/v1/user-service/my/setting";
    // Where the configuration file goes; G-code files go under kObjectDir.
    static constexpr const char* kConfigObjectPath = "/oss/config/profile.3mf";
    static constexpr const char* kObjectDir = "/oss/files/";
    // The presigned URLs' query: what the log must never show.
    static constexpr const char* kSignature = "signature=s3cr3t-sig";

    std::string project_id = "2001";
    std::string model_id = "M77";
    std::string profile_id = "3001";
    std::string ticket = "T-abc";
    long long job_id = 123456;

    // A server of its own: HTTPS with certificates the process trusts.
    explicit PrintCloud(const TestCerts& certs);
    // The routes on `server`, which must outlive this object; the
    // presigned URLs point at `storage_base` ("https://host:port"), the
    // server's own base URL when empty.
    explicit PrintCloud(CloudServer& server, std::string storage_base = "");
    PrintCloud(const PrintCloud&) = delete;
    PrintCloud& operator=(const PrintCloud&) = delete;

    CloudServer& server() { return *m_server; }
    // Where the presigned URLs point.
    std::string base_url() const { return m_storage_base; }
    // The API base the account manager is pointed at.
    std::string api_base() const { return m_server->base_url() + "/v1"; }
    std::string patch_path() const { return std::string(kProjectPath) + "/" + project_id; }
    std::string config_upload_url() const;

    // The "message" of the notification poll's replies, in order; the last
    // one repeats. Default: "success".
    void notification_messages(std::vector<std::string> messages);

    // The requests so far as "METHOD path", in order.
    std::vector<std::string> sequence() const;

private:
    void add_routes();

    std::unique_ptr<CloudServer> m_own_server;
    CloudServer* m_server;
    std::string m_storage_base;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_messages{"success"};
    size_t m_polls = 0;
};

} // namespace zvf_test
