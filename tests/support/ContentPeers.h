#pragma once

// Cloud content peers on loopback: the cloud's preset service served by the
// local cloud server, and a test-report server with basic authentication.
// Shared by the tests, the benchmarks and any host that wants to show presets
// and reports without the real cloud.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Base64.h"
#include "CloudServer.h"
#include "cloud/ReportServer.h"

namespace zvf_test {

struct CloudPreset {
    CloudPreset(std::string name, std::string setting_id, std::string category = "filament", bool is_public = false,
                std::string detail = "")
        : name(std::move(name)), setting_id(std::move(setting_id)), category(std::move(category)),
          is_public(is_public), detail(std::move(detail))
    {
    }

    std::string name;
    std::string setting_id;
    std::string category; // "printer", "filament" or "print"
    bool is_public;
    std::string detail; // the detail reply; empty gives preset_detail_body()
};

// A detail reply with one scalar of each kind in "setting" and a null
// "base_id", as the cloud sends for a preset made from scratch.
inline std::string preset_detail_body(const CloudPreset& preset)
{
    return R"({"message":"success","name":")" + preset.name + R"(","type":")" + preset.category +
           R"(","public":false,"base_id":null,"version":"2.0","filament_id":"F-)" + preset.setting_id +
           R"(","setting":{"nozzle_temperature":210,"retraction_length":0.80,"enable_support":true,)"
           R"("wipe":null,"layer_height":"0.2"}})";
}

// {"message":"success","printer":{"public":[...],"private":[...]},...}
inline std::string preset_list_body(const std::vector<CloudPreset>& presets)
{
    nlohmann::json reply = {{"message", "success"}};
    for (const char* category : {"printer", "filament", "print"})
        reply[category] = {{"public", nlohmann::json::array()}, {"private", nlohmann::json::array()}};
    for (const CloudPreset& preset : presets) {
        nlohmann::json entry = {{"name", preset.name}, {"setting_id", preset.setting_id}, {"version", "1.0"},
                                {"update_time", "2026-01-01 00:00:00"}};
        reply[preset.category][preset.is_public ? "public" : "private"].push_back(entry);
    }
    return reply.dump();
}

// The list under <api>/iot-service/api/slicer/setting (any version) and the
// details of every preset under .../setting/<id>.
inline void serve_presets(CloudServer& cloud, const std::vector<CloudPreset>& presets,
                          const std::string& api = "/v1")
{
    const std::string base = api + "/iot-service/api/slicer/setting";
    cloud.reply("GET", base, Reply::json(preset_list_body(presets)));
    for (const CloudPreset& preset : presets)
        cloud.reply("GET", base + "/" + preset.setting_id,
                    Reply::json(preset.detail.empty() ? preset_detail_body(preset) : preset.detail));
}

// n private presets "preset-000", "preset-001"... with ids "S000", "S001"...
inline std::vector<CloudPreset> numbered_presets(size_t n, const std::string& category = "filament")
{
    std::vector<CloudPreset> presets;
    for (size_t i = 0; i < n; ++i) {
        char number[24];
        std::snprintf(number, sizeof(number), "%03zu", i);
        presets.emplace_back(std::string("preset-") + number, std::string("S") + number, category);
    }
    return presets;
}

// A test-report server: GET /api/device_last_task_report?dev_id=<id> with
// basic authentication answers {"report_url": ...} for a known printer, 401
// without the right credentials and 404 for an unknown printer.
class ReportServer {
public:
    ReportServer(std::string user, std::string password)
        : m_user(std::move(user)), m_password(std::move(password))
    {
        server.on("GET", "/api/device_last_task_report", [this](const RecordedRequest& request) {
            if (request.header("Authorization") != "Basic " + base64(m_user + ":" + m_password))
                return Reply(401, "unauthorised", "text/plain", {{"WWW-Authenticate", "Basic realm=\"reports\""}});
            const std::string key = "dev_id=";
            const std::string dev_id =
                request.query.rfind(key, 0) == 0 ? percent_decode(request.query.substr(key.size())) : "";
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_reports.find(dev_id);
            if (found == m_reports.end())
                return Reply(404, R"({"message":"no report"})");
            return Reply::json(nlohmann::json{{"report_url", found->second}}.dump());
        });
    }

    void set_report(const std::string& dev_id, const std::string& url)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_reports[dev_id] = url;
    }

    // Points the plug-in's report-server settings (process environment) here.
    void export_settings() const
    {
        using Settings = ZVF::ReportServerSettings;
        setenv(Settings::kServerVariable, server.base_url().c_str(), 1);
        setenv(Settings::kUserVariable, m_user.c_str(), 1);
        setenv(Settings::kPasswordVariable, m_password.c_str(), 1);
    }

    static void clear_settings()
    {
        using Settings = ZVF::ReportServerSettings;
        unsetenv(Settings::kServerVariable);
        unsetenv(Settings::kUserVariable);
        unsetenv(Settings::kPasswordVariable);
    }

private:
    static std::string percent_decode(const std::string& text)
    {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '%' && i + 2 < text.size()) {
                out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                out += text[i];
            }
        }
        return out;
    }

    std::string m_user;
    std::string m_password;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_reports;

public:
    // Plain HTTP on 127.0.0.1; tests may add or replace routes. Declared last
    // so that it stops before the state its route reads goes away.
    CloudServer server;
};

} // namespace zvf_test
