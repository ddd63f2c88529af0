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

    m_tunnel = std::make_shared<TunnelMqtt>(*this, tunnel_message_handler(*this), tunnel_status_handler(*this));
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
        if (auto client = m_cloud_client; client && client->is_connected())
            client->disconnect()->wait_for(kTeardownDisconnectWait);
        if (auto client = m_local_client; client && client->is_connected())
            client->disconnect()->wait_for(kTeardownDisconnectWait);
    } catch (const std::exception& e) {
        get_logger()->error("~AccountManager, exception={}", e.what());
    }
    // No LAN handler may run on into this object once it is gone.
    if (auto callback = m_local_callback)
        callback->gate().close(std::chrono::steady_clock::now() + kTeardownDisconnectWait);

    {
        std::lock_guard<std::mutex> lock(m_mqtt_mutex);
        m_cloud_client.reset();
        m_cloud_callback.reset();
        m_cloud_sub_listener.reset();
        m_local_client.reset();
        m_local_callback.reset();
        m_print_client.reset();
    }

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
