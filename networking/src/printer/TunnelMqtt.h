#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ZVF {

class AccountManager;

// Carries the monitored printer's messages through the stream source's
// tunnel. Owned by the account manager under a shared pointer; its worker
// holds only a weak reference.
class TunnelMqtt : public std::enable_shared_from_this<TunnelMqtt> {
public:
    using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
    using StatusHandler = std::function<void(int status, const std::string& text)>;

    TunnelMqtt(AccountManager& manager, MessageHandler on_message, StatusHandler on_status);
    ~TunnelMqtt();

    TunnelMqtt(const TunnelMqtt&) = delete;
    TunnelMqtt& operator=(const TunnelMqtt&) = delete;

    // Starts the worker; call once, after a shared pointer owns the tunnel.
    void attached();
    // Stops the worker for good and joins it; call once before release.
    void detached();

    void start();
    void stop();
    // A new device waits for the next start().
    void switch_device(const std::string& device, const std::string& extra);
    std::string device();
    // Whether the tunnel serves the device's messages now.
    bool is_ok(const std::string& device);

private:
    static void run(std::weak_ptr<TunnelMqtt> self);

    AccountManager& m_manager;
    MessageHandler m_on_message;
    StatusHandler m_on_status;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
    bool m_stopped = true;
    bool m_device_switched = false;
    std::string m_device;
    std::string m_device_extra;
    int m_state = 0;
    bool m_attached = true;
    std::string m_tunnel_device;
};

} // namespace ZVF
