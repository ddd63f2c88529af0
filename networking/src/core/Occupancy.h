#pragma once

// Who is inside something that may be torn down while they are: an agent
// (the host's calls and our threads' host callbacks), the handlers of an
// MQTT client, a thread of ours on its run, the work that a process waits
// for as it ends. Once closed, newcomers are turned away; whoever tears the
// thing down waits for those inside until a deadline, and never for the
// passes of its own thread, which cannot leave while it waits.
//
// A Pass belongs to the thread that made it (nested passes are linked per
// thread, so a wait knows which are its own); a Hold is a count that may
// move between threads (a thread's run, taken by its starter and dropped as
// the thread's last step), and is never anyone's own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace ZVF {

class Occupancy {
public:
    using Clock = std::chrono::steady_clock;

    Occupancy() = default;
    Occupancy(const Occupancy&) = delete;
    Occupancy& operator=(const Occupancy&) = delete;

    class Pass {
    public:
        // Enters unless the occupancy is closed; test with operator bool.
        explicit Pass(Occupancy& occupancy);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;
        explicit operator bool() const { return m_occupancy != nullptr; }

    private:
        friend class Occupancy;
        Occupancy* m_occupancy = nullptr;
        // The pass of the same thread that this one is inside of.
        Pass* m_outer = nullptr;
    };

    class Hold {
    public:
        Hold() = default;
        // Enters unless the occupancy is closed; test with operator bool.
        explicit Hold(Occupancy& occupancy);
        ~Hold() { reset(); }
        Hold(Hold&& other) noexcept : m_occupancy(other.m_occupancy) { other.m_occupancy = nullptr; }
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        explicit operator bool() const { return m_occupancy != nullptr; }
        void reset();

    private:
        Occupancy* m_occupancy = nullptr;
    };

    // Turns newcomers away from now on.
    void close();
    bool closed() const { return (m_state.load() & kClosed) != 0; }
    // Waits until no one is inside but the calling thread's own passes, or
    // the deadline passes; true when no one else is left.
    bool wait(Clock::time_point deadline);
    bool close_and_wait(Clock::time_point deadline)
    {
        close();
        return wait(deadline);
    }
    // Closes, and runs `last` once no one at all is inside: at once on this
    // thread when no one is, else on the thread whose pass or hold leaves
    // last. The occupancy may be gone once `last` has begun.
    void close_then(std::function<void()> last);

    // Passes and holds inside now.
    uint32_t inside() const { return m_state.load() & kCount; }
    // The calling thread's passes inside this occupancy.
    uint32_t here() const;
    // The calling thread holds a pass of any occupancy whose owner marks
    // it with `tag` (see set_tag): a thread inside, say, an MQTT handler.
    static bool inside_tagged(const void* tag);
    // A tag that inside_tagged() finds this occupancy's passes by.
    void set_tag(const void* tag) { m_tag = tag; }

private:
    bool enter();
    void leave();

    // The count of those inside in the low bits; while closed, or while
    // someone waits, a passage that leaves takes m_mutex, so that the
    // waiter sees the count drop and never frees the occupancy before that
    // passage is done with it. An open one costs one atomic step each way
    // (printer reports pass thousands of times a second).
    static constexpr uint32_t kClosed = 1u << 31;
    static constexpr uint32_t kWatched = 1u << 30;
    static constexpr uint32_t kCount = kWatched - 1;

    std::atomic<uint32_t> m_state{0};
    std::mutex m_mutex;
    std::condition_variable m_left;
    int m_waiters = 0;
    std::function<void()> m_last;
    const void* m_tag = nullptr;
};

} // namespace ZVF
