// The pool of log texts and the passing of texts to a source's logger.

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <unordered_set>

#include "LogEscape.h"
#include "LogMask.h"
#include "ZelvoTunnel.h"

namespace zelvo_log_pool {

constexpr size_t kTextSize = 1024;
// Marks whether a buffer is lent out; a text returned twice, or a pointer
// the pool never lent, must not enter the free list, where two lenders
// would end up sharing one buffer.
constexpr uint32_t kLent = 0x746e656c;
constexpr uint32_t kFree = 0x65657266;

struct Buffer {
    Buffer* next;
    uint32_t tag;
    char text[kTextSize];
};

struct Pool {
    std::mutex mutex;
    Buffer* free_list = nullptr;
    int made = 0;
    int refused = 0;
    std::unordered_set<const char*> texts; // every text area the pool made
};

// Made on first use and never destroyed: texts may be returned from any
// thread until the process ends.
Pool& pool()
{
    static Pool* p = new Pool;
    return *p;
}

Buffer* buffer_of(const char* text)
{
    return reinterpret_cast<Buffer*>(const_cast<char*>(text) - offsetof(Buffer, text));
}

char* take()
{
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    Buffer* b = p.free_list;
    if (b != nullptr) {
        p.free_list = b->next;
    } else {
        b = new Buffer{};
        p.texts.insert(b->text);
        ++p.made;
        std::fprintf(stdout, "ZelvoTunnel::GetMsg(%d)\n", p.made);
    }
    b->next = nullptr;
    b->tag = kLent;
    return b->text;
}

// Formats the text whole, masks the secrets the library received (and
// URLs' logins and credentials by name), cuts it to the text area, then
// escapes it there: a cut made before the masking could leave the start of
// a secret behind, and an escape made before it could hide a secret from
// it. A host writes the texts into its own log, where a line feed or
// another character that ends or turns a line, from a URL or a peer, would
// forge a line. A text that fits is formatted on the stack and masked
// straight into the pool's buffer, with no allocation on the way.
void format_shown(char* out, const char* format, va_list args)
{
    out[0] = '\0';
    try {
        char line[kTextSize];
        va_list again;
        va_copy(again, args);
        const int length = std::vsnprintf(line, sizeof(line), format, again);
        va_end(again);
        if (length < 0)
            return;
        size_t masked = 0;
        if (static_cast<size_t>(length) < sizeof(line)) {
            masked = logmask::mask_line_into(std::string_view(line, static_cast<size_t>(length)), out, kTextSize);
        } else {
            std::string text(static_cast<size_t>(length) + 1, '\0');
            std::vsnprintf(text.data(), text.size(), format, args);
            text.resize(static_cast<size_t>(length));
            masked = logmask::mask_line_into(text, out, kTextSize);
        }
        // By its length: a NUL the format wrote is escaped, not an end.
        logmask::escape_for_log_in_place(out, masked, kTextSize);
    } catch (...) {
        // Out of memory: the line goes empty rather than unmasked.
        out[0] = '\0';
    }
}

} // namespace zelvo_log_pool

char* ZelvoTunnel::GetMsg(int /*level*/, const char* format, ...)
{
    char* text = zelvo_log_pool::take();
    va_list args;
    va_start(args, format);
    zelvo_log_pool::format_shown(text, format, args);
    va_end(args);
    return text;
}

void ZelvoTunnel::FreeLogMsg(const char* text)
{
    using namespace zelvo_log_pool;
    if (text == nullptr)
        return;
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    if (p.texts.count(text) == 0 || buffer_of(text)->tag != kLent) {
        ++p.refused;
        return;
    }
    Buffer* b = buffer_of(text);
    b->text[0] = '\0';
    b->tag = kFree;
    b->next = p.free_list;
    p.free_list = b;
}

int ZelvoTunnel::log_buffers_made()
{
    zelvo_log_pool::Pool& p = zelvo_log_pool::pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.made;
}

int ZelvoTunnel::log_buffers_refused()
{
    zelvo_log_pool::Pool& p = zelvo_log_pool::pool();
    std::lock_guard<std::mutex> lock(p.mutex);
    return p.refused;
}

void ZelvoTunnel::set_logger(Zelvo_Logger logger, void* context)
{
    m_logger = logger != nullptr ? logger : &ZelvoTunnel::empty_log;
    m_logger_context = context;
}

void ZelvoTunnel::debug_log(int level, const char* text)
{
    // No lock of ours is held here: the logger may call back into the library.
    m_logger(m_logger_context, level, text);
}

void ZelvoTunnel::static_debug_log(int /*level*/, const char* text)
{
    FreeLogMsg(text);
}

void ZelvoTunnel::empty_log(void* /*context*/, int /*level*/, const char* text)
{
    FreeLogMsg(text);
}

void ZelvoTunnel::log(int level, const char* format, ...)
{
    char* text = zelvo_log_pool::take();
    va_list args;
    va_start(args, format);
    zelvo_log_pool::format_shown(text, format, args);
    va_end(args);
    debug_log(level, text);
}
