#include <condition_variable>
#include <mutex>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/AccountManager.h"
#include "core/Logging.h"
#include "core/SigpipeBlock.h"
#include "printer/MqttCallbacks.h"
#include "printer/MqttLink.h"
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

// The link of a cloud client: the client goes once its handlers are done,
// disconnected first when it is connected.
void retire_cloud_link(const std::shared_ptr<MqttLink>& link, const std::shared_ptr<cloud_conn_callback>& callback,
                       std::chrono::steady_clock::time_point deadline)
{
    MqttLink::retire_client(link, callback, kCloudDisconnectWait, [](const mqtt::exception& e) {
        get_logger()->info("disconnect_mqtt, exception = {}", mqtt::exception::error_str(e.get_return_code()));
    }, deadline);
}

// The start of a connect, which connect_mqtt(true) waits for.
struct ConnectStart {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    mqtt::token_ptr tok;

    void set(mqtt::token_ptr started)
    {
        std::lock_guard<std::mutex> lock(mutex);
        tok = std::move(started);
        done = true;
        cv.notify_all();
    }
};

// Starts a connect on the link's thread, making the client first when
// there is none yet. A connect that the library refuses at once is logged
// and reported through the server-connected callback, as any failed one.
MqttLink::Task cloud_connect_task(std::shared_ptr<cloud_conn_callback> callback,
                                  std::shared_ptr<action_listener> listener, std::string uri, std::string client_id,
                                  mqtt::connect_options options, bool replaces_lost,
                                  std::shared_ptr<ConnectStart> start)
{
    return [=](MqttLink::OnThread& here) {
        mqtt::token_ptr tok;
        try {
            if (!here.client)
                MqttLink::wait_for_freed_clients(std::chrono::steady_clock::now() + std::chrono::seconds(2));
            const KeepSigpipeDisposition host_sigpipe;
            if (!here.client) {
                auto raw = std::make_unique<mqtt::async_client>(uri, client_id, nullptr);
                // The callback object and the listener live as long as the client that calls them.
                here.client = std::shared_ptr<mqtt::async_client>(
                    raw.release(), [callback, listener](mqtt::async_client* c) { delete c; });
                here.client->set_callback(*callback);
            }
            mqtt::async_client& client = *here.client;
            tok = MqttLink::start_connect(
                here, [&] { return client.connect(options, nullptr, *callback); }, replaces_lost);
        } catch (const mqtt::exception& e) {
            get_logger()->error("connect_cloud_mqtt, exception = {}", mqtt::exception::error_str(e.get_return_code()));
            if (start)
                start->set(nullptr);
            callback->refused(e.get_return_code());
            return;
        } catch (...) {
            get_logger()->error("connect_cloud_mqtt, exception");
            if (start)
                start->set(nullptr);
            callback->refused(-1);
            return;
        }
        if (start)
            start->set(std::move(tok));
    };
}

} // namespace

int AccountManager::connect_mqtt(bool wait)
{
    get_logger()->info("connect_cloud_mqtt");
    const std::optional<AccountInfo> user = current_user();
    if (!user)
        return -1;
    if (cloud_link()) {
        get_logger()->info("mqtt_cli is exists!");
        return -1;
    }
    // No host thread calls the MQTT library: the client is made, connected
    // and used on its link's thread (see MqttLink).
    try {
        // Taken before the link exists: a refresh may go to the network,
        // and an expired session signs the user out, which needs no lock held.
        const std::string token = get_token_str(true);
        if (token.empty()) {
            user_logout();
            return -1;
        }
        const std::string suffix = random_suffix(m_uuid_len);
        const std::string client_id = "slicer:" + user->user_id + ":" + suffix;
        const std::string uri = get_emqx_server_host();
        auto link = std::make_shared<MqttLink>("cloud MQTT", uri, client_id, m_mqtt_threads);
        auto callback = std::make_shared<cloud_conn_callback>(client_id, this, link->connection_flag());
        auto listener = std::make_shared<action_listener>("MQTT_Subscriber_", this, callback->gate());
        mqtt::connect_options options;
        bool exists = false;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            exists = m_cloud_link != nullptr;
            if (!exists) {
                m_client_id_suffix = suffix;
                m_cloud_conn_opts.set_user_name("u_" + user->user_id);
                m_cloud_conn_opts.set_password(token);
                set_product_mqtt_opt();
                m_cloud_link = link;
                m_cloud_callback = callback;
                m_cloud_sub_listener = listener;
                m_cloud_connecting = true;
                options = m_cloud_conn_opts;
                m_cloud_connect_deadline = lost_connect_deadline(options);
            }
        }
        if (exists) {
            // Another thread made a link meanwhile; this one never made a client.
            get_logger()->info("mqtt_cli is exists!");
            retire_cloud_link(link, callback, std::chrono::steady_clock::now());
            return -1;
        }
        track_update_property("user_id", user->user_id, "string");
        auto start = wait ? std::make_shared<ConnectStart>() : nullptr;
        if (!link->post(cloud_connect_task(callback, listener, uri, client_id, options, false, start))) {
            // Signed out meanwhile, or no thread: no result will come.
            m_cloud_connecting = false;
            return -1;
        }
        if (wait) {
            const auto deadline = std::chrono::steady_clock::now() + kCloudConnectWait;
            mqtt::token_ptr tok;
            {
                std::unique_lock<std::mutex> lock(start->mutex);
                if (!start->cv.wait_until(lock, deadline, [&] { return start->done; }))
                    return 0;
                tok = start->tok;
            }
            if (!tok)
                return -1;
            const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           deadline - std::chrono::steady_clock::now()),
                                       std::chrono::milliseconds::zero());
            if (tok->wait_for(left) &&
                (tok->get_return_code() != 0 || static_cast<int>(tok->get_reason_code()) > 2))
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
    std::shared_ptr<MqttLink> link = cloud_link();
    if (!link || link->connected())
        return;
    // At most one connect outstanding, unless the one in flight is lost.
    bool lost = false;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        if (m_cloud_link != link || !m_cloud_callback)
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
    std::shared_ptr<action_listener> listener;
    mqtt::connect_options options;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        if (m_cloud_link != link || !m_cloud_callback) {
            m_cloud_connecting = false;
            return;
        }
        m_cloud_conn_opts.set_password(token);
        callback = m_cloud_callback;
        listener = m_cloud_sub_listener;
        options = m_cloud_conn_opts;
        m_cloud_connect_deadline = lost_connect_deadline(options);
    }
    if (!link->post(cloud_connect_task(callback, listener, link->server_uri(), link->client_id(), options, lost,
                                       nullptr))) {
        m_cloud_connecting = false;
        return;
    }
    get_logger()->info("check_mqtt_connection: reconnecting");
}

int AccountManager::disconnect_mqtt()
{
    return disconnect_mqtt(std::chrono::steady_clock::now() + kCloudDisconnectWait);
}

int AccountManager::disconnect_mqtt(std::chrono::steady_clock::time_point deadline)
{
    get_logger()->info("disconnect_mqtt");
    std::shared_ptr<MqttLink> link;
    std::shared_ptr<cloud_conn_callback> callback;
    {
        // One step: a link that a connect makes meanwhile keeps its callback and listener.
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        link.swap(m_cloud_link);
        callback.swap(m_cloud_callback);
        m_cloud_sub_listener.reset();
        m_cloud_connecting = false;
    }
    if (m_tunnel)
        m_tunnel->switch_device("", "");
    // Disconnected on the link's thread, and waited for until the deadline,
    // unless this is a thread of the library (the host signing out from an
    // MQTT callback): the release waits for that callback to return.
    retire_cloud_link(link, callback, deadline);
    return 0;
}

bool AccountManager::is_mqtt_connected() const
{
    const std::shared_ptr<MqttLink> link = cloud_link();
    return link && link->connected();
}

std::shared_ptr<MqttLink> AccountManager::cloud_link() const
{
    std::lock_guard<std::mutex> lock(m_mqtt_mutex);
    return m_cloud_link;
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
    std::shared_ptr<MqttLink> link;
    std::shared_ptr<action_listener> listener;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        link = m_cloud_link;
        listener = m_cloud_sub_listener;
    }
    if (!link || !link->connected() || !listener) {
        get_logger()->info("add_subscribe failed, topic={}, mqtt_cli is disconnect or invalid!", topic);
        return;
    }
    if (m_tunnel && m_tunnel->is_ok(dev_id)) {
        get_logger()->info("add_subscribe tunnel is ok {}", topic);
        return;
    }
    const bool posted = link->post([topic, listener](MqttLink::OnThread& here) {
        if (!here.client)
            return;
        try {
            here.client->subscribe(topic, 0, nullptr, *listener);
        } catch (const mqtt::exception& e) {
            get_logger()->info("add_subscribe exception, topic={}, exception error_str={}, message={}", topic,
                               mqtt::exception::error_str(e.get_return_code()), e.what());
        }
    });
    if (posted)
        get_logger()->info("add_subscribe topic={}", topic);
}

void AccountManager::del_subscribe(std::string dev_id)
{
    const std::string topic = report_topic(dev_id);
    if (!is_topic_safe_device_id(dev_id))
        return;
    const std::shared_ptr<MqttLink> link = cloud_link();
    if (!link || !link->connected())
        return;
    get_logger()->info("del_subscribe topic={}", topic);
    link->post([topic](MqttLink::OnThread& here) {
        if (!here.client)
            return;
        try {
            here.client->unsubscribe(topic);
        } catch (const mqtt::exception& e) {
            get_logger()->info("del_subscribe exception, topic={}, exception error_str={}, message={}", topic,
                               mqtt::exception::error_str(e.get_return_code()), e.what());
        }
    });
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
    const std::shared_ptr<MqttLink> link = cloud_link();
    if (!link || !link->connected())
        return -1;
    const std::string topic = request_topic(dev_id);
    // Framed in a text of its own size: one NUL more on the host's text
    // would double its capacity, and the queue would hold twice its bytes.
    std::string payload;
    payload.reserve(json.size() + 1);
    payload.append(json).push_back('\0');
    get_logger()->info("publish_json topic={}, payload={}", topic, payload);
    const size_t bytes = payload.size();
    // Sent in order on the link's thread; a message the library refuses
    // there, or one past the bound of the queue, is only logged.
    link->post_message(
        [topic, payload = std::move(payload), qos](MqttLink::OnThread& here) {
            MqttLink::publish(here, mqtt::make_message(topic, payload, qos, false), [](const mqtt::exception& e) {
                get_logger()->info("send_message, exception={}", mqtt::exception::error_str(e.get_return_code()));
            });
        },
        bytes);
    return 0;
}

} // namespace ZVF
