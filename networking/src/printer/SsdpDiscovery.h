#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/AgentLife.h"
#include "core/Occupancy.h"
#include "printer/SsdpEngine.h"
#include "zelvo_networking.h"

namespace ZVF {

// What printers announce as their search target (ST or NT).
inline constexpr char kPrinterSearchTarget[] = "urn:zelvoforge-com:device:3dprinter:1";
inline constexpr uint16_t kSsdpPort = 2021;

// LAN discovery of printers by SSDP. A discovery thread waits on the
// engine's socket, refreshes the interfaces and multicasts an M-SEARCH
// every 5 s, and hands every printer announcement to the host's SSDP
// callback as one JSON record.
//
// Starting and stopping do not wait out a host callback that takes its
// time: a stop leaves the thread to end once the callback returns, and a
// start meanwhile keeps that same thread going (two threads never share the
// engine's context).
class SsdpDiscovery {
public:
    using Clock = std::chrono::steady_clock;

    // `life` is the agent's, in which the host's callback is counted. The
    // engine is freed as the agent is: never on its own discovery thread,
    // and only once no host callback of it runs.
    explicit SsdpDiscovery(std::shared_ptr<AgentLife> life);
    ~SsdpDiscovery();

    SsdpDiscovery(const SsdpDiscovery&) = delete;
    SsdpDiscovery& operator=(const SsdpDiscovery&) = delete;

    // (Re)starts discovery; always true.
    bool start();
    // Stops discovery; always true. The thread passes no record on after
    // this has returned but one already in progress. It is woken and joined
    // if it ends by the deadline (500 ms for stop()); one still in the
    // host's callback then ends once that returns, and a later start, stop
    // or the destructor joins it. The socket stays open.
    bool stop();
    bool stop(Clock::time_point deadline);
    // The agent's tear-down: the host's callback is no longer called, no
    // start takes effect any more, and discovery stops by the deadline.
    void shutdown(Clock::time_point deadline);
    // The calling thread is the discovery thread.
    bool on_discovery_thread() const;
    // The discovery loop, until a stop; false when it ended on an error.
    bool ssdp_thread();
    // One datagram to one record for the host.
    void parse_sdp_message(const char* data, unsigned int length);

    // May be called at any time, also while discovery runs.
    void set_on_ssdp_msg_fn(OnSsdpMsgFn fn);

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    lssdp_ctx m_ctx;
    int64_t m_last_cycle_time = 0;

private:
    // The thread's body around ssdp_thread(): it ends only once it has seen
    // a stop that no start took back, and drops `hold` as its last step.
    void thread_main(Occupancy::Hold hold);
    // Waits for the socket, the wake descriptor or the time-out; the
    // socket's result as poll gives it.
    int wait(int timeout_ms);
    void wake();
    void drain_wake();
    // Joins a thread that has ended (none while a newer one is live).
    void join_ended();

    // Guards the state below and the handle m_thread; held only for short
    // steps (a first start's interface refresh, the thread's creation),
    // never while the thread is waited for or joined, and never while the
    // host's callback runs.
    std::mutex m_state_mutex;
    // A discovery thread runs and has not yet decided to end.
    bool m_thread_live = false;
    // A host thread stopped the live thread: a start from the host's
    // callback on it does not take the stop back.
    bool m_host_stopped = false;
    // A start asks the live thread to refresh the interfaces.
    std::atomic<bool> m_refresh{false};
    // The discovery thread's id, while it is live.
    std::atomic<std::thread::id> m_thread_id{};
    // The discovery thread's run; closed by shutdown().
    Occupancy m_run;
    // Written by a stop or start to end the thread's wait at once; -1 when
    // it could not be made (the wait then ends each 500 ms).
    int m_wake_fd = -1;

    std::mutex m_callback_mutex;
    OnSsdpMsgFn on_ssdp_msg_fn;
    const std::shared_ptr<AgentLife> m_life;
};

// Engine callbacks.
int show_interface_list_and_rebind_socket(lssdp_ctx* lssdp);
int show_neighbor_list(lssdp_ctx* lssdp);
int on_packet_received(lssdp_ctx* lssdp, const char* data, size_t length);

// The engine's log hook: engine messages go to the plug-in's logger.
void log_callback(const char* file, const char* tag, int level, int line, const char* func, const char* message);

} // namespace ZVF
