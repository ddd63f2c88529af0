/*
 * Connects a Paho MQTT async client to the broker in the constructor and registers itself as the
 * client's callback. Messages arrive on the library's thread in message_arrived, which queues them
 * under m_mutex and signals m_arrived. next hands them out in arrival order and waits up to its
 * timeout. The client id adds this object's address to the prefix, so peers alive at the same time
 * get different ids.
 */
#include "MqttPeer.h"

namespace zvf_test {

MqttPeer::MqttPeer(const std::string& uri, const std::string& user, const std::string& password,
                   const std::string& ca_file, bool lasting)
    : m_client(uri, kClientIdPrefix + std::to_string(reinterpret_cast<uintptr_t>(this)), nullptr)
{
    m_client.set_callback(*this);
    mqtt::connect_options options;
    // A lasting peer keeps its session and reconnects by itself; otherwise the broker forgets the
    // session on disconnect.
    options.set_clean_session(!lasting);
    options.set_automatic_reconnect(lasting);
    // Lets many unacknowledged publishes, such as those from publish_nowait, be outstanding at
    // once.
    options.set_max_inflight(65535);
    if (!user.empty()) {
        options.set_user_name(user);
        options.set_password(password);
    }
    if (!ca_file.empty()) {
        mqtt::ssl_options ssl;
        ssl.set_trust_store(ca_file);
        options.set_ssl(ssl);
    }
    m_client.connect(options)->wait_for(std::chrono::seconds(10));
}

MqttPeer::~MqttPeer()
{
    try {
        // Errors while disconnecting are swallowed, since an exception must not leave a
        // destructor.
        if (m_client.is_connected())
            m_client.disconnect()->wait_for(std::chrono::seconds(5));
    } catch (...) {
    }
}

void MqttPeer::subscribe(const std::string& topic)
{
    m_client.subscribe(topic, 1)->wait_for(std::chrono::seconds(10));
}

void MqttPeer::publish(const std::string& topic, const std::string& payload, int qos)
{
    m_client.publish(mqtt::make_message(topic, payload, qos, false))->wait_for(std::chrono::seconds(10));
}

void MqttPeer::publish_nowait(const std::string& topic, const std::string& payload, int qos)
{
    m_client.publish(mqtt::make_message(topic, payload, qos, false));
}

std::optional<ReceivedMessage> MqttPeer::next(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate guards against spurious wake-ups; the result is nullopt when the timeout
    // passes with nothing queued.
    if (!m_arrived.wait_for(lock, timeout, [&] { return !m_messages.empty(); }))
        return std::nullopt;
    ReceivedMessage m = m_messages.front();
    m_messages.pop_front();
    return m;
}

void MqttPeer::message_arrived(mqtt::const_message_ptr msg)
{
    if (!msg)
        return;
    // Not get_topic() nor get_payload_str(): for a message without one they
    // give a static of the library's, destroyed at exit while its threads go on.
    const auto text = [](const mqtt::buffer_ref<char>& part) { return part ? part.str() : std::string(); };
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(
            {text(msg->get_topic_ref()), text(msg->get_payload_ref()), msg->is_retained(), msg->get_qos()});
    }
    m_arrived.notify_all();
}

} // namespace zvf_test
