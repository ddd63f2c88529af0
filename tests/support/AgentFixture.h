#pragma once

// An agent set up as a slicer would, in-process, with its API base pointed
// at the local cloud server.

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "CloudServer.h"
#include "TempDir.h"
#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

namespace zvf_test {

class AgentFixture : public ::testing::Test {
protected:
    TempDir config;
    CloudServer cloud;
    void* agent = nullptr;

    void SetUp() override { create_agent(); }

    void TearDown() override
    {
        if (g_zelvo_network_agent)
            zelvo_network_destroy_agent(g_zelvo_network_agent);
    }

    ZVF::AccountManager& manager() { return *g_zelvo_network_agent->m_account_manager; }

    void create_agent()
    {
        agent = zelvo_network_create_agent();
        ASSERT_EQ(zelvo_network_set_config_dir(agent, config.str()), 0);
        ASSERT_EQ(zelvo_network_init_log(agent), 0);
        ASSERT_EQ(zelvo_network_set_country_code(agent, "US"), 0);
        manager().set_host(cloud.base_url() + "/v1");
    }

    // Destroys and creates the agent again, as after a restart of the host.
    void restart()
    {
        ASSERT_EQ(zelvo_network_destroy_agent(agent), 0);
        create_agent();
    }

    // Destroys the agent (flushing the log) and returns the log's text.
    std::string finish_and_read_log()
    {
        zelvo_network_destroy_agent(agent);
        return read_file(only_log_file(config.path()));
    }

    std::filesystem::path config_file() const { return config.path() / "ZelvoNetworkEngine.conf"; }

    // The tracking events of that name waiting to be stored, oldest first.
    std::vector<ZVF::TrackingEvent> events(const std::string& name)
    {
        std::vector<ZVF::TrackingEvent> found;
        for (const auto& e : manager().m_tracking->pending_events()) {
            if (e.evt == name)
                found.push_back(e);
        }
        return found;
    }
};

// The stored configuration's plain text, zero padding included.
inline std::string decrypt_config(const std::filesystem::path& file)
{
    const std::string cipher = read_file(file);
    std::string plain(cipher.size() + 16, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(ZVF_TEST_CONFIG_KEY),
                       nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &n,
                      reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<int>(cipher.size()));
    EVP_CIPHER_CTX_free(ctx);
    plain.resize(static_cast<size_t>(n));
    return plain;
}

inline nlohmann::json stored_config(const std::filesystem::path& file)
{
    return nlohmann::json::parse(decrypt_config(file).c_str());
}

inline std::string sign_in_result(const std::string& token, const std::string& expires_in,
                                  const std::string& refresh_token, const std::string& refresh_expires_in,
                                  const std::string& uid = "42", const std::string& name = "Zo\xc3\xab")
{
    const nlohmann::json result = {
        {"code", 200},
        {"data",
         {{"token", token},
          {"expires_in", expires_in},
          {"refresh_token", refresh_token},
          {"refresh_expires_in", refresh_expires_in},
          {"user", {{"uid", uid}, {"account", "ann@example.org"}, {"avatar", "https://a/p.png"}, {"name", name}}}}}};
    return result.dump();
}

} // namespace zvf_test
