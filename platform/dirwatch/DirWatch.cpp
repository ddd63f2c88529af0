// The directory watch: one inotify instance and one thread per process.

#include "DirWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "StartThread.h"

namespace zelvo_dirwatch {

constexpr uint32_t kEvents =
    IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// A move's two halves sit next to each other in the kernel's queue, but one
// read can end between them: the second half is awaited this long before
// the first is reported on its own.
constexpr int kMoveWaitMs = 10;

struct Watch {
    int id;
    int wd; // the kernel's watch descriptor, -1 once the kernel dropped it
    std::string dir;
    dmon_callback callback;
    void* user;
};

struct Monitor {
    // Serialises dmon_init and dmon_deinit, which wait on the thread outside
    // the state lock.
    std::mutex lifecycle;

    // Guards everything below.
    std::mutex mutex;
    std::condition_variable callback_done;
    bool running = false;
    int inotify_fd = -1;
    int wake_fd = -1;
    std::thread thread;
    std::thread::id thread_id;
    int next_id = 1;
    std::vector<Watch> watches;
    int in_flight = 0; // the watch whose callback runs now, 0 for none
};

// Never destroyed: the watch thread may still use it while the process ends.
Monitor& monitor()
{
    static Monitor* m = new Monitor;
    return *m;
}

bool wd_in_use(const Monitor& m, int wd)
{
    for (const Watch& w : m.watches) {
        if (w.wd == wd)
            return true;
    }
    return false;
}

// Calls the callback of every watch of wd (of every watch for wd -1), one at
// a time and without the lock, skipping watches ended meanwhile.
void dispatch(int wd, dmon_action action, const char* file, const char* old_file)
{
    Monitor& m = monitor();
    std::unique_lock<std::mutex> lock(m.mutex);
    std::vector<int> ids;
    for (const Watch& w : m.watches) {
        if (wd == -1 ? w.wd >= 0 : w.wd == wd)
            ids.push_back(w.id);
    }
    for (int id : ids) {
        const Watch* found = nullptr;
        for (const Watch& w : m.watches) {
            if (w.id == id)
                found = &w;
        }
        if (found == nullptr)
            continue;
        const Watch watch = *found; // the vector may change while the callback runs
        m.in_flight = id;
        lock.unlock();
        watch.callback(watch.id, action, watch.dir.c_str(), file, old_file, watch.user);
        lock.lock();
        m.in_flight = 0;
        m.callback_done.notify_all();
    }
}

// The kernel dropped a watch (its directory went away, or it was removed).
void forget(int wd)
{
    Monitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (Watch& w : m.watches) {
        if (w.wd == wd)
            w.wd = -1;
    }
}

struct PendingMove {
    bool set = false;
    int wd = -1;
    uint32_t cookie = 0;
    std::string name;
};

void flush(PendingMove& pending)
{
    if (pending.set) {
        pending.set = false;
        dispatch(pending.wd, dmon_action::remove, pending.name.c_str(), "");
    }
}

void handle(const inotify_event& e, PendingMove& pending)
{
    const char* name = e.len > 0 ? e.name : "";
    if (e.mask & IN_Q_OVERFLOW) {
        flush(pending);
        dispatch(-1, dmon_action::modify, "", "");
        return;
    }
    if (e.mask & IN_IGNORED) {
        flush(pending);
        forget(e.wd);
        return;
    }
    if (pending.set && !((e.mask & IN_MOVED_TO) && e.cookie == pending.cookie && e.wd == pending.wd))
        flush(pending);
    if (e.mask & IN_MOVED_FROM) {
        pending = PendingMove{true, e.wd, e.cookie, name};
    } else if (e.mask & IN_MOVED_TO) {
        if (pending.set) {
            pending.set = false;
            dispatch(e.wd, dmon_action::move, name, pending.name.c_str());
        } else {
            dispatch(e.wd, dmon_action::create, name, ""); // moved in from elsewhere
        }
    } else if (e.mask & IN_CREATE) {
        dispatch(e.wd, dmon_action::create, name, "");
    } else if (e.mask & IN_DELETE) {
        dispatch(e.wd, dmon_action::remove, name, "");
    } else if (e.mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        dispatch(e.wd, dmon_action::modify, name, "");
    }
}

void run(int inotify_fd, int wake_fd)
{
    alignas(inotify_event) char buffer[16 * 1024];
    PendingMove pending;
    for (;;) {
        pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        // Idle, the thread sleeps until the kernel or dmon_deinit wakes it.
        const int ready = ::poll(fds, 2, pending.set ? kMoveWaitMs : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (ready == 0) {
            flush(pending);
            continue;
        }
        const ssize_t length = ::read(inotify_fd, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            handle(*e, pending);
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

} // namespace zelvo_dirwatch

using zelvo_dirwatch::Monitor;
using zelvo_dirwatch::monitor;

bool dmon_init()
{
    Monitor& m = monitor();
    std::lock_guard<std::mutex> lifecycle(m.lifecycle);
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (m.running)
            return true;
    }
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    const int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (inotify_fd < 0 || wake_fd < 0) {
        if (inotify_fd >= 0)
            ::close(inotify_fd);
        if (wake_fd >= 0)
            ::close(wake_fd);
        return false;
    }
    std::thread thread;
    try {
        thread = zvf_threads::start(zelvo_dirwatch::run, inotify_fd, wake_fd);
    } catch (const std::system_error&) {
        ::close(inotify_fd);
        ::close(wake_fd);
        return false;
    }
    std::lock_guard<std::mutex> lock(m.mutex);
    m.inotify_fd = inotify_fd;
    m.wake_fd = wake_fd;
    m.thread_id = thread.get_id();
    m.thread = std::move(thread);
    m.running = true;
    return true;
}

int dmon_watch(const char* dir, dmon_callback callback, uint32_t flags, void* user)
{
    if (dir == nullptr || *dir == '\0' || callback == nullptr || flags != 0)
        return -EINVAL;
    Monitor& m = monitor();
    std::lock_guard<std::mutex> lock(m.mutex);
    if (!m.running)
        return -EBADF;
    // The same directory gives the same descriptor: its watches share it.
    const int wd = ::inotify_add_watch(m.inotify_fd, dir, zelvo_dirwatch::kEvents);
    if (wd < 0)
        return -errno;
    const int id = m.next_id;
    m.next_id = m.next_id == INT_MAX ? 1 : m.next_id + 1;
    m.watches.push_back(zelvo_dirwatch::Watch{id, wd, dir, callback, user});
    return id;
}

void dmon_unwatch(int watch_id)
{
    Monitor& m = monitor();
    std::unique_lock<std::mutex> lock(m.mutex);
    auto it = m.watches.begin();
    while (it != m.watches.end() && it->id != watch_id)
        ++it;
    if (it != m.watches.end()) {
        const int wd = it->wd;
        m.watches.erase(it);
        if (wd >= 0 && !zelvo_dirwatch::wd_in_use(m, wd))
            ::inotify_rm_watch(m.inotify_fd, wd);
    }
    // The callback may be running right now with the watch's user data (also
    // when dmon_deinit has forgotten the watch already); the caller frees
    // that data once this returns. On the watch thread itself the callback
    // in flight is the caller.
    if (std::this_thread::get_id() != m.thread_id)
        m.callback_done.wait(lock, [&] { return m.in_flight != watch_id; });
}

void dmon_deinit()
{
    Monitor& m = monitor();
    std::lock_guard<std::mutex> lifecycle(m.lifecycle);
    std::thread thread;
    int inotify_fd = -1;
    int wake_fd = -1;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        if (!m.running || std::this_thread::get_id() == m.thread_id)
            return;
        m.running = false;
        m.watches.clear();
        thread = std::move(m.thread);
        inotify_fd = m.inotify_fd;
        wake_fd = m.wake_fd;
        m.inotify_fd = -1;
        m.wake_fd = -1;
    }
    const uint64_t one = 1;
    while (::write(wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread.join();
    ::close(inotify_fd);
    ::close(wake_fd);
    // Kept until the thread ended: a callback still running may unwatch.
    std::lock_guard<std::mutex> lock(m.mutex);
    m.thread_id = std::thread::id();
}
