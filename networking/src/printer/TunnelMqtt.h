#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogMask.h"
#include "core/AgentLife.h"
#include "core/Occupancy.h"
#include "printer/MqttCallbacks.h"
#include "printer/TunnelMessages.h"
#include "zelvo_networking.h"

namespace ZVF {

class AccountManager;

// Carries the monitored printer's reports and requests through a P2P source
// of the stream source library instead of the cloud broker. Owned by the
// account manager under a shared pointer. One worker thread opens the
// source, sends the queued requests and reads what the printer sends; work
// for the host's main thread goes through the host's queue and does nothing
// once the tunnel is gone, detached or serves another device.
class TunnelMqtt : public ZelvoLib, public std::enable_shared_from_this<TunnelMqtt> {
public:
    using MessageHandler = std::function<void(const std::string& topic, const std::string& payload)>;
    using StatusHandler = std::function<void(int status, const std::string& text)>;
    using Handler = TunnelMessages::Handler;
    // Fills a record from a reply's or notification's data; non-zero (or
    // an exception) means the data do not make one.
    template <typename T>
    using Parser = std::function<int(const nlohmann::json& data, T& out, const char* payload, size_t size)>;

    // The answer to the start of report push: the device of the connection
    // that answered (empty when it failed).
    struct StartPushResp {
        std::string device;
    };
    // A printer message pushed through the tunnel.
    struct Message {
        std::string device;
        std::string topic;
        std::string payload;
    };

    // Connection states.
    enum State { kResolving = 0, kOpening = 1, kOpen = 2, kReady = 3, kGaveUp = 4 };
    // Failure reasons of our own; any other comes from the library.
    enum Reason { kNoFailure = 0, kBadUrl = 1, kPeerGone = 3, kSwitched = 4 };

    TunnelMqtt(AccountManager& manager, MessageHandler on_message, StatusHandler on_status);
    // With another function table than the process's binding of the library.
    TunnelMqtt(AccountManager& manager, MessageHandler on_message, StatusHandler on_status, const ZelvoLib& library);
    ~TunnelMqtt();

    TunnelMqtt(const TunnelMqtt&) = delete;
    TunnelMqtt& operator=(const TunnelMqtt&) = delete;

    // Starts the worker; call once, after a shared pointer owns the tunnel.
    void attached();
    // Ends the tunnel for good. Returns within a few seconds, and by the
    // deadline: a worker still inside a slow library call, or in a host
    // callback (detached from it), keeps the tunnel alive and finishes on
    // its own, touching nothing of the account manager. Call once before
    // release.
    void detached(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // The first half of detached(): the worker is asked to close the source
    // and end, and nothing waits for it. For a caller that stops other work
    // before it waits.
    void detaching();
    // The calling thread is the worker.
    bool on_worker_thread() const;

    // Runs the tunnel when a device is set.
    void start();
    // Queued requests still go out and get their replies; then the source closes.
    void stop();
    // A new device stops the tunnel and waits for the next start().
    void switch_device(const std::string& device, const std::string& extra);
    std::string device();
    // Whether the tunnel carries the device's messages now.
    bool is_ok(const std::string& device);

    // Queues a request for the open source and returns its sequence; without
    // an open source nothing is queued, the handler is dropped and 0 returned.
    uint32_t send_request(int cmdtype, const nlohmann::json& req, Handler handler);
    // The callback gets (result, record) on the host's main thread.
    template <typename T>
    uint32_t send_request(int cmdtype, const nlohmann::json& req, Parser<T> parser,
                          std::function<void(int, T)> callback);
    // Types below 256 are not accepted.
    void install_notify(int cmdtype, Handler handler);
    // The handler gets each well-formed record on the host's main thread.
    template <typename T>
    void install_notify(int cmdtype, Parser<T> parser, std::function<void(const T&)> handler);
    // Asks the printer to push its reports (command type 1).
    void start_push();

    int state();
    // Silence after which an open source is reopened (10 s).
    void set_idle_limit(std::chrono::milliseconds limit);

private:
    using Clock = std::chrono::steady_clock;

    void init();
    // The worker's body; it drops `hold` as its last step.
    static void run(std::shared_ptr<TunnelMqtt> self, Occupancy::Hold hold);
    void work();
    void send_front(std::unique_lock<std::mutex>& lock);
    void read_once(std::unique_lock<std::mutex>& lock);
    // Closes the source and opens it again; false once detached.
    bool reconnect(std::unique_lock<std::mutex>& lock, int reason);
    // One attempt at a source for the current device; true when it opened.
    bool attempt(std::unique_lock<std::mutex>& lock, std::string& previous);
    bool should_retry(const std::string& device);
    bool library_complete() const;
    int open_source(const std::string& url, Zelvo_TunnelHandle& handle);
    void close_source(Zelvo_TunnelHandle handle);
    // Waits, with the mutex, for a notification of a change (or the limit).
    void wait_for_change(std::unique_lock<std::mutex>& lock, std::optional<Clock::duration> limit = std::nullopt);
    void notify_locked();

    // Main-thread work.
    void init_url(uint64_t attempt);
    void take_url(uint64_t attempt, const std::string& url);
    void report_failure(const std::string& device, int state, int code);
    void send_track(const std::string& device, int code);
    void on_start_push(const StartPushResp& response);
    void on_message(const Message& message);

    // Runs fn on the host's main thread while the tunnel exists, is attached
    // and serves `device`. Never takes the tunnel's mutex; on the worker the
    // hand-over waits until the worker holds no lock.
    void post_callback(const std::string& device, std::function<void()> fn);
    template <typename T>
    void post_callback(const std::string& device, std::function<void(int, T)> callback, int result, const T& value);
    void deliver(const std::string& device, std::function<void()> fn);
    void flush_posts();

    static void dump_log(void* context, int level, const char* text);

    AccountManager& m_manager;
    // The agent's life: work on the host's main thread enters it before it
    // touches the account manager.
    const std::shared_ptr<AgentLife> m_life;
    MessageHandler m_on_message;
    StatusHandler m_on_status;

    // Guards every member below it but m_worker_run, m_gate, m_posts and
    // m_conn_device.
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
    bool m_stopped = true;
    bool m_device_switched = false;
    std::string m_device;
    std::string m_device_extra;
    int m_state = kResolving;
    int m_last_error = 0;
    int m_reported_error = 0;
    std::deque<Clock::time_point> m_retry_times;
    Clock::time_point m_last_activity{};
    Clock::duration m_idle_limit = std::chrono::seconds(10);
    Clock::duration m_open_elapse{};
    Clock::duration m_start_elapse{};
    uint64_t m_msg_received = 0;
    Zelvo_TunnelHandle m_handle = nullptr;
    bool m_attached = true;
    std::string m_tunnel_device;
    TunnelMessages m_messages;
    // Counts notifications, so that a waiter sees one that came while it
    // was handing work to the main thread.
    uint64_t m_wakes = 0;
    // The attempt that waits for its URL (0 for none) and the URL once it
    // came: an answer to an earlier query never reaches a later attempt.
    uint64_t m_attempt = 0;
    uint64_t m_url_attempt = 0;
    std::optional<std::string> m_url;
    // The worker's run: detached() waits here for the worker to end.
    Occupancy m_worker_run;

    // The device of the open source; the worker's alone.
    std::string m_conn_device;
    // The credentials of the source being opened or open; the worker's alone.
    logmask::Held m_held_login;
    // Work for the main thread that the worker made while it held the mutex.
    std::mutex m_posts_mutex;
    std::vector<std::pair<std::string, std::function<void()>>> m_posts;
    // Passed by everything that reaches the account manager; closed by detached().
    Occupancy m_gate;
};

// The account manager's handlers of its tunnel (main thread): a message
// reaches the host as a cloud message; a status moves the monitored
// printer between the tunnel and its cloud subscription.
TunnelMqtt::MessageHandler tunnel_message_handler(AccountManager& manager);
TunnelMqtt::StatusHandler tunnel_status_handler(AccountManager& manager);

template <typename T>
uint32_t TunnelMqtt::send_request(int cmdtype, const nlohmann::json& req, Parser<T> parser,
                                  std::function<void(int, T)> callback)
{
    const std::string for_device = device();
    return send_request(cmdtype, req,
                        [this, for_device, parser, callback](int result, const nlohmann::json& data,
                                                             const char* payload, size_t size) {
                            T value{};
                            if (result == 0 || result == 1) {
                                try {
                                    const int parsed = parser(data, value, payload, size);
                                    if (parsed != 0)
                                        result = parsed;
                                } catch (...) {
                                    result = 2;
                                }
                            }
                            post_callback(for_device, callback, result, value);
                        });
}

template <typename T>
void TunnelMqtt::install_notify(int cmdtype, Parser<T> parser, std::function<void(const T&)> handler)
{
    install_notify(cmdtype,
                   [this, parser, handler](int result, const nlohmann::json& data, const char* payload, size_t size) {
                       if (result != 0)
                           return;
                       T value{};
                       try {
                           if (parser(data, value, payload, size) != 0)
                               return;
                       } catch (...) {
                           return;
                       }
                       post_callback(m_conn_device, [handler, value] { handler(value); });
                   });
}

template <typename T>
void TunnelMqtt::post_callback(const std::string& device, std::function<void(int, T)> callback, int result,
                               const T& value)
{
    post_callback(device, [callback, result, value] { callback(result, value); });
}

} // namespace ZVF
