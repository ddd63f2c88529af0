#include "printer/MqttCallbacks.h"

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/format.hpp>

#include "core/AccountManager.h"
#include "core/Logging.h"

namespace ZVF {

namespace {

std::vector<std::string> topic_fields(const std::string& topic)
{
    std::vector<std::string> fields;
    boost::algorithm::split(fields, topic, boost::algorithm::is_any_of("/"), boost::algorithm::token_compress_on);
    return fields;
}

std::string user_id_property(AccountManager* owner)
{
    std::string user_id;
    owner->get_track_property_str("user_id", user_id);
    return user_id;
}

// Runs a handler on an MQTT library thread: nothing may escape into it.
template <typename Body>
void guarded(const char* where, Body&& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        get_logger()->error("{}, exception={}", where, e.what());
    } catch (...) {
        get_logger()->error("{}, exception=unknown", where);
    }
}

} // namespace

std::string report_topic(const std::string& dev_id)
{
    return (boost::format("device/%1%/report") % dev_id).str();
}

std::string request_topic(const std::string& dev_id)
{
    return (boost::format("device/%1%/request") % dev_id).str();
}

bool is_topic_safe_device_id(const std::string& dev_id)
{
    return !dev_id.empty() && dev_id.find_first_of(std::string("/+#\0", 4)) == std::string::npos;
}

std::string get_dev_id_from_topic(std::string topic)
{
    const std::vector<std::string> fields = topic_fields(topic);
    return fields.size() >= 3 ? fields[1] : std::string();
}

cloud_conn_callback::cloud_conn_callback(std::string client_id, AccountManager* owner)
    : m_client_id(std::move(client_id)), m_owner(owner)
{
}

void cloud_conn_callback::on_success(const mqtt::token&)
{
    guarded("cloud_conn_callback::on_success", [&] {
        // The MQTT library reports the success of one connect twice (once
        // for the request, once more when the client becomes connected);
        // the host hears of each connect once from here.
        if (!m_owner->m_cloud_connecting.exchange(false)) {
            get_logger()->trace("cloud_conn_callback::on_success, repeated report of cli id= {}", m_client_id);
            return;
        }
        get_logger()->info("cloud_conn_callback::on_success, Connection(mqtt) OK! cli id= {}", m_client_id);
        m_owner->call_host(&AccountManager::on_server_connected_fn, 0, 0);
    });
}

void cloud_conn_callback::connected(const std::string&)
{
    guarded("cloud_conn_callback::connected", [&] {
        get_logger()->info("cloud_conn_callback::connected!");
        nlohmann::json event = {{"result", "success"}, {"error_msg", ""}, {"user_id", user_id_property(m_owner)}};
        m_owner->track_event("start_mqtt_conn", event.dump());
        m_owner->call_host(&AccountManager::on_server_connected_fn, 0, 0);
    });
}

void cloud_conn_callback::on_failure(const mqtt::token& tok)
{
    guarded("cloud_conn_callback::on_failure", [&] {
        const int rc = tok.get_return_code();
        const int reason = static_cast<int>(tok.get_reason_code());
        get_logger()->info(
            "cloud_conn_callback::on_failure, Connection(mqtt) failed! return code = {}, reason code = {}, retry= {}",
            rc, reason, m_retry_count.fetch_add(1));
        m_owner->m_cloud_connecting = false;
        // Only the first failed connect of the account manager's life is recorded.
        int32_t expected = m_owner->m_cloud_conn_track_state.load();
        if (expected != 2 && m_owner->m_cloud_conn_track_state.compare_exchange_strong(expected, 2)) {
            nlohmann::json event = {
                {"result", "failed"},
                {"error_msg", "return code=" + std::to_string(rc) + ", reason code=" + std::to_string(reason)},
                {"user_id", user_id_property(m_owner)}};
            m_owner->track_event("start_mqtt_conn", event.dump());
        }
        m_owner->call_host(&AccountManager::on_server_connected_fn, rc, reason);
    });
}

void cloud_conn_callback::connection_lost(const std::string& cause)
{
    guarded("cloud_conn_callback::connection_lost", [&] {
        get_logger()->info("cloud_conn_callback::connection_lost!, cause = {}", cause);
        m_owner->track_event("mqtt_lost", "{}");
    });
}

void cloud_conn_callback::message_arrived(mqtt::const_message_ptr msg)
{
    guarded("cloud_conn_callback::message_arrived", [&] {
        const std::vector<std::string> fields = topic_fields(msg->get_topic());
        if (fields.size() < 3)
            return;
        const std::string& payload = msg->get_payload_str();
        get_logger()->trace("message topic:{}, payload={}", msg->get_topic(), payload);
        m_owner->call_host(&AccountManager::on_message_fn, fields[1], payload);
    });
}

void action_listener::on_success(const mqtt::token& tok)
{
    guarded("action_listener::on_success", [&] {
        if (auto topics = tok.get_topics()) {
            for (size_t i = 0; i < topics->size(); ++i) {
                const std::string topic = (*topics)[i];
                get_logger()->info("subscribe topic: {} success", topic);
                m_owner->call_host(&AccountManager::on_printer_connected_fn, get_dev_id_from_topic(topic));
            }
        }
        get_logger()->info("subscribe return code: {}", tok.get_return_code());
        get_logger()->info("subscribe reason code: {}", static_cast<int>(tok.get_reason_code()));
    });
}

void action_listener::on_failure(const mqtt::token& tok)
{
    guarded("action_listener::on_failure", [&] {
        if (auto topics = tok.get_topics()) {
            for (size_t i = 0; i < topics->size(); ++i)
                get_logger()->info("subscribe topic: {} failed", (*topics)[i]);
        }
        get_logger()->trace("subscribe return code: {}", tok.get_return_code());
        get_logger()->trace("subscribe reason code: {}", static_cast<int>(tok.get_reason_code()));
    });
}

} // namespace ZVF
