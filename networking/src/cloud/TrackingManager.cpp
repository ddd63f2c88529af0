#include "TrackingManager.h"

#include "core/Logging.h"

namespace ZVF {

TrackingManager::TrackingManager(AccountManager& manager) : m_manager(manager) {}

TrackingManager::~TrackingManager()
{
    stop();
}

void TrackingManager::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_running)
        return;
    if (m_thread.joinable())
        m_thread.join();
    m_running = true;
    m_thread = std::thread(&TrackingManager::run, this);
}

int TrackingManager::stop()
{
    std::thread worker;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
        worker.swap(m_thread);
    }
    m_cond.notify_all();
    if (worker.joinable())
        worker.join();
    return 1;
}

void TrackingManager::clean_encrypt_key()
{
    get_logger()->trace("Track: clean_key");
}

void TrackingManager::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait(lock, [this] { return !m_running; });
}

} // namespace ZVF
