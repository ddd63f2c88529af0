#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "core/Occupancy.h"
#include "printer/MqttLink.h"

namespace ZVF {

class AccountManager;

// "device/%1%/report" and "device/%1%/request".
std::string report_topic(const std::string& dev_id);
std::string request_topic(const std::string& dev_id);
// A device id may stand in a topic only as one plain level: not empty,
// well-formed UTF-8, without '/', the wildcards '+' and '#', control
// characters (NUL among them) or non-characters.
bool is_topic_safe_device_id(const std::string& dev_id);
// A printer's address as discovery reports it: a host name or an IPv4
// address with an optional ":port". A scheme would choose another transport
// (and peer) for the printer's access code, so none is accepted.
bool is_printer_address(const std::string& address);
// The second field of a topic cut at every run of '/', or "" with fewer than three fields.
std::string get_dev_id_from_topic(std::string topic);
// A printer message as the cloud broker delivers it: the device id from the
// topic and the payload to the host's cloud-message callback; a topic of
// fewer than three fields is dropped.
void deliver_cloud_message(AccountManager& owner, const std::string& topic, const std::string& payload);

// The cloud client's callback and the listener of its connects.
class cloud_conn_callback : public virtual mqtt::callback, public virtual mqtt::iaction_listener {
public:
    // `connected` is the link's connection state, which the handlers keep.
    cloud_conn_callback(std::string client_id, AccountManager* owner, std::shared_ptr<LinkConnection> connected);
    ~cloud_conn_callback() override = default;

    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

    // A connect that the library refused at once: reported as any failed connect.
    void refused(int return_code);

    // The occupancy of this object's handlers and of its client's subscribe listener.
    Occupancy& gate() { return m_gate; }

private:
    void report_failure(int return_code, int reason_code);

    Occupancy m_gate;
    const std::shared_ptr<LinkConnection> m_connected;
    std::atomic<int32_t> m_retry_count{0};
    // A copy of the client's id: the client may be released on another
    // thread while a late event still arrives here.
    std::string m_client_id;
    AccountManager* m_owner;
};

// The listener of the cloud client's subscribe requests.
class action_listener : public virtual mqtt::iaction_listener {
public:
    action_listener(std::string name, AccountManager* owner, Occupancy& gate)
        : m_name(std::move(name)), m_owner(owner), m_gate(gate)
    {
    }
    ~action_listener() override = default;

    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    std::string m_name;
    AccountManager* m_owner;
    Occupancy& m_gate;
};

// The listener of the LAN client's subscribe requests: logs the result and
// records it for tracking. One serves every request of its client.
class sub_action_listener : public virtual mqtt::iaction_listener {
public:
    sub_action_listener(std::string name, AccountManager* owner, Occupancy& gate)
        : m_name(std::move(name)), m_owner(owner), m_gate(gate)
    {
    }
    ~sub_action_listener() override = default;

    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    void record(const char* result, const mqtt::token& tok);

    std::string m_name;
    AccountManager* m_owner;
    Occupancy& m_gate;
};

// The LAN client's callback and the listener of its connect: reports the
// connection states and the printer's messages to the host and subscribes
// the topics whenever the connection comes up. It must outlive the client.
class local_conn_callback : public virtual mqtt::callback, public virtual mqtt::iaction_listener {
public:
    local_conn_callback(AccountManager* owner, std::vector<std::string> topics,
                        std::shared_ptr<LinkConnection> connected);
    // Set by the link's thread once the client exists, before its connect.
    void set_client(mqtt::async_client* client) { m_client = client; }
    ~local_conn_callback() override = default;

    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

    // The occupancy of this object's handlers and of its subscribe listener.
    Occupancy& gate() { return m_gate; }
    int32_t retry_count() const { return m_retry_count; }

private:
    std::string first_device() const;

    Occupancy m_gate;
    const std::shared_ptr<LinkConnection> m_connected;
    std::atomic<int32_t> m_retry_count{0};
    std::atomic<mqtt::async_client*> m_client{nullptr};
    AccountManager* m_owner;
    const std::vector<std::string> m_topics;
    sub_action_listener m_sub_listener;
};

} // namespace ZVF
