#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "LogMask.h"
#include "core/Occupancy.h"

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
    // Never destroyed, as the tracking thread may still use it while the
    // process ends; so are the cache and the client id below.
    static nlohmann::json& extra_header();
    static std::mutex m_header_mutex;
};

// One recorded usage event.
struct TrackingEvent : TrackingHeader {
    std::string evt;
    nlohmann::json content;

    // Fills the header for "now" and takes the key and content, with its
    // "error_msg" text masked.
    void record(const std::string& key, nlohmann::json content);
    // The event as one compact JSON line, keys sorted, without a line break.
    // A content naming a device gains the firmware version the host set last.
    // Invalid UTF-8 anywhere is written as U+FFFD, never thrown.
    std::string build_event();
};

// The tracking key the cloud hands out for the signed-in user.
struct EncryptKey {
    std::string secret; // its first 32 bytes are the AES-256 key
    std::string iv;     // its first 16 bytes are the initialisation vector
    std::string tag;    // names the key in every file stored under it

    bool complete() const { return !secret.empty() && !iv.empty(); }
};

// Usage tracking: collects events and, on its own thread, obtains a key for
// the signed-in user, stores the events in batches as encrypted zip files
// under "track" in the configuration directory and uploads those files to
// object storage, one at a time, removing each once it is up.
class TrackingManager {
public:
    // A batch is stored once this many events are pending (or an hour has
    // passed, or the manager stops).
    static constexpr size_t kBatchEvents = 100;
    // Pending events kept while nothing can be stored; beyond, the oldest go.
    static constexpr size_t kMaxPendingEvents = 100000;
    static constexpr std::chrono::milliseconds kTick{300};
    static constexpr std::chrono::seconds kForceSaveInterval{3600};
    // Back-off after n failures in a row: 2^n ticks, n at most this (about 5 min).
    static constexpr int kMaxBackoffExponent = 10;
    // Key and upload-URL requests give up after this long.
    static constexpr long kRequestTimeoutSeconds = 30;

    explicit TrackingManager(AccountManager& owner);
    ~TrackingManager();

    TrackingManager(const TrackingManager&) = delete;
    TrackingManager& operator=(const TrackingManager&) = delete;

    // Lists the files of earlier runs and starts the tracking thread,
    // unless it runs already. A thread that was stopped but has not ended
    // (it is in a host callback) goes on instead, so that a start never
    // waits for the host. False only when no thread could be made.
    bool start();
    // Stops the thread and waits for it to end, then stores what is pending
    // when a key is there and forgets the key. Bounded: requests in flight
    // are cancelled, and a thread still in a host callback at the deadline
    // is left to end on its own (the next start, stop or the destructor
    // joins it). Called on the tracking thread (from a host callback) it
    // only asks the thread to stop. The thread stores and forgets the key
    // on its way out. A stop that a start on another thread overtakes
    // returns once that start has taken the thread over, as the thread is
    // the start's run from then on.
    bool stop(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());
    // stop in two halves, for a caller that starts other work between them
    // and waits for all of it within one deadline: request_stop asks the
    // thread to stop and returns at once; finish_stop, given its result,
    // waits and does the rest of stop.
    uint64_t request_stop();
    bool finish_stop(uint64_t request, std::chrono::steady_clock::time_point deadline);
    // Asks the cloud for a key for the signed-in user; true when a usable
    // one was installed.
    bool get_new_encrypt_key();
    // Forgets the key so that the next key is fetched for the current user.
    void clean_encrypt_key();
    // Stores the pending events as one file: all of them when forced, else
    // only once a batch is full. True when stored or nothing was pending;
    // on false every event is still pending.
    bool save_file(bool force, bool encrypt, bool zip);
    // Uploads the file at the front of the upload queue; failures back off
    // and move the file behind the others.
    bool upload_file();
    // Queues the stored files that an earlier run left in the folder.
    void parse_tracking_folder();

    // The calling thread is the tracking thread.
    bool on_tracking_thread() const;

    // Queues a copy of the event; callable from any thread.
    bool push_event(TrackingEvent& event);
    // Queues the event itself, for a recorder that no longer needs it.
    bool push_event(TrackingEvent&& event);
    // A copy of the pending events, in recording order.
    std::deque<TrackingEvent> pending_events() const;
    // A copy of the key in use.
    EncryptKey current_key() const;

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
    static nlohmann::json& cache_property();
    static std::mutex m_property_mutex;

    // ---- State ----
    AccountManager& m_owner;
    // Set by start, cleared by stop, watched by the thread; changed under
    // m_state_mutex so that the thread's waits see it at once.
    std::atomic<bool> m_running{false};
    const bool m_upload_enabled = true;
    const bool m_encrypt = true;
    const bool m_zip = true;

    mutable std::mutex m_event_mutex;
    std::deque<TrackingEvent> m_events;

    // Full paths of stored files waiting for upload, the front first. Used
    // by the thread, and by start and stop while no thread runs.
    std::deque<std::string> m_upload_files;
    std::chrono::system_clock::time_point m_last_force_save{};

private:
    // Superseded: a newer agent exists; the tracking folder is its own now.
    enum class Stored { Yes, NothingPending, NotYet, NameTaken, Failed, Superseded };

    // The tracking thread; it drops `hold` as its last step.
    void run(Occupancy::Hold hold);
    void store_on_the_way_out();
    // The thread runs and has been asked to stop: its request in flight ends.
    bool stop_requested() const;
    // Waits up to `time`, less when the manager stops or starts anew.
    void pause(std::chrono::milliseconds time);
    // With m_state_mutex held: the thread's run has been stopped or started anew.
    bool woken_locked() const;
    // Wakes a thread that waits for work (a full batch, a lost key).
    void signal_work();
    std::chrono::milliseconds time_to_next_work() const;
    bool has_complete_key() const;
    // Stores everything pending; a name taken this second waits for the next.
    void store_all_pending();
    void forget_key();
    Stored save_batch(bool force, bool encrypt, bool zip);
    // Puts a batch that could not be stored back in front of the events
    // recorded meanwhile.
    void restore_events(std::deque<TrackingEvent>&& batch);
    // With m_event_mutex held: drops the oldest events beyond the cap.
    size_t trim_events_locked();
    void report_dropped(size_t dropped);
    std::string file_user_id();
    void upload_failed();
    // The time of the next try after the n-th failure in a row (n capped).
    static std::chrono::steady_clock::time_point backed_off(int& failures);

    // The thread's handle, replaced and joined once the thread has ended
    // (under m_state_mutex).
    std::thread m_thread;
    std::atomic<std::thread::id> m_thread_id{};
    // The tracking thread's run; closed by the destructor, after which no
    // start makes a thread.
    Occupancy m_run;
    // Serialises the file and key work of start and stop on host threads
    // (the folder's listing, the store after the thread has ended). Never
    // held while the thread is waited for, and never taken by the tracking
    // thread, which may re-enter start or stop from a host callback.
    std::mutex m_lifecycle_mutex;
    // Guards the run's state below; held for short steps only.
    std::mutex m_state_mutex;
    std::condition_variable m_wake;
    // Wakes the stops that wait: the thread has ended, or a start has
    // taken it over.
    std::condition_variable m_run_changed;
    // A tracking thread runs and has not yet decided to end.
    bool m_thread_live = false;
    // A host thread has stopped the live thread: a start from a host
    // callback on that thread does not take the stop back.
    bool m_host_stopped = false;
    // Counts the starts that (re)begin a run, and the one the thread began
    // last (the thread's own).
    uint64_t m_starts = 0;
    uint64_t m_run_starts = 0;
    // A batch filled or the key went since the thread last looked.
    bool m_work_signalled = false;

    // Holds the key in use, and only it, once m_key changed; without
    // m_key_mutex, since holding may log and the log may be the host's.
    void hold_key_in_use();

    mutable std::mutex m_key_mutex;
    EncryptKey m_key;
    // Advanced by every change of user: a key fetched for an earlier user
    // is not installed.
    uint64_t m_key_generation = 0;
    // Advanced by every change of m_key.
    uint64_t m_key_changes = 0;
    // The key's secret and initialisation vector, held while the key is in
    // use: they decrypt every file stored under it.
    logmask::Held m_held_key;

    // Upload back-off, owned by the thread.
    int m_upload_failures = 0;
    std::chrono::steady_clock::time_point m_next_upload{};
    // A store that failed (a full disk, a folder that cannot be made) is
    // retried later rather than at every tick; the events stay pending.
    int m_store_failures = 0;
    std::chrono::steady_clock::time_point m_next_store{};

    std::atomic<bool> m_dropping{false};
    std::atomic<bool> m_bad_user_id_logged{false};
};

// Replaces every ill-formed UTF-8 sequence with U+FFFD, so that a text the
// host or a peer handed over can always be parsed and written as JSON.
std::string repair_utf8(const std::string& text);

} // namespace ZVF
