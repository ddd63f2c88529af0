#pragma once

// What goes over the tunnel's source: the requests the plug-in sends and
// the samples the printer sends back, and the two tables that route each
// sample to the handler of its reply or notification. The owner guards
// every member with one mutex.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace ZVF {

class TunnelMessages {
public:
    // (result, data, payload, payload bytes). Results 0 and 1 (more replies
    // follow) are successes; a notification always gets 0. The payload
    // belongs to the sample and is only valid during the call.
    using Handler = std::function<void(int result, const nlohmann::json& data, const char* payload, size_t size)>;

    static constexpr int kRequestMessageType = 0x3002;
    static constexpr int kFirstNotifyType = 256;

    // Queues the request text {"cmdtype":…,"req":…,"sequence":…} and the
    // slot of its handler; the text is also given back. Returns the sequence.
    uint32_t queue_request(int cmdtype, const nlohmann::json& req, Handler handler, std::string& text);
    // Serves notification type cmdtype (256 and above) from now on; false
    // for a type below 256.
    bool install_notify(int cmdtype, Handler handler);

    // Routes one sample: a JSON header up to and including the first blank
    // line, then payload bytes. A malformed sample or one that no live slot
    // awaits is dropped silently. `lock` holds the owner's mutex, which is
    // released while a handler runs.
    void dispatch(std::unique_lock<std::mutex>& lock, const unsigned char* sample, size_t size);

    // Every pending request fails with the reason, front first, and leaves;
    // the handlers run with the owner's mutex held.
    void fail_pending(int reason);
    // The handler of the oldest pending request, which leaves (null when none).
    Handler take_front();
    // Drops every pending request without calling its handler.
    void discard_pending();
    bool idle() const { return m_outbox.empty() && m_pending.empty(); }

    // The topic and payload of a printer message (notification type 256):
    // "topic" a text, "size" a count of payload bytes that the sample holds.
    // False for anything else; nothing is read past the payload.
    static bool read_printer_message(const nlohmann::json& data, const char* payload, size_t size, std::string& topic,
                                     std::string& body);

    // Request texts waiting to be sent, oldest first.
    std::deque<std::string> m_outbox;
    // One slot per request sent and not finished, in sending order; a slot
    // is empty once its request got its final reply while older ones wait.
    std::deque<Handler> m_pending;
    // The sequence of the front slot; never reset.
    uint32_t m_base_sequence = 0;
    // Slot i serves notification type 256 + i.
    std::deque<Handler> m_notify_handlers;

private:
    void reply(std::unique_lock<std::mutex>& lock, int result, int64_t sequence, const nlohmann::json& data,
               const char* payload, size_t size);
    void notify(std::unique_lock<std::mutex>& lock, int64_t cmdtype, const nlohmann::json& data, const char* payload,
                size_t size);
    void drop_answered_front();
};

} // namespace ZVF
