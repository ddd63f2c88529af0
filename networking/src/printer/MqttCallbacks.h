#pragma once

#include <atomic>
#include <list>
#include <memory>
#include <string>

#include <mqtt/async_client.h>

namespace ZVF {

class AccountManager;

// "device/%1%/report" and "device/%1%/request".
std::string report_topic(const std::string& dev_id);
std::string request_topic(const std::string& dev_id);
// A device id may stand in a topic only as one plain level: not empty, and
// without '/', the wildcards '+' and '#', or NUL.
bool is_topic_safe_device_id(const std::string& dev_id);
// The second field of a topic cut at every run of '/', or "" with fewer than three fields.
std::string get_dev_id_from_topic(std::string topic);

// The cloud client's callback and the listener of its connects.
class cloud_conn_callback : public virtual mqtt::callback, public virtual mqtt::iaction_listener {
public:
    cloud_conn_callback(std::string client_id, AccountManager* owner);
    ~cloud_conn_callback() override = default;

    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    std::atomic<int32_t> m_retry_count{0};
    // A copy of the client's id: the client may be released on another
    // thread while a late event still arrives here.
    std::string m_client_id;
    AccountManager* m_owner;
};

// The listener of the cloud client's subscribe requests.
class action_listener : public virtual mqtt::iaction_listener {
public:
    action_listener(std::string name, AccountManager* owner) : m_name(std::move(name)), m_owner(owner) {}
    ~action_listener() override = default;

    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    std::string m_name;
    AccountManager* m_owner;
};

// Callback object of the LAN MQTT client.
class local_conn_callback : public virtual mqtt::callback {
public:
    explicit local_conn_callback(AccountManager& manager) : m_manager(manager) {}

private:
    AccountManager& m_manager;
};

} // namespace ZVF
