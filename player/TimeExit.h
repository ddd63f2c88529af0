#pragma once

// The close watchdog of P2P sources, one per process. A closing source
// hands it the AV index of its channel; if the close still runs five
// seconds later (blocked in the platform on an IO-control the device never
// acknowledges), the watchdog makes that call return.
//
// The close's shared integer is the signal: alive, the close is still in
// its common part; released (through finish), the close is past it.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

class TimeExit {
public:
    static constexpr std::chrono::seconds kDeadline{5};

    // Made on first use; lives until the process ends.
    static TimeExit& instance();
    ~TimeExit();
    TimeExit(const TimeExit&) = delete;
    TimeExit& operator=(const TimeExit&) = delete;

    void push(const std::shared_ptr<int>& closing);
    // Releases the close's integer: from now on the watchdog leaves it be.
    void finish(std::shared_ptr<int>& closing);

private:
    struct Entry {
        std::weak_ptr<int> closing;
        std::chrono::steady_clock::time_point deadline;
    };

    TimeExit();
    void run();

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<Entry> m_queue;
    std::thread m_thread;
};
