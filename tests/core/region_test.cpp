// Region endpoints chosen by country code.

#include <gtest/gtest.h>

#include "AgentFixture.h"

using zvf_test::AgentFixture;

// Adds nothing to AgentFixture; the tests use its agent, manager() and log helpers.
class Region : public AgentFixture {};

TEST_F(Region, CodesSelectTheirRows)
{
    struct Case {
        std::string code;
        std::string tutk;
        std::string wifi;
        std::string official_prefix;
    };
    // Each row pairs a country code with the tutk region, wifi code and official-host prefix it
    // must select. Lowercase "us" and the empty code both get the us region with wifi code DE,
    // because code matching is case-sensitive.
    const std::vector<Case> cases = {
        {"CN", "cn", "CN", "https://zelvoforge.cn"},
        {"US", "us", "US", "https://zelvoforge.com"},
        {"AWS", "us", "US", "https://portal.zelvoforge.net"},
        {"ENV_US_PRE", "asia", "CN", "https://portal-pre-us."},
        {"ENV_CN_PRE", "cn", "CN", "https://portal-pre."},
        {"ENV_CN_QA", "cn", "CN", "https://portal-qa."},
        {"ENV_CN_DEV", "cn", "CN", "https://portal-dev."},
        {"us", "us", "DE", "https://zelvoforge.com"}, // codes are case-sensitive
        {"", "us", "DE", "https://zelvoforge.com"},
    };
    // All rows run in order on one agent, so each row also checks that a new code replaces every
    // endpoint the previous code had set.
    for (const Case& c : cases) {
        ASSERT_EQ(zelvo_network_set_country_code(agent, c.code), 0);
        auto& am = manager();
        EXPECT_EQ(am.get_tutk_region(), c.tutk) << c.code;
        EXPECT_EQ(am.m_wifi_code, c.wifi) << c.code;
        // rfind(prefix, 0) can only match at position 0, so it returns 0 exactly when the host
        // starts with the prefix.
        EXPECT_EQ(zelvo_network_get_zelvoforge_host(agent).rfind(c.official_prefix, 0), 0u)
            << c.code << " " << zelvo_network_get_zelvoforge_host(agent);
        // get_host() returns the same IoT URL that the slicer-resource URL below is built from.
        EXPECT_EQ(am.get_host(), am.m_iot_url);
        EXPECT_EQ(am.get_emqx_server_host().rfind("ssl://", 0), 0u);
        // The last five characters must be the MQTT TLS port. For example, a host ending in
        // ":8883" passes, and one ending in ":1883" fails.
        EXPECT_EQ(am.get_emqx_server_host().substr(am.get_emqx_server_host().size() - 5), ":8883");
        EXPECT_EQ(zelvo_network_get_plintra_info_url(agent), am.m_iot_url + "/iot-service/api/slicer/resource");
    }
    // The last row set the empty code, so the stored country_code is empty too.
    EXPECT_EQ(manager().m_config["country_code"], "");
}

TEST_F(Region, PreReleaseUsLogsItsRow)
{
    ASSERT_EQ(zelvo_network_set_country_code(agent, "ENV_US_PRE"), 0);
    EXPECT_NE(manager().m_design_url.find("/en"), std::string::npos);
    const std::string log = finish_and_read_log();
    // The log writes the tutk region in upper case, although get_tutk_region() returns "asia" for
    // this code.
    EXPECT_NE(log.find("region update tutk = ASIA"), std::string::npos);
    EXPECT_NE(log.find("region update wifi_code = CN"), std::string::npos);
    EXPECT_NE(log.find("region update environment = -pre-us"), std::string::npos);
}

// Uses a bare AccountManager with no fixture and no country code set.
TEST(RegionBeforeCode, EmptyEndpoints)
{
    ZVF::AccountManager am;
    // With no IoT URL set, the slicer-info URL is just the relative path.
    EXPECT_EQ(am._get_slicer_info_url(), "/iot-service/api/slicer/resource");
    EXPECT_EQ(am.get_official_server_host(), "");
    EXPECT_EQ(am.get_tutk_region(), "");
}
