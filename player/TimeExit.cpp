#include "TimeExit.h"

#include <pthread.h>

#include "StartThread.h"
#include "zelvo_p2p.h"

TimeExit& TimeExit::instance()
{
    // Never destroyed: a close may still hand it an index while the process
    // ends, and its thread is never joined then (a forked child has none).
    static TimeExit* watchdog = new TimeExit;
    return *watchdog;
}

TimeExit::TimeExit() : m_thread(zvf_threads::start(&TimeExit::run, this)) {}

TimeExit::~TimeExit()
{
    // A negative integer asks the thread to end once it reaches the entry.
    auto stop = std::make_shared<int>(-1);
    push(stop);
    m_thread.join();
}

void TimeExit::push(const std::shared_ptr<int>& closing)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back({closing, std::chrono::steady_clock::now() + kDeadline});
    }
    m_cond.notify_all();
}

void TimeExit::finish(std::shared_ptr<int>& closing)
{
    if (!closing)
        return;
    {
        // Under the lock, so a release never meets the thread between its
        // check of the integer and its call into the platform.
        std::lock_guard<std::mutex> lock(m_mutex);
        closing.reset();
    }
    m_cond.notify_all();
}

void TimeExit::run()
{
    pthread_setname_np(pthread_self(), "zelvo-time-exit");
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cond.wait(lock, [this] { return !m_queue.empty(); });
        const auto deadline = m_queue.front().deadline;
        int av_index = 0;
        {
            const std::shared_ptr<int> closing = m_queue.front().closing.lock();
            if (!closing) {
                // That close has finished: nothing to wait for.
                m_queue.pop_front();
                continue;
            }
            if (*closing < 0)
                return;
            av_index = *closing;
        }
        if (std::chrono::steady_clock::now() < deadline) {
            // Waits with the lock released, so other closes push and finish
            // meanwhile; whatever wakes it, the front is looked at again.
            m_cond.wait_until(lock, deadline);
            continue;
        }
        // Still under the lock that finish() takes: the close cannot pass
        // its common part while the platform call runs.
        avSendIOCtrlExit(av_index);
        m_queue.pop_front();
    }
}
