#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace ZVF {

class AccountManager;

// The part every tracking event shares.
struct TrackingHeader {
    std::string agent_ver;
    int64_t ts1 = 0;
    std::string cli_id;
    std::string app_name;
    std::string platform;

    // The host's header document, shared by the whole process; some of its
    // keys are copied into every event line. Guarded by m_header_mutex.
    static nlohmann::json extra_header;
    static std::mutex m_header_mutex;
};

// One recorded usage event.
struct TrackingEvent : TrackingHeader {
    std::string evt;
    nlohmann::json content;

    // Fills the header for "now" and takes the key and content.
    void record(const std::string& key, nlohmann::json content);
    // The event as one compact JSON line, keys sorted, without a line break.
    // A content naming a device gains the firmware version the host set last.
    // Invalid UTF-8 anywhere is written as U+FFFD, never thrown.
    std::string build_event();
};

// Usage tracking: collects events and, on its own thread, stores and
// uploads them for the signed-in user.
class TrackingManager {
public:
    explicit TrackingManager(AccountManager& manager);
    ~TrackingManager();

    TrackingManager(const TrackingManager&) = delete;
    TrackingManager& operator=(const TrackingManager&) = delete;

    // Starts the tracking thread unless it runs already.
    void start();
    // Stops and joins the tracking thread; returns 1.
    int stop();
    // Forgets the key so that the next key is fetched for the current user.
    void clean_encrypt_key();

    // Queues a copy of the event; callable from any thread.
    bool push_event(TrackingEvent& event);
    // Queues the event itself, for a recorder that no longer needs it.
    bool push_event(TrackingEvent&& event);
    // A copy of the pending events, in recording order.
    std::deque<TrackingEvent> pending_events() const;

    // Replaces the process-wide host header when the text is JSON.
    bool add_track_header(const std::string& text);

    // ---- Process-wide property cache (safe from any thread) ----
    static bool update_property(const std::string& name, const std::string& value, const std::string& type);
    static bool get_cache_property_str(const std::string& name, std::string& value);
    static bool get_cache_property_int(const std::string& name, int& value);
    static bool get_cache_property_bool(const std::string& name, bool& value);
    static bool get_cache_property(const std::string& name, std::string& value, const std::string& type);

    // The random (version 4) client id of this process, made at first use.
    static std::string get_cli_uuid();

    // Property name -> text, integer or boolean; lives as long as the
    // process. Guarded by m_property_mutex.
    static nlohmann::json cache_property;
    static std::mutex m_property_mutex;

private:
    void run();

    AccountManager& m_manager;
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::thread m_thread;
    bool m_running = false;

    mutable std::mutex m_event_mutex;
    std::deque<TrackingEvent> m_events;

    static std::string m_cli_uuid;
    static std::once_flag m_cli_uuid_once;
};

// Replaces every ill-formed UTF-8 sequence with U+FFFD, so that a text the
// host or a peer handed over can always be parsed and written as JSON.
std::string repair_utf8(const std::string& text);

} // namespace ZVF
