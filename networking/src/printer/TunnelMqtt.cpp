#include "TunnelMqtt.h"

namespace ZVF {

TunnelMqtt::TunnelMqtt(AccountManager& manager, MessageHandler on_message, StatusHandler on_status)
    : m_manager(manager), m_on_message(std::move(on_message)), m_on_status(std::move(on_status))
{
}

TunnelMqtt::~TunnelMqtt()
{
    // detached() joins the worker; a worker still running here would be a
    // caller's fault, and std::thread would terminate the host.
    if (m_thread.joinable())
        m_thread.detach();
}

void TunnelMqtt::attached()
{
    m_thread = std::thread(&TunnelMqtt::run, weak_from_this());
}

void TunnelMqtt::detached()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
        m_attached = false;
    }
    m_cond.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        m_thread.join();
}

void TunnelMqtt::start()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = m_device.empty();
    }
    m_cond.notify_all();
}

void TunnelMqtt::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopped = true;
    }
    m_cond.notify_all();
}

void TunnelMqtt::switch_device(const std::string& device, const std::string& extra)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (device == m_device) {
            m_device_extra = extra;
            return;
        }
        m_device = device;
        m_device_extra = extra;
        m_device_switched = true;
        m_stopped = true;
    }
    m_cond.notify_all();
}

std::string TunnelMqtt::device()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device;
}

bool TunnelMqtt::is_ok(const std::string& device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return device == m_tunnel_device && !m_stopped && m_state == 3;
}

void TunnelMqtt::run(std::weak_ptr<TunnelMqtt> weak)
{
    auto self = weak.lock();
    if (!self)
        return;
    std::unique_lock<std::mutex> lock(self->m_mutex);
    // Idle until the tunnel is detached: no printer is ever started yet.
    self->m_cond.wait(lock, [&] { return !self->m_attached && self->m_stopped; });
}

} // namespace ZVF
