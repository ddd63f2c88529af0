/*
 * Fakes a print-cloud service by registering routes on a CloudServer, either one it owns or one it
 * is given. The routes answer project creation, configuration and model uploads, notification
 * polls, a PATCH and task creation with fixed values and the storage base. The upload routes add
 * object storage for each path they hand out. Notification polls reply from a scripted list under
 * m_mutex, and sequence lists the server's recorded requests as method and path.
 */
#include "PrintCloud.h"

#include <nlohmann/json.hpp>

#include "PercentText.h"
#include "TestCerts.h"

namespace zvf_test {

PrintCloud::PrintCloud(const TestCerts& certs)
    : m_own_server(std::make_unique<CloudServer>(certs)), m_server(m_own_server.get()),
      m_storage_base(m_server->base_url())
{
    add_routes();
}

// An empty storage_base means uploads go to the server itself.
PrintCloud::PrintCloud(CloudServer& server, std::string storage_base)
    : m_server(&server), m_storage_base(storage_base.empty() ? server.base_url() : std::move(storage_base))
{
    add_routes();
}

void PrintCloud::add_routes()
{
    using json = nlohmann::json;
    m_server->on("POST", kProjectPath, [this](const RecordedRequest& request) {
        // Parsing without exceptions gives a discarded value on bad JSON, which is not an object,
        // so the name is then empty.
        const json body = json::parse(request.body, nullptr, false);
        const std::string name = body.is_object() && body.contains("name") ? body["name"].get<std::string>() : "";
        return Reply::json(json{{"message", "success"},
                                {"project_id", project_id},
                                {"model_id", model_id},
                                {"name", name},
                                {"profile_id", profile_id},
                                {"upload_url", config_upload_url()},
                                {"upload_ticket", ticket}}
                               .dump());
    });
    m_server->object_storage(kConfigObjectPath);
    m_server->reply("PUT", kNotificationPath, Reply::json(R"({"message":"success"})"));
    m_server->on("GET", kNotificationPath, [this](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Each poll takes the next message and repeats the last one once the list is used up. With
        // {"a", "b"}, the polls return a, b, b, b.
        const std::string& message = m_messages[std::min(m_polls++, m_messages.size() - 1)];
        return Reply::json(json{{"message", message}}.dump());
    });
    // One presigned URL per "models" name, each with object storage behind it.
    m_server->on("GET", kUploadPath, [this](const RecordedRequest& request) {
        json urls = json::array();
        size_t start = 0;
        // Splits the query at each '&'. The <= lets the last pair through, and start then moves
        // past the end. For example, "models=a+b&x=1" yields one URL, for kObjectDir plus "a b".
        while (start <= request.query.size()) {
            size_t end = request.query.find('&', start);
            if (end == std::string::npos)
                end = request.query.size();
            const std::string pair = request.query.substr(start, end - start);
            if (pair.rfind("models=", 0) == 0) {
                const std::string path = kObjectDir + percent_decoded(pair.substr(7), true);
                m_server->object_storage(path);
                urls.push_back({{"url", m_storage_base + path + "?" + kSignature}});
            }
            start = end + 1;
        }
        return Reply::json(json{{"message", "success"}, {"urls", urls}}.dump());
    });
    m_server->reply("PATCH", patch_path(), Reply::json(R"({"message":"success"})"));
    m_server->on("POST", kTaskPath, [this](const RecordedRequest&) {
        return Reply::json(nlohmann::json{{"id", job_id}}.dump());
    });
}

std::string PrintCloud::config_upload_url() const
{
    return m_storage_base + kConfigObjectPath + "?" + kSignature;
}

void PrintCloud::notification_messages(std::vector<std::string> messages)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages = std::move(messages);
    // Restarts the polls from the first of the new messages.
    m_polls = 0;
}

std::vector<std::string> PrintCloud::sequence() const
{
    std::vector<std::string> out;
    for (const RecordedRequest& request : m_server->requests())
        out.push_back(request.method + " " + request.path);
    return out;
}

} // namespace zvf_test
