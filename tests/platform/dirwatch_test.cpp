// The directory watch against the kernel's inotify: what each change of a
// directory reports, several watches of one directory, ending a watch while
// its callback runs, callbacks that watch and unwatch themselves, and the
// signals the watch thread leaves to others.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DirWatch.h"
#include "Eventually.h"
#include "TempDir.h"

using namespace std::chrono_literals;

namespace dirwatch_test {

namespace fs = std::filesystem;

// One callback call, with the C strings copied so the record stays valid after the callback
// returns.
struct Event {
    int id;
    dmon_action action;
    std::string dir, file, old_file;
};

// Keeps what a watch reported.
class Recorder {
public:
    // Has the C signature dmon_watch takes; user is the Recorder given to that watch. The hook
    // runs before the lock, so a hook that blocks or calls dmon_unwatch never holds m_mutex, and
    // its event is recorded only after it returns.
    static void callback(int id, dmon_action action, const char* dir, const char* file, const char* old_file,
                         void* user)
    {
        auto* self = static_cast<Recorder*>(user);
        if (self->hook)
            self->hook(id);
        // The watch thread appends here while the test thread calls events() and clear().
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_events.push_back({id, action, dir, file, old_file});
    }

    // Returns a copy taken under the lock, so callers iterate without holding the mutex.
    std::vector<Event> events() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    // Matches action, file and old_file exactly; old_file is "" except for a move, e.g. renaming a
    // to b is move with file "b" and old_file "a".
    bool saw(dmon_action action, const std::string& file, const std::string& old_file = "") const
    {
        for (const Event& e : events()) {
            if (e.action == action && e.file == file && e.old_file == old_file)
                return true;
        }
        return false;
    }
    // Any action will do: only the name is compared.
    bool saw_file(const std::string& file) const
    {
        for (const Event& e : events()) {
            if (e.file == file)
                return true;
        }
        return false;
    }

    std::function<void(int)> hook; // runs first in the callback, on the watch thread

private:
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
};

void touch(const fs::path& path, const std::string& text = "x")
{
    zvf_test::write_file(path, text);
}

class DirWatch : public ::testing::Test {
protected:
    // Each test starts the watcher itself and stops it on the way out, so no watch outlives its
    // test.
    void SetUp() override { ASSERT_TRUE(dmon_init()); }
    void TearDown() override { dmon_deinit(); }

    // Gives an id above 0, or a negative errno such as -ENOENT when the watch is refused; flags
    // are always 0 here.
    int watch(const fs::path& dir, Recorder& recorder)
    {
        return dmon_watch(dir.c_str(), &Recorder::callback, 0, &recorder);
    }

    // Every event up to now has been reported: a change in a directory of
    // its own, made last, has come through (one thread reports them in order).
    void settle()
    {
        Recorder marker;
        const int id = watch(m_marker.path(), marker);
        ASSERT_GT(id, 0);
        // m_marks gives each call its own file name.
        const std::string name = "mark" + std::to_string(m_marks++);
        touch(m_marker.path() / name);
        EXPECT_TRUE(zvf_test::eventually([&] { return marker.saw_file(name); }, 5s));
        // Ends the watch before `marker`, a local, is destroyed, so no later event reaches it.
        dmon_unwatch(id);
    }

    zvf_test::TempDir m_dir;
    zvf_test::TempDir m_marker;
    int m_marks = 0;
};

} // namespace dirwatch_test

using namespace dirwatch_test;

TEST_F(DirWatch, ReportsEachChangeOfTheDirectoryButNotOfItsSubdirectories)
{
    zvf_test::TempDir elsewhere;
    fs::create_directory(m_dir.path() / "sub");
    touch(elsewhere.path() / "incoming");
    touch(m_dir.path() / "outgoing");
    Recorder recorder;
    const int id = watch(m_dir.path(), recorder);
    ASSERT_GT(id, 0);

    struct Case {
        const char* what;
        std::function<void()> change;
        dmon_action action;
        const char* file;
        const char* old_file;
    };
    const fs::path d = m_dir.path();
    // The cases share state and run in order: "a" is created, rewritten, renamed to "b", then
    // removed. Moves across directories arrive as create and remove, not move.
    const Case cases[] = {
        {"create", [&] { touch(d / "a"); }, dmon_action::create, "a", ""},
        {"modify", [&] { touch(d / "a", "more"); }, dmon_action::modify, "a", ""},
        {"rename inside", [&] { fs::rename(d / "a", d / "b"); }, dmon_action::move, "b", "a"},
        {"delete", [&] { fs::remove(d / "b"); }, dmon_action::remove, "b", ""},
        {"moved in", [&] { fs::rename(elsewhere.path() / "incoming", d / "in"); }, dmon_action::create, "in", ""},
        {"moved out", [&] { fs::rename(d / "outgoing", elsewhere.path() / "out"); }, dmon_action::remove, "outgoing",
         ""},
        {"new directory", [&] { fs::create_directory(d / "dir"); }, dmon_action::create, "dir", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.clear();
        c.change();
        EXPECT_TRUE(zvf_test::eventually([&] { return recorder.saw(c.action, c.file, c.old_file); }, 5s));
        for (const Event& e : recorder.events()) {
            EXPECT_EQ(e.id, id);
            // Every event recorded during a case must belong to this watch and name the watched
            // directory.
            EXPECT_EQ(e.dir, m_dir.str());
        }
    }

    recorder.clear();
    touch(d / "sub" / "deep");
    // After the settle, an event for sub/deep would have come if it were reported, so an empty
    // record proves it was not.
    settle();
    EXPECT_TRUE(recorder.events().empty()) << "a change inside a sub-directory was reported";
    dmon_unwatch(id);
}

TEST_F(DirWatch, WatchesOfOneDirectoryEndApart)
{
    Recorder first, second;
    const int a = watch(m_dir.path(), first);
    const int b = watch(m_dir.path(), second);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);

    touch(m_dir.path() / "one");
    EXPECT_TRUE(zvf_test::eventually([&] { return first.saw_file("one") && second.saw_file("one"); }, 5s));

    // The kernel keeps one watch for the directory; ending one of ours must
    // not end the other's.
    dmon_unwatch(a);
    // Cleared after the unwatch; the settle below gives any late event for `first` time to arrive.
    first.clear();
    touch(m_dir.path() / "two");
    EXPECT_TRUE(zvf_test::eventually([&] { return second.saw_file("two"); }, 5s));
    settle();
    EXPECT_TRUE(first.events().empty());

    dmon_unwatch(b);
    second.clear();
    touch(m_dir.path() / "three");
    settle();
    EXPECT_TRUE(second.events().empty());

    // Watched again after both ended: a new kernel watch.
    const int c = watch(m_dir.path(), first);
    ASSERT_GT(c, 0);
    touch(m_dir.path() / "four");
    EXPECT_TRUE(zvf_test::eventually([&] { return first.saw_file("four"); }, 5s));
    dmon_unwatch(c);
    dmon_unwatch(c); // a second end, and an id never given, do nothing
    dmon_unwatch(12345);
}

TEST_F(DirWatch, UnwatchWaitsForTheCallbackInFlight)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false, release = false;
    Recorder recorder;
    // Blocks the watch thread inside the callback until `release`, after signalling `entered`
    // under the same mutex.
    recorder.hook = [&](int) {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    const int id = watch(m_dir.path(), recorder);
    ASSERT_GT(id, 0);
    touch(m_dir.path() / "a");
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return entered; }));
    }

    std::atomic<bool> returned{false};
    // dmon_unwatch runs on its own thread because it is expected to block while the callback is
    // held.
    std::thread ender([&] {
        dmon_unwatch(id);
        returned = true;
    });
    // 100 ms gives the ender time to return if unwatch did not wait; `returned` still false means
    // it is waiting.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned) << "unwatch returned while its callback still ran";
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    ender.join();
    EXPECT_TRUE(returned);

    // Nothing more reaches it, though the first change's other events and
    // new ones follow.
    recorder.hook = nullptr;
    const size_t before = recorder.events().size();
    touch(m_dir.path() / "b");
    settle();
    EXPECT_EQ(recorder.events().size(), before);
}

TEST_F(DirWatch, CallbacksMayWatchAndUnwatch)
{
    zvf_test::TempDir other;
    Recorder recorder, next;
    std::atomic<int> made{0};
    recorder.hook = [&](int id) {
        // Ends its own watch and starts another, from the watch thread.
        dmon_unwatch(id);
        // Only the first callback starts the second watch; `made` is atomic because the watch
        // thread writes it while the test thread polls it.
        if (made == 0)
            made = dmon_watch(other.path().c_str(), &Recorder::callback, 0, &next);
    };
    ASSERT_GT(watch(m_dir.path(), recorder), 0);
    touch(m_dir.path() / "a");
    ASSERT_TRUE(zvf_test::eventually([&] { return made != 0; }, 5s));
    ASSERT_GT(made.load(), 0);
    touch(other.path() / "b");
    EXPECT_TRUE(zvf_test::eventually([&] { return next.saw_file("b"); }, 5s));
    dmon_unwatch(made);
}

TEST_F(DirWatch, ItsThreadBlocksTheSignalsAHostHandlesAndSigpipeButNoCrash)
{
    // The test's thread, whose mask the watch thread would inherit, blocks
    // none of them.
    sigset_t none;
    sigemptyset(&none);
    sigset_t old;
    // The watcher is restarted with an empty mask on this thread, so whatever the watch thread
    // blocks it blocks itself, not by inheritance; the old mask is restored right after.
    pthread_sigmask(SIG_SETMASK, &none, &old);
    dmon_deinit();
    ASSERT_TRUE(dmon_init());
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    Recorder recorder;
    std::promise<sigset_t> mask;
    std::atomic<bool> once{false};
    recorder.hook = [&](int) {
        sigset_t now;
        // A null set only reads the calling thread's current mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        // Only the first callback sets the promise; a second set_value would throw
        // std::future_error.
        if (!once.exchange(true))
            mask.set_value(now);
    };
    const int id = watch(m_dir.path(), recorder);
    ASSERT_GT(id, 0);
    touch(m_dir.path() / "a");
    std::future<sigset_t> seen = mask.get_future();
    ASSERT_EQ(seen.wait_for(5s), std::future_status::ready);
    const sigset_t on_thread = seen.get();
    dmon_unwatch(id);

    struct Case {
        int signal;
        const char* name;
        bool blocked;
    };
    // Signals a host handles and SIGPIPE are blocked on the watch thread; the fault signals
    // SIGSEGV, SIGBUS, SIGFPE and SIGILL stay unblocked, so a fault in that thread still takes its
    // usual course.
    const Case cases[] = {
        {SIGINT, "SIGINT", true},   {SIGTERM, "SIGTERM", true}, {SIGHUP, "SIGHUP", true},
        {SIGQUIT, "SIGQUIT", true}, {SIGUSR1, "SIGUSR1", true}, {SIGUSR2, "SIGUSR2", true},
        {SIGSEGV, "SIGSEGV", false}, {SIGBUS, "SIGBUS", false}, {SIGFPE, "SIGFPE", false},
        {SIGILL, "SIGILL", false},  {SIGPIPE, "SIGPIPE", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sigismember(&on_thread, c.signal) == 1, c.blocked) << c.name;
}

TEST_F(DirWatch, RefusedWatchesAndRestarts)
{
    Recorder recorder;
    touch(m_dir.path() / "file");
    struct Case {
        std::string dir;
        dmon_callback callback;
        uint32_t flags;
        int expected;
    };
    // A missing path gives -ENOENT, a regular file -ENOTDIR, flag value 1, a null callback or an
    // empty path -EINVAL.
    const Case cases[] = {
        {(m_dir.path() / "missing").string(), &Recorder::callback, 0, -ENOENT},
        {(m_dir.path() / "file").string(), &Recorder::callback, 0, -ENOTDIR},
        {m_dir.str(), &Recorder::callback, 1, -EINVAL},
        {m_dir.str(), nullptr, 0, -EINVAL},
        {"", &Recorder::callback, 0, -EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        EXPECT_EQ(dmon_watch(c.dir.c_str(), c.callback, c.flags, &recorder), c.expected);
    }
    EXPECT_EQ(dmon_watch(nullptr, &Recorder::callback, 0, &recorder), -EINVAL);

    // Stopped with a watch open, the watch is gone; started again, it works.
    ASSERT_GT(watch(m_dir.path(), recorder), 0);
    dmon_deinit();
    // While stopped, a watch is refused with -EBADF; a second dmon_deinit and a second dmon_init
    // both do no harm.
    EXPECT_EQ(watch(m_dir.path(), recorder), -EBADF);
    dmon_deinit();
    ASSERT_TRUE(dmon_init());
    ASSERT_TRUE(dmon_init());
    recorder.clear();
    // After the restart a new watch reports again, so the stop left nothing behind.
    const int id = watch(m_dir.path(), recorder);
    ASSERT_GT(id, 0);
    touch(m_dir.path() / "again");
    EXPECT_TRUE(zvf_test::eventually([&] { return recorder.saw_file("again"); }, 5s));
    dmon_unwatch(id);
}
