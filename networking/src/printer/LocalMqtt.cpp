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
#include "core/SigpipeBlock.h"
#include "printer/MqttCallbacks.h"
#include "printer/MqttLink.h"
#include "StartThread.h"

namespace ZVF {

namespace {

using Clock = std::chrono::steady_clock;

// Used twice: as the cap on messages the LAN client buffers while offline (create options) and as
// the in-flight cap in both the LAN and the print connect options.
constexpr int kLocalMaxInflight = 1000;
constexpr auto kLocalConnectTimeout = std::chrono::seconds(10);
// With automatic reconnect on, the library retries a lost LAN connection after waiting between
// these two bounds.
constexpr auto kReconnectMin = std::chrono::seconds(3);
constexpr auto kReconnectMax = std::chrono::seconds(10);
constexpr auto kLocalDisconnectWait = std::chrono::seconds(10);
// The print connect gives the library 20 s, but print_connect_mqtt waits only kPrintConnectWait
// (10 s) on each attempt before it moves on or gives up.
constexpr auto kPrintConnectTimeout = std::chrono::seconds(20);
constexpr auto kPrintConnectWait = std::chrono::seconds(10);
constexpr auto kPrintDisconnectWait = std::chrono::seconds(10);
// local_connect_mqtt_retry_no_ssl cuts this many characters off the link's URI to get back the
// bare address.
constexpr size_t kSslPrefixLength = 6; // "ssl://"

// "plintra_client_id:" and the first four characters of a random UUID.
std::string draw_client_id()
{
    // Sixteen bytes come from getrandom; the loop covers short reads and retries on EINTR, and any
    // other error throws std::system_error, which each caller's catch-all absorbs.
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
    // The version and variant bits sit in bytes 6 and 8, so they never reach the four kept
    // characters, which come from bytes 0 and 1: the suffix is 16 random bits, as in
    // "plintra_client_id:3f9a".
    uuid.data[6] = static_cast<uint8_t>((uuid.data[6] & 0x0F) | 0x40); // version 4
    uuid.data[8] = static_cast<uint8_t>((uuid.data[8] & 0x3F) | 0x80); // RFC 4122 variant
    return (boost::format("%1%:%2%") % "plintra_client_id" % boost::uuids::to_string(uuid).substr(0, 4)).str();
}

// The link of a LAN client: the client goes once its handlers are done,
// disconnected first when it is connected.
void retire_local_link(const std::shared_ptr<MqttLink>& link, const std::shared_ptr<local_conn_callback>& callback,
                       Clock::time_point deadline)
{
    // Exceptions from the disconnect are only logged, so retiring never throws into connect or
    // disconnect.
    MqttLink::retire_client(link, callback, kLocalDisconnectWait, [](const mqtt::exception& e) {
        get_logger()->info("local_disconnect_mqtt: e={}", mqtt::exception::error_str(e.get_return_code()));
    }, deadline);
}

// Makes the LAN client on the link's thread, its callback object installed
// (which lives at least as long as the client that calls it), and starts
// its connect. Should the library refuse, the host hears of no connect.
MqttLink::Task local_connect_task(std::shared_ptr<local_conn_callback> callback, std::string uri,
                                  std::string client_id, mqtt::connect_options options, AccountManager* owner)
{
    // Everything is captured by value because the task runs later on the link's thread, after the
    // posting call has returned.
    return [=](MqttLink::OnThread& here) {
        try {
            // The wait is bounded by an absolute deadline 2 s from now, so a slow release never
            // holds up the connect longer than that.
            MqttLink::wait_for_freed_clients(std::chrono::steady_clock::now() + std::chrono::seconds(2));
            const KeepSigpipeDisposition host_sigpipe;
            auto raw = std::make_unique<mqtt::async_client>(uri, client_id, AccountManager::local_create_options(),
                                                            nullptr);
            // The deleter owns a copy of the callback, so the callback object is released only
            // after the client has been deleted, and the client can never call into a freed
            // callback.
            here.client = std::shared_ptr<mqtt::async_client>(raw.release(),
                                                              [callback](mqtt::async_client* c) { delete c; });
            // The client pointer is given to the callback before the callback is installed and
            // before the connect, so connected() can find the client to subscribe on.
            callback->set_client(here.client.get());
            here.client->set_callback(*callback);
            mqtt::async_client& client = *here.client;
            // The lambda's references point into this task's own copies of options and callback,
            // which live as long as the task; owner travels as the token's user context.
            MqttLink::start_connect(here, [&] { return client.connect(options, owner, *callback); });
        } catch (const mqtt::exception& e) {
            get_logger()->info("local_connect_mqtt: e={}", mqtt::exception::error_str(e.get_return_code()));
        } catch (...) {
            get_logger()->info("local_connect_mqtt: the connect could not start");
        }
    };
}

// Releases a print client taken out of the member, disconnecting it first
// when it is connected.
void retire_print_client(std::shared_ptr<mqtt::async_client> client)
{
    // An empty pointer means no print client was set, so there is nothing to retire.
    if (!client)
        return;
    try {
        // The disconnect is waited on for at most 10 s and every exception is swallowed; the
        // client itself is freed when the last shared_ptr, often this one, goes out of scope.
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

// Both callers hold m_mqtt_mutex when calling this, so the lock order is m_mqtt_mutex and then
// m_session_mutex; taking them the other way round anywhere else would risk deadlock.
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
    // Server authentication stays on, so the chain is still checked against printer.cer;
    // set_verify(false) turns off only the host name check.
    m_local_ssl_opts.set_verify(false);
}

// Every path returns 0, refusals included: the host learns the outcome only through
// on_local_connect_fn from the callback.
int AccountManager::local_connect_mqtt(std::string dev_id, std::string dev_ip, std::string username,
                                       std::string password, bool use_ssl)
{
    // The previous link is released first so that no two LAN links run at once, and its stored
    // password is let go before the new one is held.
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
    std::shared_ptr<MqttLink> old_link;
    std::shared_ptr<local_conn_callback> old_callback;
    try {
        const std::string client_id = draw_client_id();
        const std::string uri = use_ssl ? "ssl://" + dev_ip : dev_ip;
        // No host thread calls the MQTT library: the client is made,
        // connected and used on its link's thread (see MqttLink).
        auto link = std::make_shared<MqttLink>("LAN MQTT", uri, client_id, m_mqtt_threads);
        // The callback subscribes to the device's report topic and shares the link's connection
        // flag, which local_publish reads through link->connected().
        auto callback = std::make_shared<local_conn_callback>(this, std::vector<std::string>{report_topic(dev_id)},
                                                              link->connection_flag());
        mqtt::connect_options options;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            // Another thread may have connected since the disconnect above.
            old_link.swap(m_local_link);
            old_callback.swap(m_local_callback);

            // The options start from scratch on each connect, so TLS settings or credentials from
            // an earlier device do not carry over.
            m_local_conn_opts = mqtt::connect_options();
            m_local_conn_opts.set_automatic_reconnect(kReconnectMin, kReconnectMax);
            m_local_conn_opts.set_max_inflight(kLocalMaxInflight);
            m_local_conn_opts.set_connect_timeout(kLocalConnectTimeout);
            if (use_ssl) {
                set_local_mqtt_ssl_opt();
                m_local_conn_opts.set_ssl(m_local_ssl_opts);
            }
            // Credentials are set only when one of them is non-empty; the retry without TLS
            // refuses to run whenever either is set.
            if (!username.empty() || !password.empty()) {
                m_local_conn_opts.set_user_name(username);
                m_local_conn_opts.set_password(password);
            }
            m_local_link = link;
            m_local_callback = callback;
            // A copy is taken under the lock because the task reads its options later on another
            // thread.
            options = m_local_conn_opts;
        }
        link->post(local_connect_task(callback, uri, client_id, options, this));
    } catch (...) {
        // No link could be made: the host hears of no connect, and the
        // call still gives 0.
    }
    // Retiring can wait up to 10 s, so it happens after the lock is released.
    retire_local_link(old_link, old_callback, Clock::now() + kLocalDisconnectWait);
    return 0;
}

int AccountManager::local_disconnect_mqtt()
{
    std::shared_ptr<MqttLink> link;
    std::shared_ptr<local_conn_callback> callback;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        // The member is emptied under the lock and the retiring wait happens outside it, so
        // publishers see no link at once.
        link.swap(m_local_link);
        callback.swap(m_local_callback);
    }
    m_held_lan_password.let_go();
    retire_local_link(link, callback, Clock::now() + kLocalDisconnectWait);
    return 0;
}

int AccountManager::local_send_message(std::string dev_id, std::string json_str, int qos)
{
    // The JSON goes out with one trailing NUL byte: a 10-byte text becomes an 11-byte payload.
    const int result = local_publish(
        dev_id, json_str + std::string(1, '\0'), qos,
        [](const std::string& error) { get_logger()->error("local_send_message, exception={}", error); },
        [&] { get_logger()->info("local send message topic={}, payload={}", request_topic(dev_id), json_str); });
    return result < 0 ? -1 : 0;
}

int AccountManager::local_publish(const std::string& dev_id, const std::string& payload, int qos,
                                  std::function<void(const std::string&)> on_error,
                                  const std::function<void()>& before)
{
    // A bad device id or a QoS outside 0 to 2 is refused before anything is queued.
    if (!is_topic_safe_device_id(dev_id) || qos < 0 || qos > 2)
        return -1;
    std::shared_ptr<MqttLink> link;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        link = m_local_link;
    }
    // Only a link whose callback has reported it connected takes messages; otherwise -1 comes back
    // and before is never called.
    if (!link || !link->connected())
        return -1;
    if (before)
        before();
    // The topic is built now and the payload copied into the task, since the task runs on the
    // link's thread after this call returns.
    const MqttLink::Queued queued = link->post_message(
        [topic = request_topic(dev_id), payload, qos, on_error = std::move(on_error)](MqttLink::OnThread& here) {
            // Refused only for a dropped connection or a bad message: while
            // the library's queue is full, the link waits.
            MqttLink::publish(here, mqtt::make_message(topic, payload, qos, false), [&](const mqtt::exception& e) {
                if (on_error)
                    on_error(mqtt::exception::error_str(e.get_return_code()));
            });
        },
        payload.size());
    // 0 means only that the message was queued; a later publish failure reaches on_error, not the
    // return value.
    return queued == MqttLink::Queued::yes ? 0 : -1;
}

int AccountManager::local_connect_mqtt_retry_no_ssl(std::string topic)
{
    try {
        std::shared_ptr<MqttLink> old_link;
        std::shared_ptr<local_conn_callback> old_callback;
        std::string address;
        std::string client_id;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            if (!m_local_link)
                return 0;
            const std::string& uri = m_local_link->server_uri();
            // The URI is only checked for length here, not for its scheme.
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
            // The new link keeps the old client id.
            client_id = m_local_link->client_id();
            old_link.swap(m_local_link);
            old_callback.swap(m_local_callback);
        }
        retire_local_link(old_link, old_callback, Clock::now() + kLocalDisconnectWait);

        // The new callback subscribes to the topic the caller passes, not to one built from a
        // device id.
        auto link = std::make_shared<MqttLink>("LAN MQTT", address, client_id, m_mqtt_threads);
        auto callback =
            std::make_shared<local_conn_callback>(this, std::vector<std::string>{topic}, link->connection_flag());
        mqtt::connect_options options;
        {
            std::lock_guard<std::mutex> lock(m_mqtt_mutex);
            // A link that another thread installed while the old one was being retired is taken
            // out and retired as well.
            old_link.swap(m_local_link);
            old_callback.swap(m_local_callback);
            m_local_link = link;
            m_local_callback = callback;
            options = m_local_conn_opts;
        }
        retire_local_link(old_link, old_callback, Clock::now() + kLocalDisconnectWait);
        link->post(local_connect_task(callback, address, client_id, options, this));
    } catch (...) {
        // As for the first connect: no report, and 0.
    }
    return 0;
}

// The result is 1 for a TLS connection, 0 for a plain one and -1 for a refusal or failure.
int AccountManager::print_connect_mqtt(std::string dev_id, std::string dev_ip, std::string username,
                                       std::string password)
{
    // Unlike the LAN client's, the print client's calls run on the calling
    // thread, which may be a host's: its writes are guarded as ours are
    // there, the library's threads that its connect may start take the mask
    // of ours, and the disposition stays the host's.
    const SigpipeBlock no_sigpipe;
    const zvf_threads::Blocked our_mask;
    const KeepSigpipeDisposition host_sigpipe;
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
            // The previous print client is taken out under the lock but disconnected only after
            // release, because that wait can last 10 s.
            previous.swap(m_print_client);
            m_print_conn_opts = mqtt::connect_options();
            m_print_conn_opts.set_max_inflight(kLocalMaxInflight);
            m_print_conn_opts.set_connect_timeout(kPrintConnectTimeout);
            // The TLS options are shared with the LAN client, so a print connect rewrites them
            // too.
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
            // The client is stored before its connect, so a print_disconnect_mqtt made during the
            // wait can find it.
            m_print_client = client;
        }
        int result = -1;
        if (client->connect(options)->wait_for(kPrintConnectWait)) {
            result = 1;
        } else {
            {
                std::lock_guard<std::mutex> lock(m_mqtt_mutex);
                // The member is cleared only if it still holds this client; a newer connect from
                // another thread is left in place.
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
            // The fallback reuses the same options, TLS settings included, with a URI that has no
            // scheme.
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
    const SigpipeBlock no_sigpipe; // as for the connect
    get_logger()->info("print_connect_mqtt: disconnected");
    m_held_print_password.let_go();
    std::shared_ptr<mqtt::async_client> client;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        client = m_print_client;
    }
    // With no client stored the call reports -1; a stored client that is not connected gives 0 and
    // stays stored.
    if (!client)
        return -1;
    if (!client->is_connected())
        return 0;
    // Like the connect, the release clears only this client, so a replacement installed meanwhile
    // survives.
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
    // After an exception the client is still released and the call gives -1.
    release();
    return -1;
}

} // namespace ZVF
