/*
 * Test helpers that drive one Zelvo source handle and collect what it logs. Source owns the handle
 * from Zelvo_Create, and copying it is deleted. Its open() registers LogCapture::logger, with the
 * wrapper's own LogCapture as context, before calling Zelvo_Open, so texts logged from then on are
 * stored in m_log. Tests then read the stored lines, the joined text or substring counts.
 */
#pragma once

// A source handle that closes and destroys itself, and a logger that keeps
// the source's texts (returning each to the pool, as a host must).

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zelvo_source.h"

namespace zvf_test {

class LogCapture {
public:
    // The mutex guards the vector against concurrent lines() or clear() calls. The text is copied
    // into a std::string before Zelvo_FreeLogMsg returns it to the pool, and the free happens
    // outside the lock.
    static void logger(void* context, int level, const char* text)
    {
        auto* self = static_cast<LogCapture*>(context);
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            self->m_lines.emplace_back(level, text);
        }
        Zelvo_FreeLogMsg(text);
    }

    // Returns a copy taken under the lock, so text() and count() can iterate without holding the
    // mutex.
    std::vector<std::pair<int, std::string>> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    std::string text() const
    {
        std::string all;
        for (const auto& [level, line] : lines())
            all += std::to_string(level) + " " + line + "\n";
        return all;
    }
    // Counts lines, not occurrences: a line containing part twice adds 1. An empty part matches
    // every line, because find of an empty string returns 0.
    size_t count(const std::string& part) const
    {
        size_t n = 0;
        for (const auto& [level, line] : lines())
            n += line.find(part) != std::string::npos;
        return n;
    }
    bool has(const std::string& part) const { return count(part) > 0; }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::pair<int, std::string>> m_lines;
};

// Zelvo_Create with a capturing logger; closed and destroyed at the end.
class Source {
public:
    explicit Source(const std::string& url) { m_created = Zelvo_Create(&m_handle, url.c_str()); }
    // The destructor body closes and destroys the handle before m_log is destroyed, so the logger
    // context stays valid for anything logged during close. A failed Zelvo_Create leaves m_handle
    // null, and the guard skips both calls.
    ~Source()
    {
        if (m_handle) {
            Zelvo_Close(m_handle);
            Zelvo_Destroy(m_handle);
        }
    }
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    int created() const { return m_created; }
    Zelvo_TunnelHandle handle() const { return m_handle; }
    LogCapture& log() { return m_log; }

    int open()
    {
        // The logger is set here rather than in the constructor, so nothing logged during
        // Zelvo_Create is captured.
        Zelvo_SetLogger(m_handle, &LogCapture::logger, &m_log);
        return Zelvo_Open(m_handle);
    }
    int start(bool video) { return Zelvo_StartStream(m_handle, video); }
    int read(__Zelvo_Sample& sample) { return Zelvo_ReadSample(m_handle, &sample); }
    int send(int type, const std::string& data)
    {
        return Zelvo_SendMessage(m_handle, type, data.data(), static_cast<int>(data.size()));
    }
    void close() { Zelvo_Close(m_handle); }

private:
    Zelvo_TunnelHandle m_handle = nullptr;
    // Stays -1 only until the constructor stores Zelvo_Create's result. Tests compare it with 0.
    int m_created = -1;
    LogCapture m_log;
};

// The explicit length keeps embedded zero bytes, so binary pictures compare whole.
inline std::string bytes_of(const __Zelvo_Sample& sample)
{
    return std::string(reinterpret_cast<const char*>(sample.buffer), static_cast<size_t>(sample.size));
}

} // namespace zvf_test
