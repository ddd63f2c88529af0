// The account manager's tracking entry points. They are called from any
// thread (host, MQTT callbacks, jobs, tunnel) and never throw.

#include <chrono>
#include <exception>

#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"
#include "core/Logging.h"

namespace ZVF {

using json = nlohmann::json;

namespace {

// A switch-off waits this long for a thread that is in a host callback;
// the thread then stops on its own.
constexpr auto kTrackingStopWait = std::chrono::seconds(10);

void log_failure(const char* operation, const std::string& key, const char* what) noexcept
{
    try {
        get_logger()->error("Track: {} evt_key = {}, exception={}", operation, key, what);
    } catch (...) {
    }
}

// Runs body() and turns any exception into a log line and the fallback.
template <typename R, typename Body>
R guarded(const char* operation, const std::string& key, R fallback, Body&& body) noexcept
{
    try {
        return body();
    } catch (const std::exception& e) {
        log_failure(operation, key, exception_text(e).c_str());
    } catch (...) {
        log_failure(operation, key, "unknown");
    }
    return fallback;
}

} // namespace

int AccountManager::track_enable(bool enable)
{
    return guarded("track_enable", "", 0, [&] {
        if (m_tracking) {
            if (enable)
                m_tracking->start();
            else
                m_tracking->stop(std::chrono::steady_clock::now() + kTrackingStopWait);
        }
        return 0;
    });
}

uint64_t AccountManager::track_disable_begin()
{
    return guarded("track_enable", "", uint64_t{0}, [&] { return m_tracking ? m_tracking->request_stop() : 0; });
}

void AccountManager::track_disable_end(uint64_t request, std::chrono::steady_clock::time_point deadline)
{
    guarded("track_enable", "", 0, [&] {
        if (m_tracking)
            m_tracking->finish_stop(request, deadline);
        return 0;
    });
}

bool AccountManager::on_tracking_thread() const
{
    return m_tracking && m_tracking->on_tracking_thread();
}

int AccountManager::track_header(std::string header)
{
    return guarded("track_header", "", -1, [&] {
        if (!m_tracking)
            return 0;
        return m_tracking->add_track_header(header) ? 0 : -1;
    });
}

int AccountManager::track_update_property(std::string name, std::string value, std::string type)
{
    return guarded("track_update_property", name, -1,
                   [&] { return TrackingManager::update_property(name, value, type) ? 0 : -1; });
}

int AccountManager::track_get_property(std::string name, std::string& value, std::string type)
{
    return guarded("track_get_property", name, 0, [&] {
        TrackingManager::get_cache_property(name, value, type);
        return 0;
    });
}

bool AccountManager::get_track_property_str(std::string name, std::string& value)
{
    return guarded("get_track_property_str", name, false,
                   [&] { return TrackingManager::get_cache_property_str(name, value); });
}

bool AccountManager::get_track_perperty_int(std::string name, int& value)
{
    return guarded("get_track_perperty_int", name, false,
                   [&] { return m_tracking && TrackingManager::get_cache_property_int(name, value); });
}

bool AccountManager::get_track_perperty_bool(std::string name, bool& value)
{
    return guarded("get_track_perperty_bool", name, false,
                   [&] { return m_tracking && TrackingManager::get_cache_property_bool(name, value); });
}

int AccountManager::record_track(std::string evt_key, json& content)
{
    return guarded("record_track", evt_key, 0, [&] {
        // Read before the event lock is taken: no one waits for the event
        // lock while holding the property lock.
        std::string link_state;
        get_track_property_str("link_state", link_state);
        if ((evt_key == "start_print" || evt_key == "start_mqtt_conn") && link_state == "0") {
            get_logger()->info("Track: link_state = 0, evt_key = {}", evt_key);
            return 0;
        }
        // Null becomes an object here; any other non-object content throws
        // and the event is dropped with a log line.
        content["link_state"] = link_state;
        TrackingEvent event;
        event.record(evt_key, content);
        if (m_tracking)
            m_tracking->push_event(std::move(event));
        return 0;
    });
}

int AccountManager::track_event(std::string evt_key, std::string content)
{
    return guarded("track_event", evt_key, 0, [&] {
        // Invalid UTF-8 from the host is repaired so the event is kept.
        json document = json::parse(repair_utf8(content), nullptr, false);
        if (document.is_discarded() || !(document.is_object() || document.is_null()))
            return 0;
        return record_track(evt_key, document);
    });
}

} // namespace ZVF
