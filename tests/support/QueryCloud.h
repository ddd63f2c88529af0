#pragma once

// The cloud's task and project queries on loopback: routes that answer for
// one task of a printer, its job and its project with one profile of two
// plates, added to a cloud server that may serve other routes too. Tests
// replace single routes through the server to give other replies.

#include <chrono>
#include <functional>
#include <future>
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

// The end of a query that fills its records on a thread of its own, as its
// completion function signals it.
class QueryEnd {
public:
    std::function<void()> done()
    {
        return [this] { m_promise.set_value(); };
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(30))
    {
        return m_future.wait_for(limit) == std::future_status::ready;
    }

private:
    std::promise<void> m_promise;
    std::future<void> m_future = m_promise.get_future();
};

} // namespace zvf_test
