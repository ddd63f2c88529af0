// The direct MQTT connection to one printer on the local network, and the
// print client beside it.

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include <sys/random.h>

#include <boost/format.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/AccountManager.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "printer/MqttCallbacks.h"

namespace ZVF {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kLocalMaxInflight = 1000;
constexpr auto kLocalConnectTimeout = std::chrono::seconds(10);
constexpr auto kReconnectMin = std::chrono::seconds(3);
constexpr auto kReconnectMax = std::chrono::seconds(10);
constexpr auto kLocalDisconnectWait = std::chrono::seconds(10);
constexpr auto kPrintConnectTimeout = std::chrono::seconds(20);
constexpr auto kPrintConnectWait = std::chrono::seconds(10);
constexpr auto kPrintDisconnectWait = std::chrono::seconds(10);
constexpr size_t kSslPrefixLength = 6; // "ssl://"

// "plintra_client_id:" and the first four characters of a random UUID.
std::string draw_client_id()
{
    boost::uuids::uuid uuid{};
    size_t got = 0;
    while (got < uuid.size()) {
        const ssize_t n = getrandom(uuid.data + got, uuid.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    uuid.data[6] = static_cast<uint8_t>((uuid.data[6] & 0x0F) | 0x40); // version 4
    uuid.data[8] = static_cast<uint8_t>((uuid.data[8] & 0x3F) | 0x80); // RFC 4122 variant
    return (boost::format("%1%:%2%") % "plintra_client_id" % boost::uuids::to_string(uuid).substr(0, 4)).str();
}

// A LAN client with its callback object installed. The callback object
// (and the subscribe listener inside it) lives at least as long as the
// client that calls it.
std::shared_ptr<mqtt::async_client> make_local_client(const std::string& uri, const std::string& client_id,
                                                      AccountManager* owner, std::vector<std::string> topics,
                                                      std::shared_ptr<local_conn_callback>& callback)
{
    auto raw = std::make_unique<mqtt::async_client>(uri, client_id, AccountManager::local_create_options(), nullptr);
    callback = std::make_shared<local_conn_callback>(*raw, owner, std::move(topics));
    std::shared_ptr<mqtt::async_client> client(raw.release(),
                                               [keep = callback](mqtt::async_client* c) { delete c; });
    client->set_callback(*callback);
    return client;
}

// Disconnects (waiting until the deadline) and releases a LAN client taken
// out of the members, together with its callback object.
void retire_local_client(const void* owner, std::shared_ptr<mqtt::async_client> client,
                         std::shared_ptr<local_conn_callback> callback, Clock::time_point deadline)
{
    std::shared_ptr<CallbackGate> gate;
    if (callback)
        gate = std::shared_ptr<CallbackGate>(callback, &callback->gate());
    retire_mqtt_client(owner, std::move(client), std::move(gate), deadline, [](const mqtt::exception& e) {
        get_logger()->info("local_disconnect_mqtt: e={}", mqtt::exception::error_str(e.get_return_code()));
    });
}

// Releases a print client taken out of the member, disconnecting it first
// when it is connected.
void retire_print_client(std::shared_ptr<mqtt::async_client> client)
{
    if (!client)
        return;
    try {
        if (client->is_connected())
            client->disconnect()->wait_for(kPrintDisconnectWait);
    } catch (...) {
    }
}

} // namespace

mqtt::create_options AccountManager::local_create_options()
{
    mqtt::create_options options;
    options.set_max_buffered_messages(kLocalMaxInflight);
    return options;
}

void AccountManager::set_local_mqtt_ssl_opt()
{
    std::string cert_dir;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        cert_dir = m_cert_dir;
    }
    m_local_ssl_opts.set_trust_store(cert_dir + "/printer.cer");
    // Printers are reached by address, which their certificates do not
    // name: the chain is verified against "printer.cer", the host name is not.
    m_local_ssl_opts.set_enable_server_cert_auth(true);
    m_local_ssl_opts.set_verify(false);
}

int AccountManager::local_connect_mqtt(std::string dev_id, std::string dev_ip, std::string username,
                                       std::string password, bool use_ssl)
{
    local_disconnect_mqtt();
    m_held_lan_password.hold({password});
    get_logger()->info("local_connect_mqtt: dev_id = {}, dev_ip = {}", dev_id, dev_ip);
    if (!is_topic_safe_device_id(dev_id)) {
        get_logger()->error("local_connect_mqtt: refused, the device id is not a single topic level");
        return 0;
    }
    if (!is_printer_address(dev_ip)) {
        get_logger()->error("local_connect_mqtt: refused, the address is not a host name or IPv4 address "
                            "with an optional port");
        return 0;
    }
    std::shared_ptr<mqtt::async_client> old_client;
    std::shared_ptr<local_conn_callback> old_callback;
    try {
        const std::string client_id = draw_client_id();
        // Made before any lock of ours is taken: the library's threads may
        // hold the library's lock while a handler waits for one of ours.
        std::shared_ptr<local_conn_callback> callback;
        std::shared_ptr<mqtt::async_client> client = make_local_client(
            use_ssl ? "ssl://" + dev_ip : dev_ip, client_id, this, {report_topic(dev_id)}, callback);
        mqtt::connect_options options;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            // Another thread may have connected since the disconnect above.
            old_client.swap(m_local_client);
            old_callback.swap(m_local_callback);

            m_local_conn_opts = mqtt::connect_options();
            m_local_conn_opts.set_automatic_reconnect(kReconnectMin, kReconnectMax);
            m_local_conn_opts.set_max_inflight(kLocalMaxInflight);
            m_local_conn_opts.set_connect_timeout(kLocalConnectTimeout);
            if (use_ssl) {
                set_local_mqtt_ssl_opt();
                m_local_conn_opts.set_ssl(m_local_ssl_opts);
            }
            if (!username.empty() || !password.empty()) {
                m_local_conn_opts.set_user_name(username);
                m_local_conn_opts.set_password(password);
            }
            m_local_client = client;
            m_local_callback = callback;
            options = m_local_conn_opts;
        }
        callback->gate().start_connect([&] { return client->connect(options, this, *callback); });
    } catch (...) {
        // The library could not make the client or start its connect: the
        // host hears of no connect, and the call still gives 0.
    }
    retire_local_client(this, std::move(old_client), std::move(old_callback), Clock::now() + kLocalDisconnectWait);
    return 0;
}

int AccountManager::local_disconnect_mqtt()
{
    std::shared_ptr<mqtt::async_client> client;
    std::shared_ptr<local_conn_callback> callback;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        client.swap(m_local_client);
        callback.swap(m_local_callback);
    }
    m_held_lan_password.let_go();
    retire_local_client(this, std::move(client), std::move(callback), Clock::now() + kLocalDisconnectWait);
    return 0;
}

int AccountManager::local_send_message(std::string dev_id, std::string json_str, int qos)
{
    std::string error;
    const int result = local_publish(dev_id, json_str + std::string(1, '\0'), qos, error, [&] {
        get_logger()->info("local send message topic={}, payload={}", request_topic(dev_id), json_str);
    });
    if (result == -2)
        get_logger()->error("local_send_message, exception={}", error);
    return result < 0 ? -1 : 0;
}

int AccountManager::local_publish(const std::string& dev_id, const std::string& payload, int qos, std::string& error,
                                  const std::function<void()>& before)
{
    if (!is_topic_safe_device_id(dev_id) || qos < 0 || qos > 2)
        return -1;
    std::shared_ptr<mqtt::async_client> client;
    std::shared_ptr<local_conn_callback> callback;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        client = m_local_client;
        callback = m_local_callback;
    }
    if (!client || !callback)
        return -1;
    // Keeps a disconnect from starting while the message is handed over.
    CallbackGate::Pass pass(callback->gate());
    if (!pass || !client->is_connected())
        return -1;
    if (before)
        before();
    try {
        client->publish(mqtt::make_message(request_topic(dev_id), payload, qos, false));
    } catch (const mqtt::exception& e) {
        // Too many messages in flight, or the connection dropped since the test above.
        error = mqtt::exception::error_str(e.get_return_code());
        return -2;
    } catch (const std::exception& e) {
        error = e.what();
        return -2;
    }
    return 0;
}

int AccountManager::local_connect_mqtt_retry_no_ssl(std::string topic)
{
    try {
        std::shared_ptr<mqtt::async_client> old_client;
        std::shared_ptr<local_conn_callback> old_callback;
        std::string address;
        std::string client_id;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            if (!m_local_client)
                return 0;
            const std::string uri = m_local_client->get_server_uri();
            if (uri.size() < kSslPrefixLength)
                return 0;
            // The access code would travel in clear.
            if (!m_local_conn_opts.get_user_name().empty() || !m_local_conn_opts.get_password_str().empty()) {
                get_logger()->error("local_connect_mqtt_retry_no_ssl: credentials are set, no plain connection");
                return 0;
            }
            address = uri.substr(kSslPrefixLength);
            if (!is_printer_address(address))
                return 0;
            client_id = m_local_client->get_client_id();
            old_client.swap(m_local_client);
            old_callback.swap(m_local_callback);
        }
        retire_local_client(this, std::move(old_client), std::move(old_callback), Clock::now() + kLocalDisconnectWait);

        std::shared_ptr<local_conn_callback> callback;
        std::shared_ptr<mqtt::async_client> client = make_local_client(address, client_id, this, {topic}, callback);
        mqtt::connect_options options;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            old_client.swap(m_local_client);
            old_callback.swap(m_local_callback);
            m_local_client = client;
            m_local_callback = callback;
            options = m_local_conn_opts;
        }
        retire_local_client(this, std::move(old_client), std::move(old_callback), Clock::now() + kLocalDisconnectWait);
        callback->gate().start_connect([&] { return client->connect(options, this, *callback); });
    } catch (...) {
        // As for the first connect: no report, and 0.
    }
    return 0;
}

int AccountManager::print_connect_mqtt(std::string dev_id, std::string dev_ip, std::string username,
                                       std::string password)
{
    m_held_print_password.hold({password});
    get_logger()->info("print_connect_mqtt: dev_id = {}, dev_ip = {}", dev_id, dev_ip);
    if (!is_printer_address(dev_ip)) {
        get_logger()->error("print_connect_mqtt: refused, the address is not a host name or IPv4 address "
                            "with an optional port");
        return -1;
    }
    const bool has_credentials = !username.empty() || !password.empty();
    try {
        const std::string client_id = draw_client_id();
        std::shared_ptr<mqtt::async_client> previous;
        std::shared_ptr<mqtt::async_client> client;
        mqtt::connect_options options;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            previous.swap(m_print_client);
            m_print_conn_opts = mqtt::connect_options();
            m_print_conn_opts.set_max_inflight(kLocalMaxInflight);
            m_print_conn_opts.set_connect_timeout(kPrintConnectTimeout);
            set_local_mqtt_ssl_opt();
            m_print_conn_opts.set_ssl(m_local_ssl_opts);
            if (has_credentials) {
                m_print_conn_opts.set_user_name(username);
                m_print_conn_opts.set_password(password);
            }
            options = m_print_conn_opts;
        }
        retire_print_client(std::move(previous));

        client = std::make_shared<mqtt::async_client>("ssl://" + dev_ip, client_id, nullptr);
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            m_print_client = client;
        }
        int result = -1;
        if (client->connect(options)->wait_for(kPrintConnectWait)) {
            result = 1;
        } else {
            {
                std::lock_guard<std::mutex> lock(m_mqtt_mutex);
                if (m_print_client == client)
                    m_print_client.reset();
            }
            client.reset();
            // Plain TCP only where no access code would travel in clear.
            if (has_credentials) {
                get_logger()->error("print_connect_mqtt: no TLS connection, and credentials are set: no plain "
                                    "connection");
                return -1;
            }
            client = std::make_shared<mqtt::async_client>(dev_ip, client_id, nullptr);
            {
                std::lock_guard<std::mutex> lock(m_mqtt_mutex);
                m_print_client = client;
            }
            if (client->connect(options)->wait_for(kPrintConnectWait))
                result = 0;
        }
        if (result >= 0)
            get_logger()->info("print_connect_mqtt: connected to dev_id= {}, dev_ip = {}", dev_id, dev_ip);
        return result;
    } catch (const mqtt::exception& e) {
        get_logger()->error("print_connect_mqtt: e= {} ", mqtt::exception::error_str(e.get_return_code()));
    } catch (...) {
    }
    return -1;
}

int AccountManager::print_disconnect_mqtt()
{
    get_logger()->info("print_connect_mqtt: disconnected");
    m_held_print_password.let_go();
    std::shared_ptr<mqtt::async_client> client;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        client = m_print_client;
    }
    if (!client)
        return -1;
    if (!client->is_connected())
        return 0;
    auto release = [&] {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        if (m_print_client == client)
            m_print_client.reset();
    };
    try {
        const bool done = client->disconnect()->wait_for(kPrintDisconnectWait);
        release();
        return done ? 0 : -1;
    } catch (const mqtt::exception& e) {
        get_logger()->error("print_disconnect_mqtt: e={}", mqtt::exception::error_str(e.get_return_code()));
    } catch (...) {
    }
    release();
    return -1;
}

} // namespace ZVF
