#include "printer/MqttLink.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "core/Logging.h"
#include "core/ProcessEnd.h"
#include "StartThread.h"

namespace ZVF {

namespace {

const char kHandlerTag = 0;

// Every link thread of the process. Never destroyed: a thread may still
// end while the process exits.
Occupancy& all_threads()
{
    static Occupancy* threads = new Occupancy;
    return *threads;
}

enum class Waited { done, timed_out, process_ends };

// Waits for a token of the library until the deadline, looking at the end
// of the process in between: its result may then depend on a library
// thread that is running the exit, and never come.
Waited wait_token(const mqtt::token_ptr& tok, MqttLink::Clock::time_point deadline)
{
    constexpr auto kStep = std::chrono::milliseconds(50);
    for (;;) {
        if (process_end::begun())
            return Waited::process_ends;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MqttLink::Clock::now());
        if (left <= std::chrono::milliseconds::zero())
            return tok->is_complete() ? Waited::done : Waited::timed_out;
        try {
            if (tok->wait_for(std::min(left, std::chrono::milliseconds(kStep))))
                return Waited::done;
        } catch (...) {
            return Waited::done; // a failed request is a finished one
        }
    }
}

// Waits, at most until the end's bound, for a disconnect that the end
// found under way or started: until the library has sent it and closed the
// connection (it reports the token only on its next cycle, up to a second
// later), or reports it done or failed.
void wait_within_the_end(MqttLink::OnThread& here, const mqtt::token_ptr& tok)
{
    const auto deadline = process_end::stop_deadline();
    try {
        while (!tok->is_complete() && here.client->is_connected() && MqttLink::Clock::now() < deadline)
            tok->wait_for(std::chrono::milliseconds(5));
    } catch (...) {
        // A failed request is a finished one.
    }
}

// The process ends with the client connected: the broker is told that the
// session is over (a DISCONNECT), as a destroy does. Else a process that
// the host started without closing descriptors, which holds a copy of the
// library's socket (opened without close-on-exec, and with no hook to
// change that), keeps the session open for its life. The library sends it
// on a thread of its own: waited for within the end's bound, which also
// ends the wait when a thread of the library runs the exit.
void end_session(MqttLink::OnThread& here)
{
    if (!here.client)
        return;
    try {
        if (here.client->is_connected())
            wait_within_the_end(here, here.client->disconnect());
    } catch (...) {
        // Not connected after all, or the library refused: nothing to end.
    }
}

// The process ends while the library may still use the client: it is left
// to the end rather than released, kept where a leak check finds it, with
// the listener it may still call.
void leave_to_the_end(MqttLink::OnThread& here)
{
    static std::mutex* mutex = new std::mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    if (here.client) {
        std::lock_guard<std::mutex> lock(*mutex);
        kept->push_back(std::move(here.client));
        kept->push_back(here.sent);
    }
    here.connects.clear();
}

} // namespace

// Named, not anonymous: a link's shared state, a type of the header's, holds
// them.
namespace mqtt_link {

// What a link shares with the library's reports of its messages: their
// counts, and the lock and signal of the link's queue, since a report may
// make room in the window for the next message.
//
// Not yet sent are the messages waiting in the link's queue and those
// handed to the library, counted when posted and given back when dropped,
// refused, or reported sent or failed by the library; increased only under
// the mutex, so that the bound holds; decreased anywhere, the library's
// threads among them. Handed (the window) are those the library has and has
// not reported: the library keeps two copies of each, and a client released
// while its peer reads nothing keeps for good those it never began to write.
//
// The lock and signal serve the link's connection too, whose news wakes a
// thread that waits for it.
struct Unsent {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<size_t> messages{0};
    std::atomic<size_t> bytes{0};
    std::atomic<size_t> handed_bytes{0};
    // The link's thread waits for room in the window (set before its last look).
    std::atomic<bool> waiting_for_room{false};

    void give_back(size_t count, size_t size)
    {
        take_from(messages, count);
        take_from(bytes, size);
    }

    // Room in the window for a message of `size`: a larger one goes alone.
    bool room_for(size_t size) const
    {
        const size_t handed = handed_bytes.load();
        return handed == 0 || size <= MqttLink::kWindowBytes - std::min(handed, MqttLink::kWindowBytes);
    }

    void handing(size_t size) { handed_bytes += size; }
    // Handed and then refused by the library, or reported gone by it.
    void not_handed(size_t size) { take_from(handed_bytes, size); }
    void gone(size_t size)
    {
        take_from(handed_bytes, size);
        give_back(1, size);
        if (waiting_for_room.load()) {
            // Taken, so that the signal cannot fall between the waiter's
            // look and its wait.
            std::lock_guard<std::mutex> lock(mutex);
            wake.notify_all();
        }
    }

private:
    // Never below zero, should a report ever come twice.
    static void take_from(std::atomic<size_t>& value, size_t amount)
    {
        size_t now = value.load();
        while (!value.compare_exchange_weak(now, now - std::min(now, amount))) {
        }
    }
};

// Told by the library when a message handed to it has gone. The size it
// was counted with rides along as the publish's user context.
class SentListener : public mqtt::iaction_listener {
public:
    explicit SentListener(std::shared_ptr<Unsent> unsent) : m_unsent(std::move(unsent)) {}

    static void* context(size_t bytes) { return reinterpret_cast<void*>(static_cast<uintptr_t>(bytes)); }

    Unsent& unsent() { return *m_unsent; }

    void on_success(const mqtt::token& tok) override { gone(tok); }
    void on_failure(const mqtt::token& tok) override { gone(tok); }

private:
    void gone(const mqtt::token& tok)
    {
        m_unsent->gone(static_cast<size_t>(reinterpret_cast<uintptr_t>(tok.get_user_context())));
    }

    const std::shared_ptr<Unsent> m_unsent;
};

} // namespace mqtt_link

using mqtt_link::SentListener;
using mqtt_link::Unsent;

void LinkConnection::store(bool up)
{
    m_up.store(up);
    // Only a connection lets a waiting message go. Taken, so that the
    // signal cannot fall between the thread's look and its wait; rare.
    if (up && m_queue) {
        std::lock_guard<std::mutex> lock(m_queue->mutex);
        m_queue->wake.notify_all();
    }
}

namespace {

// Clients being freed, in every link of the process. Never destroyed.
Occupancy& freeing_clients()
{
    static Occupancy* freeing = new Occupancy;
    return *freeing;
}

void free_client(MqttLink::OnThread& here)
{
    if (!here.client)
        return;
    Occupancy::Hold freeing(freeing_clients());
    here.client.reset();
}

} // namespace

const void* mqtt_handler_tag()
{
    // Told to the end of the process once, before any handler can run.
    static const bool told = (process_end::set_lock_tag(&kHandlerTag), true);
    (void)told;
    return &kHandlerTag;
}

bool inside_mqtt_handler()
{
    return Occupancy::inside_tagged(&kHandlerTag);
}

struct MqttLink::Shared {
    struct Item {
        Task task;
        size_t bytes = 0;
        bool message = false;
    };

    explicit Shared(std::string name) : what(std::move(name)) {}

    const std::string what;
    // The queue's lock and signal are shared with the reports of sent messages.
    const std::shared_ptr<Unsent> unsent = std::make_shared<Unsent>();
    std::mutex& mutex = unsent->mutex;
    std::condition_variable& wake = unsent->wake;
    std::deque<Item> queue;
    // Items in the queue that are not messages.
    size_t others = 0;
    // The link's connection as its handlers see it. While it is down, the
    // library would refuse a message, or keep it (with those it holds)
    // until connected again: the messages wait here meanwhile, until the
    // handlers' news of a connection wakes the thread.
    std::shared_ptr<const LinkConnection> connected;
    // Set under the mutex; read without it by a task that waits for the library.
    std::atomic<bool> retired{false};
    std::shared_ptr<Occupancy> handlers;
    Task release;
    bool released = false;
    std::condition_variable released_cv;
    // Refused messages since the last line about them.
    size_t refused = 0;
    Clock::time_point refused_logged{};
    // The thread runs: held from its start to its last step; the owner's
    // occupancy is kept until then, whenever its agent goes.
    std::shared_ptr<Occupancy> owner;
    Occupancy::Hold owner_hold;
    Occupancy::Hold all_hold;

    void mark_released()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        released_cv.notify_all();
    }

    // Under the mutex: the item to run next, or the queue's end. That is the
    // first, unless it is a message for which the window has no room, or
    // the link no connection: then the first item that is not a message (a
    // connect, a subscribe) goes ahead of the waiting messages, which keep
    // their order.
    std::deque<Item>::iterator next_item()
    {
        if (queue.empty())
            return queue.end();
        const auto first = queue.begin();
        // A link let go without a retire (which drops the messages) still
        // runs all it was given, and ends.
        if (!first->message || retired)
            return first;
        if (connected->load()) {
            if (unsent->room_for(first->bytes))
                return first;
            // About to wait: a report that makes room after the look below
            // sees this and signals.
            unsent->waiting_for_room = true;
            if (unsent->room_for(first->bytes))
                return first;
        }
        if (others == 0)
            return queue.end();
        return std::find_if(queue.begin(), queue.end(), [](const Item& item) { return !item.message; });
    }
};

MqttLink::MqttLink(std::string what, std::string server_uri, std::string client_id, std::shared_ptr<Occupancy> owner)
    : m_server_uri(std::move(server_uri)), m_client_id(std::move(client_id)),
      m_shared(std::make_shared<Shared>(std::move(what)))
{
    m_connected->m_queue = m_shared->unsent;
    m_shared->connected = m_connected;
    if (owner) {
        m_shared->owner_hold = Occupancy::Hold(*owner);
        m_shared->owner = std::move(owner);
    }
    // No link thread begins once the process ends (but on its exiting thread).
    m_shared->all_hold = process_end::hold_new(all_threads());
    bool started = false;
    try {
        if (m_shared->all_hold) {
            zvf_threads::start(&MqttLink::run, m_shared).detach();
            started = true;
        }
    } catch (...) {
    }
    if (!started) {
        // No thread: nothing is ever queued, and the link reports closed.
        m_shared->retired = true;
        m_shared->released = true;
        m_shared->owner_hold.reset();
        m_shared->all_hold.reset();
    }
}

MqttLink::~MqttLink()
{
    // A link is retired before it goes; should one not be, its thread
    // still runs what waits, ends and frees the client.
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (!m_shared->retired) {
        m_shared->retired = true;
        m_shared->wake.notify_all();
    }
}

bool MqttLink::post(Task task)
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    if (m_shared->retired)
        return false;
    m_shared->queue.push_back({std::move(task), 0, false});
    ++m_shared->others;
    m_shared->wake.notify_one();
    return true;
}

MqttLink::Queued MqttLink::post_message(Task task, size_t bytes)
{
    Shared& shared = *m_shared;
    Unsent& unsent = *shared.unsent;
    size_t waiting = 0;
    size_t waiting_bytes = 0;
    size_t refused = 0;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.retired)
            return Queued::closed;
        if (unsent.messages < kMaxMessages && bytes <= kMaxBytes - std::min(unsent.bytes.load(), kMaxBytes)) {
            shared.queue.push_back({std::move(task), bytes, true});
            ++unsent.messages;
            unsent.bytes += bytes;
            shared.wake.notify_one();
            return Queued::yes;
        }
        ++shared.refused;
        const auto now = Clock::now();
        if (now - shared.refused_logged >= std::chrono::seconds(1)) {
            waiting = unsent.messages;
            waiting_bytes = unsent.bytes;
            refused = std::exchange(shared.refused, 0);
            shared.refused_logged = now;
        }
    }
    // Logged without our lock held: a sink may be the host's.
    if (refused > 0)
        get_logger()->warn("{}: {} messages ({} bytes) wait to be sent, {} more refused", shared.what, waiting,
                           waiting_bytes, refused);
    return Queued::full;
}

size_t MqttLink::handed_bytes() const
{
    return m_shared->unsent->handed_bytes.load();
}

bool MqttLink::retire(std::shared_ptr<Occupancy> handlers, Task release, Clock::time_point deadline)
{
    m_connected->store(false);
    // No handler starts from here on: the agent behind them may be gone
    // before the link's thread comes to the release.
    if (handlers)
        handlers->close();
    Shared& shared = *m_shared;
    std::deque<Shared::Item> dropped;
    size_t messages = 0;
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.retired)
            return shared.released;
        shared.retired = true;
        shared.handlers = std::move(handlers);
        shared.release = std::move(release);
        // The messages go; what else waits (a connect, a subscribe, a
        // client to take over) still runs before the release.
        std::deque<Shared::Item> kept;
        size_t bytes = 0;
        for (Shared::Item& item : shared.queue) {
            if (item.message) {
                ++messages;
                bytes += item.bytes;
            }
            (item.message ? dropped : kept).push_back(std::move(item));
        }
        shared.queue.swap(kept);
        shared.others = shared.queue.size();
        shared.unsent->give_back(messages, bytes);
        shared.wake.notify_all();
    }
    if (messages > 0)
        get_logger()->info("{}: {} messages not sent, the connection is closed", shared.what, messages);
    dropped.clear(); // their captures go without our lock held
    if (inside_mqtt_handler())
        return false;
    std::unique_lock<std::mutex> lock(shared.mutex);
    return shared.released_cv.wait_until(lock, deadline, [&] { return shared.released; });
}

void MqttLink::run(std::shared_ptr<Shared> shared)
{
    OnThread here;
    here.retired = &shared->retired;
    here.sent = std::make_shared<SentListener>(shared->unsent);
    for (;;) {
        Shared::Item item;
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            auto next = shared->next_item();
            while (next == shared->queue.end() && !(shared->queue.empty() && shared->retired)) {
                shared->wake.wait(lock);
                next = shared->next_item();
            }
            if (shared->unsent->waiting_for_room.load(std::memory_order_relaxed))
                shared->unsent->waiting_for_room = false;
            if (next == shared->queue.end())
                break;
            item = std::move(*next);
            if (!item.message)
                --shared->others;
            shared->queue.erase(next);
        }
        // A message counts until the library has it, and from then on
        // until the library reports it gone.
        here.message_in_hand = item.message;
        here.message_bytes = item.bytes;
        // The process ends: nothing more is sent. Counted first, then the
        // end looked at, which waits for a task under way.
        if (Occupancy::Hold busy = process_end::hold_new(process_end::work_behind_lock())) {
            try {
                item.task(here);
            } catch (const std::exception& e) {
                get_logger()->error("{}: exception={}", shared->what, exception_text(e));
            } catch (...) {
                get_logger()->error("{}: exception=unknown", shared->what);
            }
        }
        if (here.message_in_hand)
            shared->unsent->give_back(1, item.bytes);
        here.message_in_hand = false;
    }

    // Retired. The handlers go first: one may sit in a host callback for as
    // long as the host likes, which is not work of ours that the end of
    // the process should wait for.
    if (shared->handlers)
        shared->handlers->close_and_wait(Clock::time_point::max());
    if (process_end::begun()) {
        end_session(here);
        leave_to_the_end(here);
    } else if (shared->release) {
        Occupancy::Hold busy(process_end::work_behind_lock());
        here.answered = [&shared] { shared->mark_released(); };
        try {
            shared->release(here);
        } catch (...) {
        }
    }
    free_client(here); // the client goes first, then its callback object
    shared->release = nullptr;
    shared->handlers.reset();
    shared->mark_released();
    std::shared_ptr<Occupancy> owner = std::move(shared->owner);
    Occupancy::Hold owner_hold = std::move(shared->owner_hold);
    Occupancy::Hold all = std::move(shared->all_hold);
    shared.reset();
    owner_hold.reset();
    owner.reset();
}

void MqttLink::publish(OnThread& here, mqtt::message_ptr message,
                       const std::function<void(const mqtt::exception&)>& on_error)
{
    if (!here.client)
        return;
    for (;;) {
        try {
            if (here.message_in_hand && here.sent) {
                // Counted in the window before the library has it: its
                // report may come before publish() returns.
                Unsent& unsent = static_cast<SentListener&>(*here.sent).unsent();
                unsent.handing(here.message_bytes);
                try {
                    here.client->publish(message, SentListener::context(here.message_bytes), *here.sent);
                } catch (...) {
                    unsent.not_handed(here.message_bytes);
                    throw;
                }
                here.message_in_hand = false;
            } else {
                here.client->publish(message);
            }
            return;
        } catch (const mqtt::exception& e) {
            const int rc = e.get_return_code();
            const bool full = rc == MQTTASYNC_MAX_MESSAGES_INFLIGHT || rc == MQTTASYNC_MAX_BUFFERED_MESSAGES ||
                              rc == MQTTASYNC_NO_MORE_MSGIDS || rc == MQTTASYNC_MAX_BUFFERED;
            if (!full || (here.retired && here.retired->load()) || process_end::begun()) {
                if (on_error)
                    on_error(e);
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void MqttLink::wait_for_freed_clients(Clock::time_point deadline)
{
    // In steps, so that the end of the process is not kept waiting.
    while (!process_end::begun() && Clock::now() < deadline) {
        if (freeing_clients().wait(std::min(deadline, Clock::now() + std::chrono::milliseconds(50))))
            return;
    }
}

bool MqttLink::wait_for_all_threads(Clock::time_point deadline)
{
    return all_threads().wait(deadline);
}

mqtt::token_ptr MqttLink::start_connect(OnThread& here, const std::function<mqtt::token_ptr()>& start,
                                        bool replaces_lost)
{
    here.connects.erase(std::remove_if(here.connects.begin(), here.connects.end(),
                                       [&](const mqtt::token_ptr& tok) { return replaces_lost || tok->is_complete(); }),
                        here.connects.end());
    mqtt::token_ptr tok = start();
    if (tok)
        here.connects.push_back(tok);
    return tok;
}


bool MqttLink::finish_connects(OnThread& here, Clock::time_point deadline)
{
    bool done = true;
    for (const mqtt::token_ptr& tok : here.connects) {
        const Waited waited = wait_token(tok, deadline);
        if (waited == Waited::process_ends) {
            end_session(here);
            leave_to_the_end(here);
            return false;
        }
        done = done && waited == Waited::done;
    }
    here.connects.clear();
    return done;
}

MqttLink::Task MqttLink::disconnect_and_release(std::chrono::milliseconds disconnect_wait,
                                               std::function<void(const mqtt::exception&)> on_error)
{
    return [disconnect_wait, on_error = std::move(on_error)](OnThread& here) {
        if (!here.client)
            return;
        // The library's connect time-out ends one well before.
        finish_connects(here, Clock::now() + std::chrono::seconds(60));
        if (!here.client)
            return;
        try {
            if (here.client->is_connected()) {
                mqtt::token_ptr tok = here.client->disconnect();
                const Waited waited = wait_token(tok, Clock::now() + disconnect_wait);
                if (waited == Waited::process_ends) {
                    wait_within_the_end(here, tok);
                    leave_to_the_end(here);
                    return;
                }
                if (waited == Waited::done && static_cast<int>(tok->get_reason_code()) > 2)
                    throw mqtt::exception(tok->get_return_code(), tok->get_reason_code());
            }
        } catch (const mqtt::exception& e) {
            if (on_error)
                on_error(e);
        } catch (...) {
        }
        if (here.answered)
            here.answered();
        free_client(here);
    };
}

} // namespace ZVF
