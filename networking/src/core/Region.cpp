/*
 * Maps a region code to a row of service endpoints and copies that row into the AccountManager's
 * session fields, then points the host at the row's iot_url. Every field is written under
 * m_session_mutex in one locked section, and each getter reads under the same mutex, so a getter
 * sees either the old row's value or the new one's. m_host is set in a later, separate locked
 * section, so for a moment it can still hold the previous region's address.
 */
#include <boost/format.hpp>

#include "core/AccountManager.h"
#include "core/Logging.h"

namespace ZVF {

namespace {

// One deployment's endpoints. Every field points at a string literal, so a row found here stays
// valid for the whole run.
struct RegionRow {
    const char* code;
    const char* iot_url;
    const char* api_url;
    const char* mqtt_url;
    const char* tutk_region;
    const char* wifi_code;
    const char* base_domain;
    const char* environment;
    const char* design_url;
};

constexpr const char* kAwsBaseDomain = "zelvoforge.net";
constexpr const char* kAwsPortal = "https://portal.zelvoforge.net";

// Every deployment's endpoints, in one place. The last row serves every
// code without a row of its own.
constexpr RegionRow kRegions[] = {
    {"CN", "https://api.zelvoforge.cn/v1", "https://api.zelvoforge.cn/", "ssl://mqtt.zelvoforge.cn:8883", "CN", "CN",
     "zelvoforge.cn", "", "https://www.zelvoforge.cn"},
    {"US", "https://api.zelvoforge.com/v1", "https://api.zelvoforge.com/", "ssl://mqtt.zelvoforge.com:8883", "US", "US",
     "zelvoforge.com", "", "https://www.zelvoforge.com"},
    {"AWS", "https://api.zelvoforge.net/v1", "https://api.zelvoforge.net/", "ssl://mqtt.zelvoforge.com:8883", "US", "US",
     kAwsBaseDomain, "", "https://www.zelvoforge.net"},
    {"ENV_US_PRE", "https://api-pre-us.zelvoforge-test.com/v1", "https://api-pre-us.zelvoforge-test.com/",
     "ssl://mqtt-pre-us.zelvoforge-test.com:8883", "ASIA", "CN", "zelvoforge-test.com", "-pre-us",
     "https://portal-pre-us.zelvoforge-test.com/en"},
    {"ENV_CN_PRE", "https://api-pre.zelvoforge-test.com/v1", "https://api-pre.zelvoforge-test.com/",
     "ssl://mqtt-pre.zelvoforge-test.com:8883", "CN", "CN", "zelvoforge-test.com", "-pre",
     "https://portal-pre.zelvoforge-test.com"},
    {"ENV_CN_QA", "https://api-qa.zelvoforge-test.com/v1", "https://api-qa.zelvoforge-test.com/",
     "ssl://mqtt-qa.zelvoforge-test.com:8883", "CN", "CN", "zelvoforge-test.com", "-qa",
     "https://portal-qa.zelvoforge-test.com"},
    {"ENV_CN_DEV", "https://api-dev.zelvoforge-test.com/v1", "https://api-dev.zelvoforge-test.com/",
     "ssl://mqtt-dev.zelvoforge-test.com:8883", "CN", "CN", "zelvoforge-test.com", "-dev",
     "https://portal-dev.zelvoforge-test.com"},
    {"", "https://api.zelvoforge.com/v1", "https://api.zelvoforge.com/", "ssl://mqtt.zelvoforge.com:8883", "US", "DE",
     "zelvoforge.com", "", "https://www.zelvoforge.com"},
};

// Matches exactly and case-sensitively against every row but the last. For example, "US" returns
// the second row, while "us" or "DE" falls through to the last row, whose wifi_code is "DE".
const RegionRow& find_region(const std::string& code)
{
    constexpr size_t count = sizeof(kRegions) / sizeof(kRegions[0]);
    for (size_t i = 0; i + 1 < count; ++i) {
        if (code == kRegions[i].code)
            return kRegions[i];
    }
    return kRegions[count - 1];
}

} // namespace

// Records the code in the config and marks it touched. The lock is released before loading because
// load_servers_from_region takes the same non-recursive mutex.
int AccountManager::update_country_code(std::string code)
{
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        m_config["country_code"] = code;
        m_config_touched = true;
    }
    // Always returns 0, whatever the code, since an unknown code gets the last row.
    return load_servers_from_region(code);
}

int AccountManager::load_servers_from_region(std::string code)
{
    const RegionRow& row = find_region(code);
    // Copied out under the lock because set_host locks m_session_mutex itself; calling it with the
    // lock held would deadlock.
    std::string iot_url;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        m_iot_url = row.iot_url;
        m_api_url = row.api_url;
        m_mqtt_url = row.mqtt_url;
        m_tutk_region = row.tutk_region;
        m_wifi_code = row.wifi_code;
        m_base_domain = row.base_domain;
        m_environment = row.environment;
        m_design_url = row.design_url;
        iot_url = m_iot_url;
    }
    set_host(iot_url);
    auto log = get_logger();
    // The logs read the static row rather than the fields, so they need no lock.
    log->info("region update iot = {}", row.iot_url);
    log->info("region update api = {}", row.api_url);
    log->info("region update mqtt = {}", row.mqtt_url);
    log->info("region update tutk = {}", row.tutk_region);
    log->info("region update base domain = {}", row.base_domain);
    log->info("region update environment = {}", row.environment);
    log->info("region update wifi_code = {}", row.wifi_code);
    log->info("region update design = {}", row.design_url);
    return 0;
}

void AccountManager::set_host(std::string host)
{
    get_logger()->info("set host to {}", host);
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_host = std::move(host);
}

std::string AccountManager::get_host() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_host;
}

std::string AccountManager::get_official_server_host() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    // Until a region fills m_base_domain, callers get an empty address.
    if (m_base_domain.empty())
        return "";
    if (!m_environment.empty())
        return (boost::format("https://portal%1%.%2%") % m_environment % m_base_domain).str();
    if (m_base_domain != kAwsBaseDomain)
        return (boost::format("https://%1%") % m_base_domain).str();
    return kAwsPortal;
}

std::string AccountManager::get_emqx_server_host() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_mqtt_url;
}

std::string AccountManager::get_tutk_region() const
{
    std::string region;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        region = m_tutk_region;
    }
    // ASCII only: a locale's own case rules could turn "I" into a dotless i.
    for (char& c : region) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return region;
}

// get_host takes the lock itself. The result is the current host (a row's iot_url) followed by
// "/iot-service/api/slicer/resource".
std::string AccountManager::_get_slicer_info_url() const
{
    return (boost::format("%1%/iot-service/api/slicer/resource") % get_host()).str();
}

} // namespace ZVF
