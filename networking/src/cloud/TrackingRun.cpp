// The tracking manager's life: start and stop, the thread's ticks (with
// back-off after failures, and a sleep while there is nothing to do), and
// the key.
//
// A host callback may run on the tracking thread (the HTTP-error callback of
// the key or upload-URL request) and call any export from there, start and
// stop included: those calls never join or wait for the thread they run on,
// and no lock of ours is held while a request is under way.

#include <pthread.h>

#include <regex>
#include <system_error>
#include <utility>

#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"
#include "core/Logging.h"
#include "core/ProcessEnd.h"
#include "StartThread.h"

namespace ZVF {

namespace tracking_run {

// A name part that cannot change the folder a file lands in.
bool is_name_part(const std::string& text)
{
    static const auto* pattern = new const std::regex("[A-Za-z0-9_-]+");
    return std::regex_match(text, *pattern);
}

// Why a key from the cloud cannot be used, empty when it can. The cipher
// takes 32 bytes of the secret and 16 of the vector; the tag is part of
// every file name.
std::string key_refusal(const EncryptKey& key)
{
    if (key.secret.size() < 32)
        return "the secret is shorter than 32 bytes";
    if (key.iv.size() < 16)
        return "the iv is shorter than 16 bytes";
    if (!is_name_part(key.tag))
        return "the tag is not made of letters, digits, '_' and '-'";
    return "";
}

} // namespace tracking_run

TrackingManager::TrackingManager(AccountManager& owner) : m_owner(owner) {}

TrackingManager::~TrackingManager()
{
    // Never on the tracking thread, and never while a host callback runs on
    // it (the agent is freed only once none does): the thread's request in
    // flight is cancelled and it ends.
    m_run.close();
    stop();
}

bool TrackingManager::on_tracking_thread() const
{
    return m_thread_id.load() == std::this_thread::get_id();
}

bool TrackingManager::stop_requested() const
{
    return !m_running && m_thread_id.load() != std::thread::id();
}

bool TrackingManager::start()
{
    if (on_tracking_thread()) {
        // From a host callback on the thread: it goes on, unless a host
        // thread has stopped it meanwhile.
        std::lock_guard<std::mutex> lock(m_state_mutex);
        if (m_running) {
            get_logger()->trace("Track: already started");
            return true;
        }
        if (m_host_stopped)
            return false;
        m_running = true;
        ++m_starts;
        m_run_changed.notify_all();
        return true;
    }

    std::thread ended;
    bool started = true;
    Occupancy::Hold hold;
    {
        std::lock_guard<std::mutex> life(m_lifecycle_mutex);
        {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            if (m_running) {
                get_logger()->trace("Track: already started");
                return true;
            }
            // Counted in the run, then the process's end looked at: once it
            // has begun, tracking does not start again (its stop at the end
            // takes this lock, so a start either comes before it or sees it).
            hold = process_end::hold_new(m_run);
            if (!hold)
                return false;
            m_host_stopped = false;
            m_running = true;
            ++m_starts;
            m_run_changed.notify_all();
            if (m_thread_live) {
                // Stopped but not ended (in a host callback, or storing on
                // its way out): that thread goes on as this start's run, so
                // that no start waits for a host callback.
                m_wake.notify_all();
                return true;
            }
            // Past its last decision: it only has to return.
            ended = std::move(m_thread);
        }
        get_logger()->trace("Track: starting...");
        parse_tracking_folder();
        std::lock_guard<std::mutex> lock(m_state_mutex);
        try {
            m_thread = zvf_threads::start(&TrackingManager::run, this, std::move(hold));
            m_thread_live = true;
        } catch (const std::system_error& e) {
            get_logger()->error("Track: cannot start the tracking thread, exception={}", e.what());
        }
        if (!m_thread_live) {
            m_running = false;
            started = false;
        }
    }
    if (ended.joinable())
        ended.join();
    return started;
}

bool TrackingManager::stop(std::chrono::steady_clock::time_point deadline)
{
    return finish_stop(request_stop(), deadline);
}

uint64_t TrackingManager::request_stop()
{
    uint64_t starts = 0;
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_running = false;
        // A start from a host callback on the thread does not take this
        // stop back.
        if (m_thread_live && !on_tracking_thread())
            m_host_stopped = true;
        starts = m_starts;
    }
    m_wake.notify_all();
    return starts;
}

bool TrackingManager::finish_stop(uint64_t request, std::chrono::steady_clock::time_point deadline)
{
    // From a host callback on the thread: it stores and ends once that
    // callback returns.
    if (on_tracking_thread())
        return true;
    {
        // A start since the request has taken the thread over (or begun a
        // new one): that run goes on, and there is nothing to wait for.
        std::unique_lock<std::mutex> lock(m_state_mutex);
        const bool settled =
            m_run_changed.wait_until(lock, deadline, [&] { return !m_thread_live || m_starts != request; });
        if (!settled) {
            lock.unlock();
            get_logger()->warn("Track: the thread has not ended in time (a host callback may hold it), "
                               "it stops on its own");
            return true;
        }
    }
    std::thread ended;
    {
        std::lock_guard<std::mutex> life(m_lifecycle_mutex);
        {
            std::lock_guard<std::mutex> lock(m_state_mutex);
            // Started again meanwhile: the events and the key are that run's.
            if (m_running || m_thread_live)
                return true;
            ended = std::move(m_thread);
        }
        // The thread stored on its way out; this covers a manager without
        // one. Stop runs in tear-down, where nothing may escape.
        try {
            store_all_pending();
        } catch (const std::exception& e) {
            get_logger()->error("Track: exception={}", exception_text(e));
        }
        forget_key();
    }
    if (ended.joinable())
        ended.join();
    return true;
}

void TrackingManager::pause(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(m_state_mutex);
    m_wake.wait_for(lock, time, [this] { return woken_locked(); });
}

bool TrackingManager::woken_locked() const
{
    return !m_running || m_starts != m_run_starts;
}

void TrackingManager::signal_work()
{
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_work_signalled = true;
    }
    m_wake.notify_all();
}

// With a key, the thread ticks only while there is work: a full batch, a
// file to upload. Otherwise it sleeps until a batch fills, the key goes,
// the hourly store is due or the manager stops, so an idle host pays for
// no wake-ups.
std::chrono::milliseconds TrackingManager::time_to_next_work() const
{
    using std::chrono::milliseconds;
    const auto until = [](auto deadline, auto now) {
        return std::chrono::duration_cast<milliseconds>(std::max(deadline - now, decltype(deadline - now)::zero()));
    };
    milliseconds wait = until(m_last_force_save + kForceSaveInterval, std::chrono::system_clock::now());
    const auto now = std::chrono::steady_clock::now();
    if (!m_upload_files.empty())
        wait = std::min(wait, std::max<milliseconds>(kTick, until(m_next_upload, now)));
    size_t pending = 0;
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
        pending = m_events.size();
    }
    if (pending >= kBatchEvents)
        wait = std::min(wait, std::max<milliseconds>(kTick, until(m_next_store, now)));
    return wait;
}

void TrackingManager::run(Occupancy::Hold hold)
{
    {
        std::lock_guard<std::mutex> lock(m_state_mutex);
        m_thread_id = std::this_thread::get_id();
    }
    pthread_setname_np(pthread_self(), "zelvo-tracking");
    int failures = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_state_mutex);
            if (!m_running) {
                lock.unlock();
                // Stopped from a host callback on this thread, no one else
                // stores for it; after a stop from elsewhere this is what
                // stop would do next.
                store_on_the_way_out();
                lock.lock();
                // Started again while it stored: it goes on as that run.
                if (!m_running) {
                    m_thread_live = false;
                    m_host_stopped = false;
                    m_thread_id = std::thread::id();
                    m_run_changed.notify_all();
                    break;
                }
            }
            if (m_starts != m_run_starts) {
                // A run begins: as at a start, with nothing held against it.
                m_run_starts = m_starts;
                failures = 0;
                m_last_force_save = std::chrono::system_clock::now();
                m_upload_failures = 0;
                m_next_upload = {};
                m_store_failures = 0;
                m_next_store = {};
            }
        }
        try {
            if (has_complete_key()) {
                {
                    std::lock_guard<std::mutex> lock(m_state_mutex);
                    m_work_signalled = false;
                }
                const auto now = std::chrono::system_clock::now();
                if (now - m_last_force_save >= kForceSaveInterval) {
                    m_last_force_save = now;
                    get_logger()->trace("Track: timeout force to save");
                    save_file(true, m_encrypt, m_zip);
                } else {
                    save_file(false, m_encrypt, m_zip);
                }
                upload_file();
                const auto wait = time_to_next_work();
                std::unique_lock<std::mutex> lock(m_state_mutex);
                m_wake.wait_for(lock, wait, [this] { return woken_locked() || m_work_signalled; });
            } else if (get_new_encrypt_key()) {
                failures = 0;
                pause(kTick);
            } else {
                failures = std::min(failures + 1, kMaxBackoffExponent);
                const int ticks = 1 << failures;
                get_logger()->trace("get_new_encrypt_key failed, retry = {}, sleep = {}", failures, ticks);
                pause(kTick * ticks);
            }
        } catch (const std::exception& e) {
            get_logger()->error("Track: exception={}", exception_text(e));
            pause(kTick);
        } catch (...) {
            get_logger()->error("Track: exception=unknown");
            pause(kTick);
        }
    }
    hold.reset();
}

void TrackingManager::store_on_the_way_out()
{
    try {
        store_all_pending();
    } catch (const std::exception& e) {
        get_logger()->error("Track: exception={}", exception_text(e));
    } catch (...) {
        get_logger()->error("Track: exception=unknown");
    }
    forget_key();
}

void TrackingManager::store_all_pending()
{
    if (!has_complete_key())
        return;
    Stored stored = save_batch(true, m_encrypt, m_zip);
    if (stored == Stored::NameTaken) {
        // A batch was stored under this second's name already: the next
        // second gives a new one.
        const auto now = std::chrono::system_clock::now();
        std::this_thread::sleep_until(std::chrono::ceil<std::chrono::seconds>(now) + std::chrono::milliseconds(10));
        stored = save_batch(true, m_encrypt, m_zip);
    }
    if (stored == Stored::NameTaken || stored == Stored::Failed)
        get_logger()->warn("Track: pending events could not be stored, they stay in memory");
}

bool TrackingManager::get_new_encrypt_key()
{
    if (!m_owner.is_user_login())
        return false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(m_key_mutex);
        generation = m_key_generation;
    }
    EncryptKey key;
    if (m_owner.get_track_key(key, get_cli_uuid(), [this] { return stop_requested(); }) < 0)
        return false;
    const std::string refusal = tracking_run::key_refusal(key);
    if (!refusal.empty()) {
        get_logger()->warn("Track: tracking key refused, {}", refusal);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_key_mutex);
        if (generation != m_key_generation) {
            get_logger()->trace("Track: the user changed during the key request");
            return false;
        }
        m_key = std::move(key);
        ++m_key_changes;
    }
    hold_key_in_use();
    return true;
}

void TrackingManager::clean_encrypt_key()
{
    get_logger()->trace("Track: clean_key");
    {
        std::lock_guard<std::mutex> lock(m_key_mutex);
        m_key = EncryptKey();
        ++m_key_changes;
        ++m_key_generation;
    }
    hold_key_in_use();
    signal_work();
}

void TrackingManager::forget_key()
{
    {
        std::lock_guard<std::mutex> lock(m_key_mutex);
        m_key = EncryptKey();
        ++m_key_changes;
    }
    hold_key_in_use();
}

void TrackingManager::hold_key_in_use()
{
    for (;;) {
        EncryptKey key;
        uint64_t changes = 0;
        {
            std::lock_guard<std::mutex> lock(m_key_mutex);
            key = m_key;
            changes = m_key_changes;
        }
        if (key.complete())
            m_held_key.hold({key.secret, key.iv});
        else
            m_held_key.let_go();
        // A change made by another thread meanwhile may have been undone
        // here: the last to look holds what is in use.
        std::lock_guard<std::mutex> lock(m_key_mutex);
        if (changes == m_key_changes)
            return;
    }
}

bool TrackingManager::has_complete_key() const
{
    std::lock_guard<std::mutex> lock(m_key_mutex);
    return m_key.complete();
}

EncryptKey TrackingManager::current_key() const
{
    std::lock_guard<std::mutex> lock(m_key_mutex);
    return m_key;
}

std::string TrackingManager::file_user_id()
{
    const auto user = m_owner.current_user();
    if (!user)
        return "";
    if (tracking_run::is_name_part(user->user_id))
        return user->user_id;
    if (!m_bad_user_id_logged.exchange(true))
        get_logger()->warn("Track: the user id is not fit for a file name, files are stored without it");
    return "";
}

} // namespace ZVF
