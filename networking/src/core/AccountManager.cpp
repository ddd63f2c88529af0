#include "core/AccountManager.h"

#include <chrono>
#include <ctime>

#include <boost/filesystem.hpp>

#include "cloud/TrackingManager.h"
#include "core/Http.h"
#include "core/Logging.h"
#include "core/Version.h"
#include "printer/MqttCallbacks.h"
#include "printer/TunnelMqtt.h"

namespace ZVF {

std::atomic<uint32_t> AccountManager::m_sequence_id{50000};

namespace {
constexpr int kCloudMaxInflight = 500;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kTeardownDisconnectWait = std::chrono::seconds(10);
constexpr auto kAsyncRequestWait = std::chrono::milliseconds(5000);
} // namespace

AccountManager::AccountManager()
{
    m_cloud_conn_opts.set_clean_session(true);
    m_cloud_conn_opts.set_max_inflight(kCloudMaxInflight);
    m_cloud_conn_opts.set_connect_timeout(kConnectTimeout);
    m_cloud_conn_opts.set_ssl(m_cloud_ssl_opts);

    m_tunnel = std::make_shared<TunnelMqtt>(*this, nullptr, nullptr);
    m_tunnel->attached();

    m_tracking = std::make_unique<TrackingManager>(*this);
}

AccountManager::~AccountManager()
{
    if (m_tracking)
        m_tracking->stop();
    if (m_tunnel)
        m_tunnel->detached();
    // Requests on threads of their own call back into this object: cancel
    // them and wait for their callbacks to end.
    if (!Http::cancel_all_async(kAsyncRequestWait))
        get_logger()->warn("~AccountManager, requests still running after {} ms", kAsyncRequestWait.count());

    // From here on no event reaches the host, and no HTTP failure can call
    // into this object any more.
    Http::remove_global_handler(this);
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

    // The clients leave the members in one step; they are disconnected
    // (each awaited for at most 10 s) and released with no lock of ours
    // held, and their gates closed first, so that no handler runs on into
    // this object once it is gone. Destroyed from an MQTT callback, the
    // release happens on a thread of its own once that callback returns.
    std::shared_ptr<mqtt::async_client> cloud_client;
    std::shared_ptr<cloud_conn_callback> cloud_callback;
    std::shared_ptr<mqtt::async_client> local_client;
    std::shared_ptr<local_conn_callback> local_callback;
    std::shared_ptr<mqtt::async_client> print_client;
    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        cloud_client.swap(m_cloud_client);
        cloud_callback.swap(m_cloud_callback);
        m_cloud_sub_listener.reset();
        local_client.swap(m_local_client);
        local_callback.swap(m_local_callback);
        print_client.swap(m_print_client);
    }
    auto gate_of = [](const auto& callback) {
        return callback ? std::shared_ptr<CallbackGate>(callback, &callback->gate()) : nullptr;
    };
    auto log_error = [](const mqtt::exception& e) {
        get_logger()->error("~AccountManager, exception={}", e.what());
    };
    retire_mqtt_client(std::move(cloud_client), gate_of(cloud_callback),
                       std::chrono::steady_clock::now() + kTeardownDisconnectWait, log_error);
    retire_mqtt_client(std::move(local_client), gate_of(local_callback),
                       std::chrono::steady_clock::now() + kTeardownDisconnectWait, log_error);
    cloud_callback.reset();
    local_callback.reset();
    retire_mqtt_client(std::move(print_client), nullptr, std::chrono::steady_clock::now(), nullptr);
    // Clients let go earlier on threads of their own (a sign-out from an MQTT
    // callback) are gone before the plug-in may be unloaded.
    if (!CallbackGate::inside_any() &&
        !wait_for_released_clients(std::chrono::steady_clock::now() + kTeardownDisconnectWait))
        get_logger()->warn("~AccountManager, MQTT clients still being released after {} s",
                           std::chrono::duration_cast<std::chrono::seconds>(kTeardownDisconnectWait).count());

    Http::disable_log();
    stop_logging();
    m_tracking.reset();
    m_user.reset();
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
    boost::filesystem::path log_dir = boost::filesystem::path(config_dir) / "log";
    if (!boost::filesystem::exists(log_dir))
        boost::filesystem::create_directory(log_dir);

    Http::register_global_handler(
        [this](std::string body, std::string, unsigned int status) {
            call_host(&AccountManager::on_http_error_fn, status, std::move(body));
        },
        this);

    start_logging((log_dir / log_file_name(local)).string());
    get_logger()->info("Version: {}", kLibraryVersion);
    get_logger()->set_level(spdlog::level::info);
}

} // namespace ZVF
