#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

namespace ZVF {

class AccountManager;

// "device/%1%/report" and "device/%1%/request".
std::string report_topic(const std::string& dev_id);
std::string request_topic(const std::string& dev_id);
// A device id may stand in a topic only as one plain level: not empty,
// well-formed UTF-8, without '/', the wildcards '+' and '#', control
// characters (NUL among them) or non-characters.
bool is_topic_safe_device_id(const std::string& dev_id);
// A printer's address as discovery reports it: a host name or an IPv4
// address with an optional ":port". A scheme would choose another transport
// (and peer) for the printer's access code, so none is accepted.
bool is_printer_address(const std::string& address);
// The second field of a topic cut at every run of '/', or "" with fewer than three fields.
std::string get_dev_id_from_topic(std::string topic);
// A printer message as the cloud broker delivers it: the device id from the
// topic and the payload to the host's cloud-message callback; a topic of
// fewer than three fields is dropped.
void deliver_cloud_message(AccountManager& owner, const std::string& topic, const std::string& payload);

// Lets the handlers of one MQTT client, and the host threads that publish
// on it, use the client while the gate is open, and lets the thread that
// releases the client wait for them to leave: once it is closed, nothing of
// the plug-in touches the client or the account manager behind it.
class CallbackGate {
public:
    // One passage through the gate; false once the gate is closed, and the
    // user then leaves the client alone.
    class Pass {
    public:
        explicit Pass(CallbackGate& gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return m_open; }

    private:
        friend class CallbackGate;
        CallbackGate& m_gate;
        bool m_open;
        // The passage of the same thread that this one is inside of: a host
        // callback of one client may call into the plug-in and so pass the
        // gate of another.
        Pass* m_outer = nullptr;
    };

    // Closes the gate and waits until no one is inside or the deadline
    // passes; true when no one is left. Passages of the calling thread
    // itself are not waited for.
    bool close(std::chrono::steady_clock::time_point deadline);
    // Closes the gate and waits, without a limit, until no one at all is inside.
    void wait_idle();
    // True while the calling thread is inside any gate: it may be one of the
    // MQTT library's threads, which every client shares, so it must not
    // wait for a result that the library delivers.
    static bool inside_any();

    // Starts a connect through `start` unless the client is being released
    // (then nothing is started and null comes back). The library reads the
    // client's own settings while it works on a connect, so a client is
    // released only once the connects started here are done. With
    // `replaces_lost`, the connects before it gave no result long after the
    // library's time-out: the library dropped them, and none is waited for.
    mqtt::token_ptr start_connect(const std::function<mqtt::token_ptr()>& start, bool replaces_lost = false);
    // Refuses further connects and waits until those started are done or the
    // deadline passes; true when none is left.
    bool finish_connects(std::chrono::steady_clock::time_point deadline);

private:
    bool enter();
    void leave();
    // The count of passages inside, and while the gate is closed kClosed.
    // A passage through an open gate costs one atomic step each way (reports
    // pass here thousands of times a second); m_mutex is taken only once
    // the gate is closed, by the closer and by each passage that leaves.
    static constexpr uint32_t kClosed = 1u << 31;
    uint32_t inside() const { return m_state.load() & ~kClosed; }

    std::atomic<uint32_t> m_state{0};
    std::mutex m_mutex;
    std::condition_variable m_left;
    // Apart from m_mutex: a connect is started with this one held, and the
    // library's threads, which run the handlers, never take it.
    std::mutex m_connect_mutex;
    bool m_connects_refused = false;
    std::vector<mqtt::token_ptr> m_connects;
};

// Disconnects and releases a client taken out of the account manager, and
// with it the callback object whose gate is given (the client's deleter
// keeps that object alive). The gate is closed first, so that no handler
// and no publishing thread still uses the client when it is disconnected
// and gone. The library is called on a thread of its own, counted for
// `owner`, which the caller waits for until the deadline (not on a thread
// inside a gate: the host called in from an MQTT callback, which that
// thread waits for). A failed disconnect is passed to `on_error`.
void retire_mqtt_client(const void* owner, std::shared_ptr<mqtt::async_client> client,
                        std::shared_ptr<CallbackGate> gate, std::chrono::steady_clock::time_point deadline,
                        std::function<void(const mqtt::exception&)> on_error);

// Runs `work`, which calls the MQTT library, on a thread of its own counted
// for `owner`, and waits for it until the deadline; true when it ended by
// then. Never waits on a thread inside a gate. The library holds a lock of
// its own, shared by every client, while a connect's handler runs (and the
// host callback in it): a host thread that calls the library may wait as
// long as that callback does.
bool call_library_off_thread(const void* owner, std::function<void()> work,
                             std::chrono::steady_clock::time_point deadline);

// Waits until every client that `owner` let go is released, or the deadline
// passes; true when none is left. Tear-down waits here, so that no thread
// of the plug-in outlives the agent unless the agent is destroyed from an
// MQTT callback (which such a thread waits for); a newer agent's releases
// are not its to wait for.
bool wait_for_released_clients(const void* owner, std::chrono::steady_clock::time_point deadline);
// The same for every owner.
bool wait_for_released_clients(std::chrono::steady_clock::time_point deadline);

// The cloud client's callback and the listener of its connects.
class cloud_conn_callback : public virtual mqtt::callback, public virtual mqtt::iaction_listener {
public:
    cloud_conn_callback(std::string client_id, AccountManager* owner);
    ~cloud_conn_callback() override = default;

    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

    // The gate of this object's handlers and of its client's subscribe listener.
    CallbackGate& gate() { return m_gate; }

private:
    CallbackGate m_gate;
    std::atomic<int32_t> m_retry_count{0};
    // A copy of the client's id: the client may be released on another
    // thread while a late event still arrives here.
    std::string m_client_id;
    AccountManager* m_owner;
};

// The listener of the cloud client's subscribe requests.
class action_listener : public virtual mqtt::iaction_listener {
public:
    action_listener(std::string name, AccountManager* owner, CallbackGate& gate)
        : m_name(std::move(name)), m_owner(owner), m_gate(gate)
    {
    }
    ~action_listener() override = default;

    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    std::string m_name;
    AccountManager* m_owner;
    CallbackGate& m_gate;
};

// The listener of the LAN client's subscribe requests: logs the result and
// records it for tracking. One serves every request of its client.
class sub_action_listener : public virtual mqtt::iaction_listener {
public:
    sub_action_listener(std::string name, AccountManager* owner, CallbackGate& gate)
        : m_name(std::move(name)), m_owner(owner), m_gate(gate)
    {
    }
    ~sub_action_listener() override = default;

    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

private:
    void record(const char* result, const mqtt::token& tok);

    std::string m_name;
    AccountManager* m_owner;
    CallbackGate& m_gate;
};

// The LAN client's callback and the listener of its connect: reports the
// connection states and the printer's messages to the host and subscribes
// the topics whenever the connection comes up. It must outlive the client.
class local_conn_callback : public virtual mqtt::callback, public virtual mqtt::iaction_listener {
public:
    local_conn_callback(mqtt::async_client& client, AccountManager* owner, std::vector<std::string> topics);
    ~local_conn_callback() override = default;

    void connected(const std::string& cause) override;
    void connection_lost(const std::string& cause) override;
    void message_arrived(mqtt::const_message_ptr msg) override;
    void on_failure(const mqtt::token& tok) override;
    void on_success(const mqtt::token& tok) override;

    // The gate of this object's handlers, of its subscribe listener and of
    // the host threads that publish on the client.
    CallbackGate& gate() { return m_gate; }
    int32_t retry_count() const { return m_retry_count; }

private:
    std::string first_device() const;

    CallbackGate m_gate;
    std::atomic<int32_t> m_retry_count{0};
    mqtt::async_client& m_client;
    AccountManager* m_owner;
    const std::vector<std::string> m_topics;
    sub_action_listener m_sub_listener;
};

} // namespace ZVF
