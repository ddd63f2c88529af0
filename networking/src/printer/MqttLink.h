#pragma once

// One MQTT client and the one thread of ours that calls the library for it.
//
// The library holds a lock of its own, shared by every client, while it runs
// a handler of ours on its thread, and with it the host's callback for as
// long as the host likes. So no host thread calls the library: the exports,
// the jobs and the tunnel's work on the host's main thread hand their
// connect, subscribe, unsubscribe, publish and release to the client's link,
// which runs them in order; and the connection state they ask about is the
// link's own, set by the handlers.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "core/Occupancy.h"

namespace ZVF {

namespace mqtt_link {
struct Unsent;
} // namespace mqtt_link

// A link's connection as its handlers see it: messages wait on the link
// while it is down, and the handlers' news of a connection wakes the link's
// thread for them. Shared with the handlers, which may outlive the link.
class LinkConnection {
public:
    explicit LinkConnection(bool up = false) : m_up(up) {}
    bool load() const { return m_up.load(); }
    void store(bool up);

private:
    friend class MqttLink;
    std::atomic<bool> m_up;
    // The link's queue, whose thread waits for the connection; set before
    // the connection is shared, none for one made without a link.
    std::shared_ptr<mqtt_link::Unsent> m_queue;
};

// The tag of the handlers' occupancies: a thread inside one may be a thread
// of the library, which every client shares, and must not wait for a
// result that the library delivers (nor for a release, which waits for it).
const void* mqtt_handler_tag();
// The calling thread runs a handler of ours for the MQTT library.
bool inside_mqtt_handler();

class MqttLink {
public:
    using Clock = std::chrono::steady_clock;

    // What only the link's thread touches.
    struct OnThread {
        // Told by the library when a message handed to it has gone (sent,
        // or failed); outlives the client, which calls it.
        std::shared_ptr<mqtt::iaction_listener> sent;
        // Made by the first task (the library's create takes its lock too).
        std::shared_ptr<mqtt::async_client> client;
        // Connects started and not known to be done: the library reads the
        // client's own settings while it works on one, so the client is
        // released only once they are.
        std::vector<mqtt::token_ptr> connects;
        // Called by a release once the disconnect is answered: whoever waits
        // for the release goes on then, while the client is being freed
        // (the library's own threads may take one more cycle of theirs to end).
        std::function<void()> answered;
        // Set once the link is retired: a task that waits for the library gives up.
        const std::atomic<bool>* retired = nullptr;
        // The message task being run still counts against the bound: once
        // publish() has handed it over, until the library tells `sent`.
        bool message_in_hand = false;
        size_t message_bytes = 0;
    };
    using Task = std::function<void(OnThread&)>;

    // `what` names the link in log lines; `owner` counts its thread for the
    // tear-down of the agent that made it (a key no later agent shares).
    MqttLink(std::string what, std::string server_uri, std::string client_id, std::shared_ptr<Occupancy> owner);
    ~MqttLink();
    MqttLink(const MqttLink&) = delete;
    MqttLink& operator=(const MqttLink&) = delete;

    const std::string& server_uri() const { return m_server_uri; }
    const std::string& client_id() const { return m_client_id; }

    // The connection as the handlers last saw it, cleared at once by our
    // own disconnect (the library reports no loss for it).
    bool connected() const { return m_connected->load(); }
    // Shared with the handlers, which may outlive the link.
    const std::shared_ptr<LinkConnection>& connection_flag() const { return m_connected; }

    // Runs `task` on the link's thread after every task posted before it;
    // false once the link is retired (or no thread could start).
    bool post(Task task);

    enum class Queued { yes, full, closed };
    // The same for a message of `bytes`; the messages not yet sent are
    // bounded (kMaxMessages, kMaxBytes), and past the bound one is refused,
    // with one log line a second. Not yet sent are those waiting here and
    // those handed to the library until it reports them sent or failed: it
    // keeps them across a lost connection and sends them once connected again.
    //
    // Of those, the library is handed at most a window of kWindowBytes (a
    // message larger than that goes alone, once the window is empty): it
    // keeps two copies of each, and a client released while its peer reads
    // nothing keeps for good those it has not begun to write. The rest wait
    // here, in order, and go with the link; so do all while the link has no
    // connection (the library would refuse them). Tasks that are not
    // messages go ahead of messages that wait.
    Queued post_message(Task task, size_t bytes);

    // The bytes of this link's messages that the library has and has not
    // reported gone: how full the window is.
    size_t handed_bytes() const;

    static constexpr size_t kMaxMessages = 10000;
    static constexpr size_t kMaxBytes = size_t(64) << 20;
    static constexpr size_t kWindowBytes = size_t(4) << 20;

    // Marks the link disconnected, closes `handlers`, drops the messages
    // still waiting (one log line), and runs `release` on the link's thread
    // as its last task, once no handler is inside `handlers` any more.
    // Waits until the release has run or the deadline passes, unless the
    // calling thread is inside a handler (which the release waits for);
    // true when it ran by then. Only the first call does anything.
    bool retire(std::shared_ptr<Occupancy> handlers, Task release, Clock::time_point deadline);

    // Waits until every link thread of all owners has ended (an owner's
    // own are waited for through the occupancy it hands its links).
    static bool wait_for_all_threads(Clock::time_point deadline);

    // Starts a connect through `start` and keeps its token; with
    // `replaces_lost`, the connects before it gave no result long after the
    // library's time-out: the library dropped them, and none is waited for.
    static mqtt::token_ptr start_connect(OnThread& here, const std::function<mqtt::token_ptr()>& start,
                                         bool replaces_lost = false);
    // Publishes on the link's thread; while the library's own queue is full
    // it waits and tries again, so that the messages go in order and none
    // is lost (the link's queue pushes back on the host meanwhile). Any
    // other refusal is passed to `on_error`. The message of a task posted
    // with post_message counts against the bound, and in the window, until
    // the library has done with it.
    static void publish(OnThread& here, mqtt::message_ptr message,
                        const std::function<void(const mqtt::exception&)>& on_error);
    // Before a client is made: waits (at most the deadline) until the
    // clients being freed are gone. The library stops its threads with the
    // last client, and a connect made meanwhile waits a cycle of theirs.
    static void wait_for_freed_clients(Clock::time_point deadline);

    // Waits for the connects started until the deadline; true when none is left.
    static bool finish_connects(OnThread& here, Clock::time_point deadline);

    // The usual release: the connects in flight are let finish, then the
    // client is disconnected (its answer awaited at most `disconnect_wait`)
    // and goes; a failed disconnect is passed to `on_error`.
    static Task disconnect_and_release(std::chrono::milliseconds disconnect_wait,
                                       std::function<void(const mqtt::exception&)> on_error);

    // Retires the link with that release, once no handler of `callback`
    // (whose gate() is the handlers' occupancy) is inside any more.
    template <typename Callback>
    static bool retire_client(const std::shared_ptr<MqttLink>& link, const std::shared_ptr<Callback>& callback,
                              std::chrono::milliseconds disconnect_wait,
                              std::function<void(const mqtt::exception&)> on_error, Clock::time_point deadline)
    {
        if (!link)
            return true;
        std::shared_ptr<Occupancy> handlers;
        if (callback)
            handlers = std::shared_ptr<Occupancy>(callback, &callback->gate());
        return link->retire(std::move(handlers), disconnect_and_release(disconnect_wait, std::move(on_error)),
                            deadline);
    }

private:
    struct Shared;
    static void run(std::shared_ptr<Shared> shared);

    const std::string m_server_uri;
    const std::string m_client_id;
    const std::shared_ptr<LinkConnection> m_connected = std::make_shared<LinkConnection>(false);
    std::shared_ptr<Shared> m_shared;
};

} // namespace ZVF
