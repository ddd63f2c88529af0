#include "core/AccountManager.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include <boost/filesystem.hpp>

#include "cloud/TrackingManager.h"
#include "core/Http.h"
#include "core/Logging.h"
#include "core/SigpipeBlock.h"
#include "core/Version.h"
#include "printer/MqttCallbacks.h"
#include "printer/MqttLink.h"
#include "printer/TunnelMqtt.h"

namespace ZVF {

using Clock = std::chrono::steady_clock;

std::atomic<uint32_t> AccountManager::m_sequence_id{50000};

namespace {
constexpr int kCloudMaxInflight = 500;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTeardownDisconnectWait = std::chrono::seconds(10);
// A manager made without an agent (whose destroy brings its own deadline).
constexpr auto kTeardownWait = std::chrono::seconds(15);
constexpr auto kAsyncRequestWait = std::chrono::milliseconds(5000);
} // namespace

AccountManager::AccountManager(std::shared_ptr<AgentLife> life) : m_life(std::move(life))
{
    m_cloud_conn_opts.set_clean_session(true);
    m_cloud_conn_opts.set_max_inflight(kCloudMaxInflight);
    m_cloud_conn_opts.set_connect_timeout(kConnectTimeout);
    m_cloud_conn_opts.set_ssl(m_cloud_ssl_opts);

    m_tunnel = std::make_shared<TunnelMqtt>(*this, tunnel_message_handler(*this), tunnel_status_handler(*this));
    m_tunnel->attached();

    m_tracking = std::make_unique<TrackingManager>(*this);
}

AccountManager::~AccountManager()
{
    shutdown(Clock::now() + kTeardownWait);
    // A tracking thread that shutdown could not wait for (it was the calling
    // thread, or inside a host callback) is joined here.
    m_tracking.reset();
    m_user.reset();
}

void AccountManager::shutdown(Clock::time_point deadline)
{
    if (m_shut_down.exchange(true))
        return;
    stop_background(deadline);

    // From here on no event reaches the host, and no HTTP failure can call
    // into this object any more. A hook still running in a host callback
    // holds the agent (it is counted in its life); a manager made without
    // an agent waits for it.
    Http::remove_global_handler(this, m_life ? deadline : Clock::now() + kTeardownWait);
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        on_user_login_fn = nullptr;
        on_printer_connected_fn = nullptr;
        on_server_connected_fn = nullptr;
        on_http_error_fn = nullptr;
        get_country_code_fn = nullptr;
        on_message_fn = nullptr;
        on_local_connect_fn = nullptr;
        on_local_message_fn = nullptr;
    }

    try {
        if (should_save_config_at_teardown())
            save_config();
    } catch (const std::exception& e) {
        get_logger()->error("~AccountManager, exception={}", e.what());
    }

    release_mqtt(deadline);

    {
        // The trace belongs to whoever opened it last: once a newer agent
        // exists, it is its own.
        std::lock_guard<std::mutex> era(AgentLife::era_mutex());
        if (!m_life || !m_life->superseded())
            Http::disable_log();
    }
    stop_logging();
}

void AccountManager::stop_work(Clock::time_point deadline)
{
    stop_background(deadline);
    release_mqtt(deadline);
}

void AccountManager::stop_background(Clock::time_point deadline)
{
    if (m_background_stopped.exchange(true))
        return;
    // All of it is asked first and waited for after: the threads stop side
    // by side, and on a loaded machine their waits overlap instead of
    // adding up within the one deadline.
    ask_background_to_stop();
    if (m_tracking)
        m_tracking->stop(deadline);
    if (m_tunnel)
        m_tunnel->detached(deadline);
    // Requests of this manager on threads of their own call back into it:
    // cancel them and wait for their callbacks to end. Those of a newer
    // agent are left alone.
    const auto requests_deadline = std::min(deadline, Clock::now() + kAsyncRequestWait);
    const auto start = Clock::now();
    if (!Http::cancel_async_of(m_requests, requests_deadline))
        get_logger()->warn("~AccountManager, requests still running after {} ms",
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void AccountManager::ask_background_to_stop()
{
    // The tunnel first: a camera URL request that its cancel below ends
    // then finds it detached.
    if (m_tunnel)
        m_tunnel->detaching();
    if (m_tracking)
        m_tracking->request_stop();
    // A deadline of now: the requests are cancelled, not waited for.
    Http::cancel_async_of(m_requests, Clock::now());
}

void AccountManager::release_mqtt(Clock::time_point deadline)
{
    if (m_mqtt_released.exchange(true))
        return;
    // Each wait below ends by the deadline; a disconnect is given at most
    // its own 10 s within it.
    const auto disconnect_deadline = [&] { return std::min(deadline, Clock::now() + kTeardownDisconnectWait); };

    // The links leave the members in one step; each client is disconnected
    // (awaited until the deadline, at most 10 s) and released on its link's
    // thread once its handlers are done, so that no handler runs on into
    // this object once it is gone and no wait here depends on a handler (or
    // the host callback it runs) returning.
    std::shared_ptr<MqttLink> cloud_link;
    std::shared_ptr<cloud_conn_callback> cloud_callback;
    std::shared_ptr<MqttLink> local_link;
    std::shared_ptr<local_conn_callback> local_callback;
    std::shared_ptr<mqtt::async_client> print_client;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        cloud_link.swap(m_cloud_link);
        cloud_callback.swap(m_cloud_callback);
        m_cloud_sub_listener.reset();
        local_link.swap(m_local_link);
        local_callback.swap(m_local_callback);
        print_client.swap(m_print_client);
    }
    auto log_error = [](const mqtt::exception& e) {
        get_logger()->error("~AccountManager, exception={}", e.what());
    };
    const auto disconnect_wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTeardownDisconnectWait);
    MqttLink::retire_client(cloud_link, cloud_callback, disconnect_wait, log_error, disconnect_deadline());
    MqttLink::retire_client(local_link, local_callback, disconnect_wait, log_error, disconnect_deadline());
    cloud_callback.reset();
    local_callback.reset();
    if (print_client) {
        // Released on a link of its own, not waited for; here, should that
        // link have no thread.
        const SigpipeBlock no_sigpipe;
        auto link = std::make_shared<MqttLink>("print MQTT", print_client->get_server_uri(),
                                               print_client->get_client_id(), m_mqtt_threads);
        link->post([client = std::move(print_client)](MqttLink::OnThread& here) mutable {
            here.client = std::move(client);
        });
        link->retire(nullptr, MqttLink::disconnect_and_release(disconnect_wait, nullptr), Clock::now());
    }
    // Clients this manager let go earlier (a sign-out from an MQTT
    // callback) are gone before the tear-down ends; a newer agent's are not
    // waited for.
    if (!inside_mqtt_handler() && !m_mqtt_threads->wait(disconnect_deadline()))
        get_logger()->warn("~AccountManager, MQTT clients still being released after {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(kTeardownDisconnectWait).count());
}

bool AccountManager::joins_this_thread() const
{
    return on_tracking_thread() || (m_tunnel && m_tunnel->on_worker_thread());
}

void AccountManager::init_log()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);

    std::string config_dir;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        config_dir = m_config_dir;
    }
    const boost::filesystem::path log_dir = boost::filesystem::path(config_dir) / "log";

    // Installed before the log starts: a log folder that is refused (or
    // cannot be made) costs the log, not the host's HTTP-error callback.
    // The hook may run on any thread after the agent was destroyed and
    // freed (a request still finishing): it enters the agent's life before
    // it touches the manager.
    Http::register_global_handler(
        [this, life = m_life](std::string body, std::string, unsigned int status) {
            AgentUse use(life);
            if (use)
                call_host(&AccountManager::on_http_error_fn, status, std::move(body));
        },
        this, m_life ? Clock::now() : Clock::time_point::max());

    // Makes the log folder when missing.
    start_logging((log_dir / log_file_name(local)).string());
    get_logger()->info("Version: {}", kLibraryVersion);
    get_logger()->set_level(spdlog::level::info);
}

} // namespace ZVF
