#include "printer/MqttCallbacks.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

#include "core/AccountManager.h"
#include "core/Logging.h"
#include "printer/MqttLink.h"

namespace ZVF {

namespace {

// A topic cut at every run of '/': its second field (empty with fewer than
// two) and whether it has three fields or more. Reports arrive thousands of
// times a second, so the fields are found in place rather than copied out.
struct TopicFields {
    std::string_view second;
    bool three_or_more = false;
};

TopicFields topic_fields(std::string_view topic)
{
    TopicFields fields;
    const size_t size = topic.size();
    size_t at = 0;
    while (at < size && topic[at] != '/')
        ++at;
    if (at == size)
        return fields; // no cut: one field
    while (at < size && topic[at] == '/')
        ++at;
    if (at == size)
        return fields; // the topic ends in its first cut: two fields
    const size_t second = at;
    while (at < size && topic[at] != '/')
        ++at;
    fields.second = topic.substr(second, at - second);
    fields.three_or_more = at < size;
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
        get_logger()->error("{}, exception={}", where, exception_text(e));
    } catch (...) {
        get_logger()->error("{}, exception=unknown", where);
    }
}

// A handler is counted in its agent for the whole of its run: a host
// callback inside it may destroy the agent, which is then freed only once
// the handler is done with it. No agent, nothing to count.
const std::shared_ptr<AgentLife>& life_of(const AccountManager* owner)
{
    static const auto* none = new const std::shared_ptr<AgentLife>;
    return owner != nullptr ? owner->life() : *none;
}

// A message's topic or payload. The library's own get_topic() and
// get_payload_str() give a static of theirs for a message without one,
// which the end of the process destroys while the library's threads may
// still deliver; this empty text is never destroyed.
const std::string& text_of(const mqtt::buffer_ref<char>& part)
{
    static const auto* none = new const std::string;
    return part ? part.str() : *none;
}

bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

bool is_port(const std::string& text)
{
    return all_digits(text) && text.size() <= 5 && text[0] != '0' && std::stoi(text) <= 65535;
}

std::vector<std::string> split_dots(const std::string& text)
{
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back().push_back(c);
    }
    return parts;
}

// Dotted decimal, four parts of 0 to 255, without leading zeros (which some
// resolvers read as octal).
bool is_ipv4(const std::string& text)
{
    const std::vector<std::string> parts = split_dots(text);
    if (parts.size() != 4)
        return false;
    return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
        return all_digits(p) && p.size() <= 3 && (p.size() == 1 || p[0] != '0') && std::stoi(p) <= 255;
    });
}

bool is_host_name(const std::string& text)
{
    if (text.empty() || text.size() > 253)
        return false;
    const std::vector<std::string> labels = split_dots(text);
    // A name of digits and dots only is an address, and must be a valid one.
    if (std::all_of(labels.begin(), labels.end(), all_digits))
        return is_ipv4(text);
    return std::all_of(labels.begin(), labels.end(), [](const std::string& label) {
        return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
               std::all_of(label.begin(), label.end(),
                           [](unsigned char c) { return std::isalnum(c) || c == '-'; });
    });
}

} // namespace

// "device/%1%/report" and "device/%1%/request" filled in by hand: every
// send builds one, and a format parser on that path only costs time (and
// its first use from several threads at once races in the C++ library's
// character tables).
std::string report_topic(const std::string& dev_id)
{
    return "device/" + dev_id + "/report";
}

std::string request_topic(const std::string& dev_id)
{
    return "device/" + dev_id + "/request";
}

namespace {

// One code point of well-formed UTF-8 at `at`: its value and length, or
// false for a byte that starts none, an overlong form, a surrogate or a
// value beyond U+10FFFF.
bool next_code_point(const std::string& text, size_t at, uint32_t& value, size_t& length)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    uint32_t minimum = 0;
    if (lead < 0x80) {
        value = lead;
        length = 1;
        return true;
    }
    if ((lead & 0xE0) == 0xC0) {
        value = lead & 0x1F;
        length = 2;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        value = lead & 0x0F;
        length = 3;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        value = lead & 0x07;
        length = 4;
        minimum = 0x10000;
    } else {
        return false;
    }
    if (at + length > text.size())
        return false;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    return value >= minimum && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

} // namespace

bool is_topic_safe_device_id(const std::string& dev_id)
{
    if (dev_id.empty() || dev_id.find_first_of("/+#") != std::string::npos)
        return false;
    // Brokers drop the whole session over a topic that is not well-formed
    // UTF-8 or holds a control character or a non-character.
    for (size_t at = 0; at < dev_id.size();) {
        uint32_t c = 0;
        size_t length = 0;
        if (!next_code_point(dev_id, at, c, length))
            return false;
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE)
            return false;
        at += length;
    }
    return true;
}

std::string get_dev_id_from_topic(std::string topic)
{
    const TopicFields fields = topic_fields(topic);
    return fields.three_or_more ? std::string(fields.second) : std::string();
}

void deliver_cloud_message(AccountManager& owner, const std::string& topic, const std::string& payload)
{
    const TopicFields fields = topic_fields(topic);
    if (!fields.three_or_more)
        return;
    if (logging_at(spdlog::level::trace))
        get_logger()->trace("message topic:{}, payload={}", topic, payload);
    owner.call_host(&AccountManager::on_message_fn, std::string(fields.second), payload);
}

bool is_printer_address(const std::string& address)
{
    const size_t colon = address.find(':');
    if (colon == std::string::npos)
        return is_host_name(address);
    return is_host_name(address.substr(0, colon)) && is_port(address.substr(colon + 1));
}

cloud_conn_callback::cloud_conn_callback(std::string client_id, AccountManager* owner,
                                         std::shared_ptr<LinkConnection> connected)
    : m_connected(std::move(connected)), m_client_id(std::move(client_id)), m_owner(owner)
{
    m_gate.set_tag(mqtt_handler_tag());
}

void cloud_conn_callback::on_success(const mqtt::token&)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    guarded("cloud_conn_callback::on_success", [&] {
        // The MQTT library reports the success of one connect twice (once
        // for the request, once more when the client becomes connected);
        // the host hears of each connect once from here.
        if (!m_owner->m_cloud_connecting.exchange(false)) {
            get_logger()->trace("cloud_conn_callback::on_success, repeated report of cli id= {}", m_client_id);
            return;
        }
        get_logger()->info("cloud_conn_callback::on_success, Connection(mqtt) OK! cli id= {}", m_client_id);
        m_connected->store(true);
        m_owner->call_host(&AccountManager::on_server_connected_fn, 0, 0);
    });
}

void cloud_conn_callback::connected(const std::string&)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    guarded("cloud_conn_callback::connected", [&] {
        get_logger()->info("cloud_conn_callback::connected!");
        m_connected->store(true);
        nlohmann::json event = {{"result", "success"}, {"error_msg", ""}, {"user_id", user_id_property(m_owner)}};
        m_owner->track_event("start_mqtt_conn", event.dump());
        m_owner->call_host(&AccountManager::on_server_connected_fn, 0, 0);
    });
}

void cloud_conn_callback::on_failure(const mqtt::token& tok)
{
    report_failure(tok.get_return_code(), static_cast<int>(tok.get_reason_code()));
}

void cloud_conn_callback::refused(int return_code)
{
    report_failure(return_code, 0);
}

void cloud_conn_callback::report_failure(int rc, int reason)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    m_connected->store(false);
    guarded("cloud_conn_callback::on_failure", [&] {
        get_logger()->info(
            "cloud_conn_callback::on_failure, Connection(mqtt) failed! return code = {}, reason code = {}, retry= {}",
            rc, reason, m_retry_count.fetch_add(1));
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
    // Only now may a poll start the next connect: the library ignores a
    // connect that arrives while it still finishes the failed one, and its
    // result would never come.
    m_owner->m_cloud_connecting = false;
}

void cloud_conn_callback::connection_lost(const std::string& cause)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    m_connected->store(false);
    guarded("cloud_conn_callback::connection_lost", [&] {
        get_logger()->info("cloud_conn_callback::connection_lost!, cause = {}", cause);
        m_owner->track_event("mqtt_lost", "{}");
    });
}

void cloud_conn_callback::message_arrived(mqtt::const_message_ptr msg)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    if (!msg)
        return;
    guarded("cloud_conn_callback::message_arrived", [&] {
        deliver_cloud_message(*m_owner, text_of(msg->get_topic_ref()), text_of(msg->get_payload_ref()));
    });
}

void action_listener::on_success(const mqtt::token& tok)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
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
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    guarded("action_listener::on_failure", [&] {
        if (auto topics = tok.get_topics()) {
            for (size_t i = 0; i < topics->size(); ++i)
                get_logger()->info("subscribe topic: {} failed", (*topics)[i]);
        }
        get_logger()->trace("subscribe return code: {}", tok.get_return_code());
        get_logger()->trace("subscribe reason code: {}", static_cast<int>(tok.get_reason_code()));
    });
}

local_conn_callback::local_conn_callback(AccountManager* owner, std::vector<std::string> topics,
                                         std::shared_ptr<LinkConnection> connected)
    : m_connected(std::move(connected)),
      m_owner(owner),
      m_topics(std::move(topics)),
      m_sub_listener("LanSubscriber_" + (m_topics.empty() ? std::string() : m_topics.front()), owner, m_gate)
{
    m_gate.set_tag(mqtt_handler_tag());
}

std::string local_conn_callback::first_device() const
{
    return m_topics.empty() ? std::string() : get_dev_id_from_topic(m_topics.front());
}

void local_conn_callback::connected(const std::string& cause)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    guarded("client_conn_callback::connected", [&] {
        get_logger()->info("client_conn_callback::connected!");
        m_connected->store(true);
        mqtt::async_client* client = m_client.load();
        if (!m_owner || !client)
            return;
        try {
            const std::string detail = client->get_server_uri().compare(0, 4, "ssl:") == 0 ? "ssl:" : cause;
            m_owner->call_host(&AccountManager::on_local_connect_fn, 0, first_device(), detail);
            // A clean session forgets the subscriptions with every loss.
            for (const std::string& topic : m_topics)
                client->subscribe(topic, 0, nullptr, m_sub_listener);
        } catch (const mqtt::exception& e) {
            get_logger()->info("client_conn_callback::connected, exception={}", e.what());
        }
    });
}

void local_conn_callback::on_success(const mqtt::token&)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    // The host hears of the connection from connected().
    guarded("client_conn_callback::on_success",
            [&] { get_logger()->info("client_conn_callback::on_success, Connection(mqtt) OK!"); });
}

void local_conn_callback::on_failure(const mqtt::token& tok)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    m_connected->store(false);
    guarded("client_conn_callback::on_failure", [&] {
        const int rc = tok.get_return_code();
        get_logger()->info(
            "client_conn_callback::on_failure, Connection(mqtt) failed! return code = {}, reason code = {}, retry={}",
            rc, static_cast<int>(tok.get_reason_code()), m_retry_count.load());
        if (!m_owner)
            return;
        try {
            m_owner->call_host(&AccountManager::on_local_connect_fn, 1, first_device(), std::to_string(rc));
        } catch (const mqtt::exception& e) {
            get_logger()->info("client_conn_callback::on_failure, exception={}", e.what());
        }
    });
}

void local_conn_callback::connection_lost(const std::string& cause)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    m_connected->store(false);
    guarded("client_conn_callback::connection_lost", [&] {
        get_logger()->info("client_conn_callback::connection_lost!, cause = {}", cause);
        ++m_retry_count;
        if (!m_owner)
            return;
        try {
            m_owner->call_host(&AccountManager::on_local_connect_fn, 2, first_device(), cause);
        } catch (const mqtt::exception& e) {
            get_logger()->info("client_conn_callback::connection_lost, exception={}", e.what());
        }
    });
}

void local_conn_callback::message_arrived(mqtt::const_message_ptr msg)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    if (!msg)
        return;
    guarded("client_conn_callback::message_arrived", [&] {
        const std::string& topic = text_of(msg->get_topic_ref());
        const std::string& payload = text_of(msg->get_payload_ref());
        get_logger()->trace("local message topic:{}, payload={}", topic, payload);
        if (!m_owner)
            return;
        // Unlike the cloud, a topic of fewer than three fields still
        // reaches the host, with an empty device id.
        try {
            m_owner->call_host(&AccountManager::on_local_message_fn, get_dev_id_from_topic(topic), payload);
        } catch (const mqtt::exception& e) {
            get_logger()->error("client_conn_callback::message_arrived, exception={}", e.what());
        }
    });
}

void sub_action_listener::on_success(const mqtt::token& tok)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    guarded("sub_action_listener::on_success", [&] {
        if (auto topics = tok.get_topics()) {
            for (size_t i = 0; i < topics->size(); ++i)
                get_logger()->info("subscribe topic:{} success", (*topics)[i]);
        }
        get_logger()->info("subscribe return code: {}", tok.get_return_code());
        get_logger()->info("subscribe reason code: {}", static_cast<int>(tok.get_reason_code()));
        record("success", tok);
    });
}

void sub_action_listener::on_failure(const mqtt::token& tok)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    AgentUse use(life_of(m_owner));
    if (!use)
        return;
    guarded("sub_action_listener::on_failure", [&] {
        if (auto topics = tok.get_topics()) {
            for (size_t i = 0; i < topics->size(); ++i)
                get_logger()->info("local subscribe topic:{} failed", (*topics)[i]);
        }
        get_logger()->info("local subscribe return code: {}", tok.get_return_code());
        get_logger()->info("local subscribe reason code: {}", static_cast<int>(tok.get_reason_code()));
        record("failed", tok);
    });
}

void sub_action_listener::record(const char* result, const mqtt::token& tok)
{
    if (!m_owner)
        return;
    std::string dev_id;
    m_owner->get_track_property_str("dev_id", dev_id);
    const nlohmann::json event = {{"result", result},
                                  {"error_msg", "return code=" + std::to_string(tok.get_return_code()) +
                                                    ", reason code=" +
                                                    std::to_string(static_cast<int>(tok.get_reason_code()))},
                                  {"dev_id", dev_id}};
    m_owner->track_event("start_mqtt_sub", event.dump());
}

} // namespace ZVF
