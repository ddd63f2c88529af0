#pragma once

// The cloud's task and project queries on loopback: routes that answer for
// one task of a printer, its job and its project with one profile of two
// plates, added to a cloud server that may serve other routes too. Tests
// replace single routes through the server to give other replies.

#include <string>

#include "CloudServer.h"

namespace zvf_test {

class QueryCloud {
public:
    static constexpr const char* kTaskDir = "/v1/iot-service/api/user/task/";
    static constexpr const char* kJobDir = "/v1/user-service/my/task/";
    static constexpr const char* kTaskListPath = "/v1/user-service/my/tasks";
    static constexpr const char* kProjectDir = "/v1/iot-service/api/user/project/";
    static constexpr const char* kProfileDir = "/v1/iot-service/api/user/profile/";

    // What the replies tell.
    static constexpr const char* kDeviceId = "DEV-01";
    static constexpr const char* kTaskId = "T-100";
    static constexpr int kJobId = 555;
    static constexpr const char* kProjectId = "P-200";
    static constexpr const char* kProfileId = "F-300";
    static constexpr int kPlateIndex = 2;

    // Adds the routes to `server`, which must outlive this object.
    explicit QueryCloud(CloudServer& server);
    QueryCloud(const QueryCloud&) = delete;
    QueryCloud& operator=(const QueryCloud&) = delete;

    // The replies the routes give.
    static std::string task_reply();
    static std::string job_reply();
    static std::string task_list_reply();
    static std::string project_reply();

    static std::string task_path(const std::string& task_id = kTaskId) { return kTaskDir + task_id; }
    static std::string job_path(int job_id = kJobId) { return kJobDir + std::to_string(job_id); }
    static std::string project_path(const std::string& project_id = kProjectId) { return kProjectDir + project_id; }

private:
    CloudServer& m_server;
};

} // namespace zvf_test
