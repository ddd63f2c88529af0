#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ZVF {

class AccountManager;

// Usage tracking: collects events and, on its own thread, stores and
// uploads them for the signed-in user.
class TrackingManager {
public:
    explicit TrackingManager(AccountManager& manager);
    ~TrackingManager();

    TrackingManager(const TrackingManager&) = delete;
    TrackingManager& operator=(const TrackingManager&) = delete;

    // Starts the tracking thread unless it runs already.
    void start();
    // Stops and joins the tracking thread; returns 1.
    int stop();
    // Forgets the key so that the next key is fetched for the current user.
    void clean_encrypt_key();

private:
    void run();

    AccountManager& m_manager;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
    bool m_running = false;
};

} // namespace ZVF
