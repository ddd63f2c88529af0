#pragma once

// An MQTT client of the test's own on the test broker: subscribes, collects
// what arrives, publishes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <mqtt/async_client.h>

namespace zvf_test {

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
    int qos = 0;
};

class MqttPeer : public virtual mqtt::callback {
public:
    // Every peer's client id starts with this.
    static constexpr const char* kClientIdPrefix = "test-peer-";

    // uri "ssl://localhost:N" (ca_file required) or "tcp://127.0.0.1:N".
    // A lasting peer keeps its session and connects again when the broker
    // drops it: a broker frozen for longer than one and a half keep-alives
    // drops every client as it wakes, a loaded machine's test sometimes
    // freezes it that long, and the peer would lose its subscriptions and
    // what came for them meanwhile.
    MqttPeer(const std::string& uri, const std::string& user, const std::string& password,
             const std::string& ca_file = "", bool lasting = false);
    ~MqttPeer() override;

    void subscribe(const std::string& topic);
    void publish(const std::string& topic, const std::string& payload, int qos = 0);
    // Hands the message to the client library and returns at once.
    void publish_nowait(const std::string& topic, const std::string& payload, int qos = 0);
    std::optional<ReceivedMessage> next(std::chrono::milliseconds timeout);

    void message_arrived(mqtt::const_message_ptr msg) override;

private:
    mqtt::async_client m_client;
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::deque<ReceivedMessage> m_messages;
};

} // namespace zvf_test
