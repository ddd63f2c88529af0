/*
 * Builds request texts, routes incoming samples to reply or notification handlers, and retires
 * pending slots. A request's sequence is the base plus the pending count, so a reply's sequence
 * minus the base indexes its slot; each time front slots leave, the base rises by as many to keep
 * that mapping. Both routing paths end in call_unlocked.
 */
#include "printer/TunnelMessages.h"

#include <cstring>
#include <limits>
#include <sstream>

namespace ZVF {

namespace {

using nlohmann::json;

// An integer member that fits in 64 signed bits, or false.
bool integer_member(const json& header, const char* key, int64_t& out)
{
    // An unsigned value above INT64_MAX is refused rather than wrapping negative in get<int64_t>.
    const auto it = header.find(key);
    if (it == header.end() || !it->is_number_integer())
        return false;
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return false;
    out = it->get<int64_t>();
    return true;
}

// Made once and never destroyed, so the reference for a missing key stays valid.
const json& member_or_null(const json& header, const char* key)
{
    static const json* null_value = new const json;
    const auto it = header.find(key);
    return it == header.end() ? *null_value : *it;
}

// Calls a handler with the mutex released; the mutex is held again
// afterwards, whatever the handler does.
void call_unlocked(std::unique_lock<std::mutex>& lock, const TunnelMessages::Handler& handler, int result,
                   const json& data, const char* payload, size_t size)
{
    // While unlocked, the owner's tables may change, so callers pass a copy of the handler, never
    // a reference into a deque.
    lock.unlock();
    try {
        handler(result, data, payload, size);
    } catch (...) {
    }
    lock.lock();
}

} // namespace

uint32_t TunnelMessages::queue_request(int cmdtype, const json& req, Handler handler, std::string& text)
{
    // With base 10 and two slots pending, the new sequence is 12, its slot's index being 2.
    const uint32_t sequence = m_base_sequence + static_cast<uint32_t>(m_pending.size());
    const json request = {{"cmdtype", cmdtype}, {"req", req}, {"sequence", sequence}};
    text = request.dump(-1, ' ', false, json::error_handler_t::replace);
    m_outbox.push_back(text);
    m_pending.push_back(std::move(handler));
    return sequence;
}

bool TunnelMessages::install_notify(int cmdtype, Handler handler)
{
    // Lower slots are filled with empty handlers: installing 258 into an empty table makes three
    // slots.
    if (cmdtype < kFirstNotifyType)
        return false;
    const size_t slot = static_cast<size_t>(cmdtype - kFirstNotifyType);
    if (m_notify_handlers.size() <= slot)
        m_notify_handlers.resize(slot + 1);
    m_notify_handlers[slot] = std::move(handler);
    return true;
}

void TunnelMessages::dispatch(std::unique_lock<std::mutex>& lock, const unsigned char* sample, size_t size)
{
    if (sample == nullptr)
        size = 0;
    const char* bytes = reinterpret_cast<const char*>(sample);
    size_t header_size = size;
    // The header includes the blank line; without one the whole sample is header. A 30-byte sample
    // with "\n\n" at offsets 20 and 21 has a 22-byte header and 8 payload bytes.
    if (size >= 2) {
        const void* blank = memmem(bytes, size, "\n\n", 2);
        if (blank != nullptr)
            header_size = static_cast<size_t>(static_cast<const char*>(blank) - bytes) + 2;
    }
    json header;
    try {
        // One JSON value from the start of the header; whatever follows it
        // is not looked at.
        std::istringstream in(std::string(bytes, header_size));
        in >> header;
    } catch (...) {
        return;
    }
    if (!header.is_object())
        return;
    const char* payload = bytes + header_size;
    const size_t payload_size = size - header_size;

    int64_t sequence = 0;
    if (!integer_member(header, "sequence", sequence))
        return;
    const auto result = header.find("result");
    // A non-null result makes the sample a reply whatever its cmdtype; zero or negative cmdtype
    // without a result is a reply with result 0.
    if (result != header.end() && !result->is_null()) {
        int64_t code = 0;
        if (!integer_member(header, "result", code) || code < std::numeric_limits<int>::min() ||
            code > std::numeric_limits<int>::max())
            return;
        reply(lock, static_cast<int>(code), sequence, member_or_null(header, "reply"), payload, payload_size);
        return;
    }
    int64_t cmdtype = 0;
    if (!integer_member(header, "cmdtype", cmdtype))
        return;
    const json& data = member_or_null(header, "notify");
    if (cmdtype > 0)
        notify(lock, cmdtype, data, payload, payload_size);
    else
        reply(lock, 0, sequence, data, payload, payload_size);
}

void TunnelMessages::reply(std::unique_lock<std::mutex>& lock, int result, int64_t sequence, const json& data,
                           const char* payload, size_t size)
{
    if (sequence < 0)
        return;
    // With base 10, sequence 12 maps to slot 2; sequence 9 names a slot already gone.
    const int64_t slot = sequence - static_cast<int64_t>(m_base_sequence);
    if (slot < 0 || slot >= static_cast<int64_t>(m_pending.size()))
        return;
    Handler handler = m_pending[static_cast<size_t>(slot)];
    if (!handler)
        return;
    // "More follow" keeps the slot for the same handler.
    if (result != 1) {
        // With [A,B] at base 10, a final reply to 11 leaves [A,empty]; a later final reply to 10
        // pops both and sets the base to 12.
        m_pending[static_cast<size_t>(slot)] = nullptr;
        drop_answered_front();
    }
    call_unlocked(lock, handler, result, data, payload, size);
}

void TunnelMessages::notify(std::unique_lock<std::mutex>& lock, int64_t cmdtype, const json& data, const char* payload,
                            size_t size)
{
    if (cmdtype < kFirstNotifyType)
        return;
    const int64_t slot = cmdtype - kFirstNotifyType;
    if (slot >= static_cast<int64_t>(m_notify_handlers.size()))
        return;
    Handler handler = m_notify_handlers[static_cast<size_t>(slot)];
    if (handler)
        call_unlocked(lock, handler, 0, data, payload, size);
}

void TunnelMessages::drop_answered_front()
{
    while (!m_pending.empty() && !m_pending.front()) {
        m_pending.pop_front();
        ++m_base_sequence;
    }
}

void TunnelMessages::fail_pending(int reason)
{
    static const json* null_value = new const json;
    while (!m_pending.empty()) {
        // The base advances as each slot leaves, so its number is not reused; handlers get null
        // data and no payload.
        Handler handler = std::move(m_pending.front());
        m_pending.pop_front();
        ++m_base_sequence;
        if (!handler)
            continue;
        try {
            handler(reason, *null_value, nullptr, 0);
        } catch (...) {
        }
    }
}

TunnelMessages::Handler TunnelMessages::take_front()
{
    if (m_pending.empty())
        return nullptr;
    // The front leaves even if empty; answered slots behind it follow, so the base again names a
    // live front.
    Handler handler = std::move(m_pending.front());
    m_pending.pop_front();
    ++m_base_sequence;
    drop_answered_front();
    return handler;
}

bool TunnelMessages::read_printer_message(const json& data, const char* payload, size_t size, std::string& topic,
                                          std::string& body)
{
    if (!data.is_object())
        return false;
    const auto named = data.find("topic");
    const auto count = data.find("size");
    // A negative signed size is refused before get<uint64_t> would make it huge; size 5 with 8
    // payload bytes takes the first 5.
    if (named == data.end() || !named->is_string() || count == data.end() || !count->is_number_integer() ||
        (!count->is_number_unsigned() && count->get<int64_t>() < 0) || count->get<uint64_t>() > size)
        return false;
    topic = named->get<std::string>();
    body.assign(payload, static_cast<size_t>(count->get<uint64_t>()));
    return true;
}

void TunnelMessages::discard_pending()
{
    // Moving the base past the dropped slots keeps old sequences from matching later slots; the
    // outbox is left as it is.
    m_base_sequence += static_cast<uint32_t>(m_pending.size());
    m_pending.clear();
}

} // namespace ZVF
