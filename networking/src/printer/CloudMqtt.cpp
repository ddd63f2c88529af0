#include <boost/format.hpp>

#include "core/AccountManager.h"
#include "core/Logging.h"
#include "printer/MqttCallbacks.h"
#include "printer/TunnelMqtt.h"

namespace ZVF {

namespace {

std::string report_topic(const std::string& dev_id)
{
    return (boost::format("device/%1%/report") % dev_id).str();
}

} // namespace

bool AccountManager::is_mqtt_connected() const
{
    return m_cloud_client && m_cloud_client->is_connected();
}

void AccountManager::add_subscribe(std::string dev_id)
{
    const std::string topic = report_topic(dev_id);
    if (!is_mqtt_connected()) {
        get_logger()->info("add_subscribe failed, topic={}, mqtt_cli is disconnect or invalid!", topic);
        return;
    }
}

void AccountManager::del_subscribe(std::string dev_id)
{
    if (!is_mqtt_connected())
        return;
    (void)dev_id;
}

void AccountManager::set_monitor_machine(std::string dev_id)
{
    get_logger()->info("set monitor machine = {}", dev_id);
    std::string old;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        if (m_monitor_machine.empty() && dev_id.empty())
            return;
        old = m_monitor_machine;
        if (!m_config.is_object())
            m_config = nlohmann::json::object();
        m_config["last_monitor_machine"] = dev_id;
        m_monitor_machine = dev_id;
        m_config_touched = true;
    }
    if (!old.empty())
        del_subscribe(old);
    if (!dev_id.empty())
        add_subscribe(dev_id);
    if (m_tunnel)
        m_tunnel->switch_device(dev_id, "");
    m_tunnel_active = false;
}

void AccountManager::set_selected_machine(std::string dev_id)
{
    set_monitor_machine(dev_id);
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        if (!m_config.is_object())
            m_config = nlohmann::json::object();
        m_config["last_monitor_machine"] = dev_id;
        m_monitor_machine = dev_id;
        m_config_touched = true;
    }
    save_config();
}

int AccountManager::disconnect_mqtt()
{
    get_logger()->info("disconnect_mqtt");
    if (m_tunnel)
        m_tunnel->switch_device("", "");
    m_cloud_callback.reset();
    return 0;
}

std::string AccountManager::get_monitor_machine() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_monitor_machine;
}

} // namespace ZVF
