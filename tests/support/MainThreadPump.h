#pragma once

// The host's main thread as the plug-in sees it: the queue-on-main callback
// queues a task and returns, and one thread of the test runs the tasks in
// order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "zelvo_networking.h"

namespace zvf_test {

class MainThreadPump {
public:
    MainThreadPump() : m_thread([this] { run(); }) {}
    ~MainThreadPump()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }
    MainThreadPump(const MainThreadPump&) = delete;
    MainThreadPump& operator=(const MainThreadPump&) = delete;

    // What the host hands to zelvo_network_set_queue_on_main_fn.
    ZVF::QueueOnMainFn queue()
    {
        return [this](std::function<void()> task) { post(std::move(task)); };
    }

    void post(std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tasks.push_back(std::move(task));
        m_changed.notify_all();
    }

    std::thread::id id() const { return m_thread.get_id(); }

    // Waits until every task queued so far (and what they queued) has run.
    void drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&] { return m_tasks.empty() && !m_running; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stopping || !m_tasks.empty(); });
            if (m_stopping)
                return; // tasks left over are dropped, as when a host quits
            std::function<void()> task = std::move(m_tasks.front());
            m_tasks.pop_front();
            m_running = true;
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            m_running = false;
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
    bool m_running = false;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace zvf_test
