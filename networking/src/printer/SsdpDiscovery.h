#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/AgentLife.h"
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
class SsdpDiscovery {
public:
    // `life` is the agent's, in which the host's callback is counted (none
    // for an engine made outside an agent).
    explicit SsdpDiscovery(std::shared_ptr<AgentLife> life = nullptr);
    ~SsdpDiscovery();

    SsdpDiscovery(const SsdpDiscovery&) = delete;
    SsdpDiscovery& operator=(const SsdpDiscovery&) = delete;

    // (Re)starts discovery; always true.
    bool start();
    // Stops discovery and waits for the thread; always true. The socket
    // stays open.
    bool stop();
    // The same, waiting for the thread until the deadline (else it is
    // joined later, by a start or the destructor).
    bool stop(std::chrono::steady_clock::time_point deadline);
    // The agent's tear-down: the host's callback is no longer called,
    // discovery stops, and the thread is joined if it ends by the deadline
    // (else by the destructor: it may be in a host callback, or be the
    // calling thread).
    void shutdown(std::chrono::steady_clock::time_point deadline);
    // The calling thread is the discovery thread.
    bool on_discovery_thread() const;
    void ssdp_thread();
    // One datagram to one record for the host.
    void parse_sdp_message(const char* data, unsigned int length);

    // May be called at any time, also while discovery runs.
    void set_on_ssdp_msg_fn(OnSsdpMsgFn fn);

    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::thread m_thread;
    // The running discovery thread's id: start() and stop() called from the
    // host's callback on that thread must not touch m_thread, which a host
    // thread may be replacing at that moment.
    std::atomic<std::thread::id> m_thread_id;
    lssdp_ctx m_ctx;
    int64_t m_last_cycle_time = 0;

private:
    // Both with m_control_mutex held. A stop waits for the thread until the
    // deadline, and joins it once it has ended.
    bool stop_locked(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    void join_leftover_locked();

    // Serialises start() and stop() of host threads.
    std::mutex m_control_mutex;
    // The agent's shutdown has stopped discovery (under m_control_mutex).
    bool m_shut_down = false;
    // Guards m_running and m_stop against a start() or stop() from the
    // host's callback on the discovery thread, which cannot take
    // m_control_mutex (a host thread may hold it while joining this thread).
    std::mutex m_state_mutex;
    // A host thread has stopped the discovery thread and waits for it.
    bool m_host_stopping = false;
    std::mutex m_callback_mutex;
    OnSsdpMsgFn on_ssdp_msg_fn;
    const std::shared_ptr<AgentLife> m_life;
    // The thread has left the engine (set as its last step).
    std::mutex m_done_mutex;
    std::condition_variable m_done_cv;
    bool m_thread_done = true;
};

// Engine callbacks.
int show_interface_list_and_rebind_socket(lssdp_ctx* lssdp);
int show_neighbor_list(lssdp_ctx* lssdp);
int on_packet_received(lssdp_ctx* lssdp, const char* data, size_t length);

// The engine's log hook: engine messages go to the plug-in's logger.
void log_callback(const char* file, const char* tag, int level, int line, const char* func, const char* message);

} // namespace ZVF
