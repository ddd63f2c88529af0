#pragma once

// An agent set up as a slicer would, in-process, with a signed-in user and
// its API base pointed at the local HTTPS print cloud. The program's main
// must be trusted_ca_main.cpp.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AgentFixture.h"
#include "PrintCloud.h"
#include "TempDir.h"
#include "TrustedCa.h"
#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"
#include "zelvo_networking.h"

namespace zvf_test {

// One report of a job, and when it came.
struct Update {
    int stage;
    int code;
    std::string text;
    std::chrono::steady_clock::time_point at;

    bool operator==(const std::tuple<int, int, std::string>& other) const
    {
        return std::tie(stage, code, text) == std::tie(std::get<0>(other), std::get<1>(other), std::get<2>(other));
    }
};

inline std::ostream& operator<<(std::ostream& os, const Update& u)
{
    return os << "(" << u.stage << ", " << u.code << ", \"" << u.text << "\")";
}

class JobFixture : public ::testing::Test {
protected:
    TempDir config;
    TempDir files;
    PrintCloud cloud{trusted_certs()};
    void* agent = nullptr;
    std::vector<Update> updates;

    void SetUp() override
    {
        {
            // The property cache belongs to the process: no link state, no
            // firmware version left by another test.
            std::lock_guard<std::mutex> lock(ZVF::TrackingManager::m_property_mutex);
            ZVF::TrackingManager::cache_property() = nlohmann::json::object();
        }
        agent = zelvo_network_create_agent();
        ASSERT_EQ(zelvo_network_set_config_dir(agent, config.str()), 0);
        ASSERT_EQ(zelvo_network_init_log(agent), 0);
        ASSERT_EQ(zelvo_network_set_country_code(agent, "US"), 0);
        manager().set_host(cloud.api_base());
        ASSERT_EQ(zelvo_network_change_user(agent, sign_in_result("tok-A1", "7200", "ref-R1", "86400")), 0);
        ASSERT_TRUE(zelvo_network_is_user_login(agent));
    }

    void TearDown() override
    {
        // A failed job says why in its reports.
        if (HasFailure()) {
            for (const Update& u : updates)
                std::cerr << "report " << u << "\n";
        }
        if (g_zelvo_network_agent)
            zelvo_network_destroy_agent(g_zelvo_network_agent);
    }

    ZVF::AccountManager& manager() { return *g_zelvo_network_agent->m_account_manager; }

    // A file of `size` bytes: a repeating pattern up to 64 MiB, sparse above.
    std::string make_file(const std::string& name, uint64_t size)
    {
        const std::filesystem::path path = files.path() / name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (size <= (64u << 20)) {
            std::string block(1 << 16, '\0');
            for (size_t i = 0; i < block.size(); ++i)
                block[i] = static_cast<char>((i * 131 + name.size()) & 0xff);
            for (uint64_t left = size; left > 0;) {
                const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        } else {
            out.close();
            std::filesystem::resize_file(path, size);
        }
        return path.string();
    }

    // The print parameters of a job on plate 2 whose files exist.
    ZVF::PrintParams print_params(uint64_t gcode_size = 2621440)
    {
        ZVF::PrintParams p;
        p.dev_id = "DEV-01";
        p.project_name = "Benchy";
        p.profile_name = "0.2mm";
        p.config_3mf_path = make_file("config.3mf", 4096);
        p.gcode_3mf_path = make_file("plate.gcode.3mf", gcode_size);
        p.plate_index = 2;
        p.comments = "first try";
        p.dev_ip = "192.0.2.7";
        p.bed_leveling = true;
        p.timelapse = true;
        p.layer_inspect = true;
        p.bed_type = "textured";
        p.ori_profile_id = 9;
        p.ori_model_id = "OM1";
        return p;
    }

    ZVF::OnUpdateStatusFn recorder()
    {
        return [this](int stage, int code, std::string text) {
            updates.push_back({stage, code, std::move(text), std::chrono::steady_clock::now()});
        };
    }

    // The reports so far, as (stage, code, text).
    std::vector<std::tuple<int, int, std::string>> reports() const
    {
        std::vector<std::tuple<int, int, std::string>> out;
        for (const Update& u : updates)
            out.emplace_back(u.stage, u.code, u.text);
        return out;
    }

    // The tracking events recorded so far, as (key, content).
    std::vector<std::pair<std::string, nlohmann::json>> events()
    {
        std::vector<std::pair<std::string, nlohmann::json>> out;
        for (const auto& event : manager().m_tracking->pending_events())
            out.emplace_back(event.evt, event.content);
        return out;
    }

    // Destroys the agent (flushing the log) and returns the log's text.
    std::string finish_and_read_log()
    {
        zelvo_network_destroy_agent(agent);
        return read_file(only_log_file(config.path()));
    }
};

} // namespace zvf_test
