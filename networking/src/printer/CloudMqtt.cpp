#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/AccountManager.h"
#include "core/Logging.h"
#include "printer/MqttCallbacks.h"
#include "printer/TunnelMqtt.h"

namespace ZVF {

namespace {

constexpr auto kCloudConnectWait = std::chrono::milliseconds(3000);
constexpr auto kCloudDisconnectWait = std::chrono::milliseconds(10000);

std::string random_suffix(int length)
{
    const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    return uuid.substr(0, static_cast<size_t>(std::clamp(length, 0, 36)));
}

// When a connect that has given no result counts as lost. The library
// ends each attempt within its time-out (a TLS connect may make two, one per
// protocol version); it drops, without a word, a connect that arrives while
// it still finishes the one before, and that one's result never comes.
std::chrono::steady_clock::time_point lost_connect_deadline(const mqtt::connect_options& options)
{
    return std::chrono::steady_clock::now() + 3 * options.get_connect_timeout() + std::chrono::seconds(5);
}

} // namespace

void AccountManager::set_product_mqtt_opt()
{
    std::string trust_store;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        trust_store = m_cert_dir + "/" + m_ca_file;
    }
    // The cloud broker has a proper certificate: verify it and its host name.
    m_cloud_ssl_opts.set_trust_store(trust_store);
    m_cloud_ssl_opts.set_enable_server_cert_auth(true);
    m_cloud_ssl_opts.set_verify(true);
    m_cloud_conn_opts.set_ssl(m_cloud_ssl_opts);
}

namespace {

// A cloud client with its callback object installed and the listener of its
// subscribe requests; both live at least as long as the client that calls them.
std::shared_ptr<mqtt::async_client> make_cloud_client(const std::string& uri, const std::string& client_id,
                                                      AccountManager* owner,
                                                      std::shared_ptr<cloud_conn_callback>& callback,
                                                      std::shared_ptr<action_listener>& listener)
{
    auto raw = std::make_unique<mqtt::async_client>(uri, client_id, nullptr);
    callback = std::make_shared<cloud_conn_callback>(client_id, owner);
    listener = std::make_shared<action_listener>("MQTT_Subscriber_", owner, callback->gate());
    std::shared_ptr<mqtt::async_client> client(raw.release(),
                                               [callback, listener](mqtt::async_client* c) { delete c; });
    client->set_callback(*callback);
    return client;
}

void retire_cloud_client(const void* owner, std::shared_ptr<mqtt::async_client> client,
                         std::shared_ptr<cloud_conn_callback> callback, std::chrono::steady_clock::time_point deadline)
{
    std::shared_ptr<CallbackGate> gate;
    if (callback)
        gate = std::shared_ptr<CallbackGate>(callback, &callback->gate());
    retire_mqtt_client(owner, std::move(client), std::move(gate), deadline,
                       [](const mqtt::exception& e) {
                           get_logger()->info("disconnect_mqtt, exception = {}",
                                              mqtt::exception::error_str(e.get_return_code()));
                       });
}

} // namespace

int AccountManager::connect_mqtt(bool wait)
{
    get_logger()->info("connect_cloud_mqtt");
    const std::optional<AccountInfo> user = current_user();
    if (!user)
        return -1;
    if (cloud_client()) {
        get_logger()->info("mqtt_cli is exists!");
        return -1;
    }
    // No lock of ours is held while the library is called: its threads may
    // hold the library's lock while a handler (and the host callback it
    // runs) waits for one of ours.
    std::shared_ptr<mqtt::async_client> client;
    std::shared_ptr<cloud_conn_callback> callback;
    try {
        // Taken before the client exists: a refresh may go to the network,
        // and an expired session signs the user out, which needs no lock held.
        const std::string token = get_token_str(true);
        if (token.empty()) {
            user_logout();
            return -1;
        }
        const std::string suffix = random_suffix(m_uuid_len);
        const std::string client_id = "slicer:" + user->user_id + ":" + suffix;
        std::shared_ptr<action_listener> listener;
        client = make_cloud_client(get_emqx_server_host(), client_id, this, callback, listener);
        mqtt::connect_options options;
        bool exists = false;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            exists = m_cloud_client != nullptr;
            if (!exists) {
                m_client_id_suffix = suffix;
                m_cloud_conn_opts.set_user_name("u_" + user->user_id);
                m_cloud_conn_opts.set_password(token);
                set_product_mqtt_opt();
                m_cloud_client = client;
                m_cloud_callback = callback;
                m_cloud_sub_listener = listener;
                m_cloud_connecting = true;
                options = m_cloud_conn_opts;
                m_cloud_connect_deadline = lost_connect_deadline(options);
            }
        }
        if (exists) {
            // Another thread made a client meanwhile; this one was never
            // installed and goes without a lock held.
            get_logger()->info("mqtt_cli is exists!");
            retire_cloud_client(this, std::move(client), std::move(callback),
                                std::chrono::steady_clock::now() + kCloudDisconnectWait);
            return -1;
        }
        track_update_property("user_id", user->user_id, "string");
        mqtt::token_ptr tok;
        try {
            tok = callback->gate().start_connect([&] { return client->connect(options, nullptr, *callback); });
        } catch (...) {
            // Refused at once: no result will come, so the next poll must be
            // free to try again.
            m_cloud_connecting = false;
            throw;
        }
        if (!tok) {
            // Signed out meanwhile: the client is already being released.
            m_cloud_connecting = false;
            return -1;
        }
        if (wait && tok->wait_for(kCloudConnectWait)) {
            if (tok->get_return_code() != 0 || static_cast<int>(tok->get_reason_code()) > 2)
                return -1;
        }
        return 0;
    } catch (const mqtt::exception& e) {
        get_logger()->error("connect_cloud_mqtt, exception = {}", mqtt::exception::error_str(e.get_return_code()));
    } catch (...) {
        get_logger()->error("connect_cloud_mqtt, exception");
    }
    return -1;
}

void AccountManager::check_mqtt_connection()
{
    if (!is_user_login())
        return;
    std::shared_ptr<mqtt::async_client> client = cloud_client();
    if (!client || client->is_connected())
        return;
    // At most one connect outstanding, unless the one in flight is lost.
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        if (m_cloud_client != client || !m_cloud_callback)
            return;
        if (m_cloud_connecting) {
            if (std::chrono::steady_clock::now() < m_cloud_connect_deadline)
                return;
            lost = true;
        }
        m_cloud_connecting = true;
        m_cloud_connect_deadline = std::chrono::steady_clock::time_point::max();
    }
    if (lost)
        get_logger()->warn("check_mqtt_connection: the connect in flight gave no result, connecting again");
    const std::string token = get_token_str(true);
    if (token.empty()) {
        m_cloud_connecting = false;
        user_logout();
        return;
    }
    std::shared_ptr<cloud_conn_callback> callback;
    mqtt::connect_options options;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        if (m_cloud_client != client || !m_cloud_callback) {
            m_cloud_connecting = false;
            return;
        }
        m_cloud_conn_opts.set_password(token);
        callback = m_cloud_callback;
        options = m_cloud_conn_opts;
        m_cloud_connect_deadline = lost_connect_deadline(options);
    }
    try {
        if (!callback->gate().start_connect([&] { return client->connect(options, nullptr, *callback); }, lost)) {
            m_cloud_connecting = false;
            return;
        }
        get_logger()->info("check_mqtt_connection: reconnecting");
    } catch (const mqtt::exception& e) {
        m_cloud_connecting = false;
        get_logger()->info("check_mqtt_connection: exception = {}", e.what());
    } catch (...) {
        m_cloud_connecting = false;
        get_logger()->info("mqtt_exception occur");
    }
}

int AccountManager::disconnect_mqtt()
{
    get_logger()->info("disconnect_mqtt");
    const auto deadline = std::chrono::steady_clock::now() + kCloudDisconnectWait;
    std::shared_ptr<mqtt::async_client> client;
    std::shared_ptr<cloud_conn_callback> callback;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        client = m_cloud_client;
    }
    if (client && !CallbackGate::inside_any()) {
        // Disconnected, and waited for, unless this is a thread of the
        // library (the host signing out from an MQTT callback): the library
        // could deliver the result only once this thread returns, so the
        // release below disconnects on a thread of its own instead. The
        // library is called off this thread, which waits at most 10000 ms
        // whatever a host callback on the library's thread does; a
        // disconnect still under way then goes on in the release.
        struct Outcome {
            bool failed = false;
            bool library_error = false;
            int return_code = 0;
        };
        auto outcome = std::make_shared<Outcome>();
        const bool ended = call_library_off_thread(
            this,
            [client, outcome] {
                try {
                    if (client->is_connected()) {
                        mqtt::token_ptr tok = client->disconnect();
                        if (tok->wait_for(kCloudDisconnectWait) && static_cast<int>(tok->get_reason_code()) > 2)
                            throw mqtt::exception(tok->get_return_code(), tok->get_reason_code());
                    }
                } catch (const mqtt::exception& e) {
                    outcome->failed = true;
                    outcome->library_error = true;
                    outcome->return_code = e.get_return_code();
                } catch (...) {
                    outcome->failed = true;
                }
            },
            deadline);
        if (ended && outcome->failed) {
            if (outcome->library_error)
                get_logger()->info("disconnect_mqtt, exception = {}",
                                   mqtt::exception::error_str(outcome->return_code));
            return 0;
        }
    }
    if (client) {
        // One step, and only for the client disconnected above: a client
        // that a connect made meanwhile keeps its callback and listener.
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        if (m_cloud_client == client) {
            m_cloud_client.reset();
            callback.swap(m_cloud_callback);
            m_cloud_sub_listener.reset();
            m_cloud_connecting = false;
        }
    }
    if (m_tunnel)
        m_tunnel->switch_device("", "");
    if (client)
        retire_cloud_client(this, std::move(client), std::move(callback), deadline);
    return 0;
}

bool AccountManager::is_mqtt_connected() const
{
    const std::shared_ptr<mqtt::async_client> client = cloud_client();
    return client && client->is_connected();
}

std::shared_ptr<mqtt::async_client> AccountManager::cloud_client() const
{
    std::lock_guard<std::mutex> lock(m_mqtt_mutex);
    return m_cloud_client;
}

std::shared_ptr<cloud_conn_callback> AccountManager::cloud_callback() const
{
    std::lock_guard<std::mutex> lock(m_mqtt_mutex);
    return m_cloud_callback;
}

void AccountManager::start_subscribe(std::string module)
{
    const std::string machine = get_monitor_machine();
    get_logger()->info("start_subscribe, machine = {}, model = {}", machine, module);
    if (!machine.empty())
        add_subscribe(machine);
    if (module == "tunnel" || m_tunnel_active) {
        m_tunnel_active = true;
        if (m_tunnel)
            m_tunnel->start();
        if (module == "tunnel")
            return;
    }
    if (!module.empty()) {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        m_subscribe_modules.emplace(module, true);
    }
}

void AccountManager::stop_subscribe(std::string module)
{
    const std::string machine = get_monitor_machine();
    get_logger()->info("stop_subscribe, machine = {}, module = {}", machine, module);
    bool was_stored = false;
    bool others_remain = false;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        if (!module.empty() && m_subscribe_modules.erase(module) > 0) {
            was_stored = true;
            others_remain = !m_subscribe_modules.empty();
        }
    }
    if (was_stored) {
        if (others_remain)
            return;
        if (m_tunnel)
            m_tunnel->stop();
        if (!machine.empty())
            del_subscribe(machine);
        return;
    }
    if (module == "tunnel" && m_tunnel_active) {
        const bool served = m_tunnel && m_tunnel->is_ok(machine);
        if (m_tunnel)
            m_tunnel->stop();
        m_tunnel_active = false;
        if (served) {
            add_subscribe(machine);
            call_host(&AccountManager::on_printer_connected_fn, machine);
        }
    }
}

void AccountManager::add_subscribe(std::string dev_id)
{
    const std::string topic = report_topic(dev_id);
    if (!is_topic_safe_device_id(dev_id)) {
        get_logger()->error("add_subscribe refused, topic={}: the device id is not a single topic level", topic);
        return;
    }
    std::shared_ptr<mqtt::async_client> client;
    std::shared_ptr<action_listener> listener;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        client = m_cloud_client;
        listener = m_cloud_sub_listener;
    }
    if (!client || !client->is_connected() || !listener) {
        get_logger()->info("add_subscribe failed, topic={}, mqtt_cli is disconnect or invalid!", topic);
        return;
    }
    if (m_tunnel && m_tunnel->is_ok(dev_id)) {
        get_logger()->info("add_subscribe tunnel is ok {}", topic);
        return;
    }
    try {
        client->subscribe(topic, 0, nullptr, *listener);
        get_logger()->info("add_subscribe topic={}", topic);
    } catch (const mqtt::exception& e) {
        get_logger()->info("add_subscribe exception, topic={}, exception error_str={}, message={}", topic,
                            mqtt::exception::error_str(e.get_return_code()), e.what());
    } catch (...) {
        get_logger()->info("add_subscribe exception, topic={}", topic);
    }
}

void AccountManager::del_subscribe(std::string dev_id)
{
    const std::string topic = report_topic(dev_id);
    if (!is_topic_safe_device_id(dev_id))
        return;
    const std::shared_ptr<mqtt::async_client> client = cloud_client();
    if (!client || !client->is_connected())
        return;
    try {
        get_logger()->info("del_subscribe topic={}", topic);
        client->unsubscribe(topic);
    } catch (const mqtt::exception& e) {
        get_logger()->info("del_subscribe exception, topic={}, exception error_str={}, message={}", topic,
                            mqtt::exception::error_str(e.get_return_code()), e.what());
    } catch (...) {
        get_logger()->info("del_subscribe exception, topic={}", topic);
    }
}

void AccountManager::remember_monitor_machine_locked(const std::string& dev_id)
{
    if (!m_config.is_object())
        m_config = nlohmann::json::object();
    m_config["last_monitor_machine"] = dev_id;
    m_monitor_machine = dev_id;
    m_config_touched = true;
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
        remember_monitor_machine_locked(dev_id);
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
        remember_monitor_machine_locked(dev_id);
    }
    save_config();
}

std::string AccountManager::get_monitor_machine() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_monitor_machine;
}

int AccountManager::send_message(std::string dev_id, std::string json, int qos)
{
    if (!is_topic_safe_device_id(dev_id) || qos < 0 || qos > 2)
        return -1;
    const std::shared_ptr<mqtt::async_client> client = cloud_client();
    if (!client || !client->is_connected())
        return -1;
    const std::string topic = request_topic(dev_id);
    json.push_back('\0');
    get_logger()->info("publish_json topic={}, payload={}", topic, json);
    try {
        client->publish(mqtt::make_message(topic, json, qos, false));
    } catch (const mqtt::exception& e) {
        get_logger()->info("send_message, exception={}", mqtt::exception::error_str(e.get_return_code()));
    } catch (...) {
    }
    return 0;
}

} // namespace ZVF
