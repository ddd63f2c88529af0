#include "ZelvoTunnelLive555.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "StartThread.h"

namespace zelvo_live555 {

constexpr const char kModuleName[] = "liblive555.so";
constexpr size_t kMaxModulePath = 512;

template <typename Fn>
void bind_function(void* module, Fn& slot, const char* name)
{
    slot = reinterpret_cast<Fn>(dlsym(module, name));
    if (slot == nullptr)
        ZelvoTunnel::static_debug_log(1, ZelvoTunnel::GetMsg(1, "ZelvoTunnelLive555: can not find function %s", name));
}

// "rtsp___camera/stream" gives "rtsp://camera/stream": the first '_' and
// the two characters after it become "://", followed by the login, if
// given, encoded (the module's URL parser decodes it).
std::string rtsp_url(const char* path, const ZelvoTunnel::Login* login)
{
    const char* underscore = std::strchr(path, '_');
    if (underscore == nullptr || underscore[1] == '\0' || underscore[2] == '\0')
        return {};
    return std::string(path, underscore) + "://" + (login != nullptr ? login->encoded() : std::string()) +
           (underscore + 3);
}

bool crossed_power_of_two(uint32_t before, uint32_t after)
{
    for (uint32_t p = 1; p != 0 && p <= after; p <<= 1) {
        if (p > before)
            return true;
    }
    return false;
}

} // namespace zelvo_live555

using namespace zelvo_live555;

// ---- The module table --------------------------------------------------

StaticLive555Lib::StaticLive555Lib() : __Live555Lib{}
{
    Dl_info info{};
    const char* file = nullptr;
    // A function the library binds to itself: an exported one could resolve
    // to another copy of the library loaded earlier.
    if (dladdr(reinterpret_cast<void*>(&StaticLive555Lib::Fake_Live555Tunnel_Create), &info) != 0)
        file = info.dli_fname;
    const char* slash = file != nullptr ? std::strrchr(file, '/') : nullptr;
    if (slash != nullptr) {
        const std::string path = std::string(file, slash + 1) + kModuleName;
        // The module stays mapped after the close at exit: a source the host
        // never closed may still run the module's loop then.
        if (path.size() < kMaxModulePath)
            m_module = dlopen(path.c_str(), RTLD_LAZY | RTLD_NODELETE);
    }
    if (m_module == nullptr) {
        ZelvoTunnel::static_debug_log(1, ZelvoTunnel::GetMsg(1, "ZelvoTunnelLive555: can not Load Library"));
    } else {
        bind_function(m_module, Live555Tunnel_Create, "Live555Tunnel_Create");
        bind_function(m_module, Live555Tunnel_SetLogger, "Live555Tunnel_SetLogger");
        bind_function(m_module, Live555Tunnel_SetBlockCallback, "Live555Tunnel_SetBlockCallback");
        bind_function(m_module, Live555Tunnel_Open, "Live555Tunnel_Open");
        bind_function(m_module, Live555Tunnel_Loop, "Live555Tunnel_Loop");
        bind_function(m_module, Live555Tunnel_FreeBuffer, "Live555Tunnel_FreeBuffer");
        bind_function(m_module, Live555Tunnel_Close, "Live555Tunnel_Close");
        bind_function(m_module, Live555Tunnel_GetLastError, "Live555Tunnel_GetLastError");
        bind_function(m_module, Live555Tunnel_GetLastErrorMsg, "Live555Tunnel_GetLastErrorMsg");
        bind_function(m_module, Live555Tunnel_Destroy, "Live555Tunnel_Destroy");
    }
    // A module without any one function the source calls is no module: the
    // source would call through a null pointer.
    if (m_module == nullptr || !usable(*this))
        Live555Tunnel_Create = &Fake_Live555Tunnel_Create;
}

StaticLive555Lib::~StaticLive555Lib()
{
    if (m_module != nullptr)
        dlclose(m_module);
}

StaticLive555Lib& StaticLive555Lib::get()
{
    // Never destroyed, so the module stays open: a session's threads may
    // still call it while the process ends.
    static StaticLive555Lib* instance = new StaticLive555Lib;
    return *instance;
}

bool StaticLive555Lib::usable(const __Live555Lib& lib)
{
    return lib.Live555Tunnel_Create != nullptr && lib.Live555Tunnel_SetLogger != nullptr &&
           lib.Live555Tunnel_SetBlockCallback != nullptr && lib.Live555Tunnel_Open != nullptr &&
           lib.Live555Tunnel_Loop != nullptr && lib.Live555Tunnel_FreeBuffer != nullptr &&
           lib.Live555Tunnel_Close != nullptr && lib.Live555Tunnel_Destroy != nullptr;
}

int StaticLive555Lib::Fake_Live555Tunnel_Create(Live555Tunnel** /*tunnel*/)
{
    return -2;
}

extern "C" const __Live555Lib* Live555Lib_get(void)
{
    try {
        return &StaticLive555Lib::get();
    } catch (...) {
        return nullptr;
    }
}

// ---- The source -----------------------------------------------------------

struct ZelvoTunnelLive555::Session {
    __Live555Lib lib{};
    Live555Tunnel* module = nullptr;
    int create_result = 0;

    std::mutex mutex; // guards queue, skip_to_key and dropped
    std::deque<Live555Block> queue;
    // The queue dropped every picture: new ones are dropped too until a key
    // frame comes.
    bool skip_to_key = false;
    uint32_t dropped = 0;

    // The buffer of the sample the reader holds; the reader's thread only.
    const unsigned char* lent = nullptr;
    // Set to 1 (atomically) to end the module's loop.
    char stop = 0;
    // The source; null once it was destroyed from its own loop thread, which
    // then finishes the session.
    ZelvoTunnelLive555* owner = nullptr;
};

namespace zelvo_live555 {

using Block = Live555Block;

bool is_picture(const Block& block)
{
    return block.buffer != nullptr;
}

bool is_key(const Block& block)
{
    return is_picture(block) && (block.flags & 1) != 0;
}

// True when the queued pictures are more than the queue keeps: more than
// kQueueMaxBlocks or kQueueMaxBytes, or spanning more than kQueueSpan by
// their timestamps. Result blocks do not count.
bool over_bound(const std::deque<Block>& queue)
{
    size_t pictures = 0;
    size_t bytes = 0;
    const Block* first = nullptr;
    const Block* last = nullptr;
    for (const Block& block : queue) {
        if (!is_picture(block))
            continue;
        ++pictures;
        bytes += block.size > 0 ? static_cast<size_t>(block.size) : 0;
        first = first != nullptr ? first : &block;
        last = &block;
    }
    if (pictures > ZelvoTunnelLive555::kQueueMaxBlocks || bytes > ZelvoTunnelLive555::kQueueMaxBytes)
        return true;
    return first != nullptr && last->timestamp > first->timestamp &&
           last->timestamp - first->timestamp > ZelvoTunnelLive555::kQueueSpan;
}

// Takes the pictures out of the first `end` blocks, keeping the result
// blocks among them in their order; the buffers go to dropped.
void drop_pictures(std::deque<Block>& queue, size_t end, std::vector<const unsigned char*>& dropped)
{
    const auto stop = queue.begin() + static_cast<std::ptrdiff_t>(end);
    auto kept = queue.begin();
    for (auto at = queue.begin(); at != stop; ++at) {
        if (is_picture(*at))
            dropped.push_back(at->buffer);
        else
            *kept++ = *at;
    }
    queue.erase(kept, stop);
}

// Brings a queue over its bound back within it, so that the reader resumes
// on a picture that decodes: whole runs go from the front, each up to the
// next key frame, but never the newest queued key frame and what follows
// it. When that is not enough (the newest key frame is the first picture,
// or none is queued) every queued picture goes, and skip_to_key is set:
// new pictures are then dropped until the next key frame.
void trim(std::deque<Block>& queue, bool& skip_to_key, std::vector<const unsigned char*>& dropped)
{
    while (over_bound(queue)) {
        const auto first = std::find_if(queue.begin(), queue.end(), is_picture);
        const auto newest_key = std::find_if(queue.rbegin(), queue.rend(), is_key);
        if (newest_key == queue.rend() || &*newest_key == &*first) {
            drop_pictures(queue, queue.size(), dropped);
            skip_to_key = true;
            return;
        }
        const auto next_key = std::find_if(first + 1, queue.end(), is_key);
        drop_pictures(queue, static_cast<size_t>(next_key - queue.begin()), dropped);
    }
}

} // namespace zelvo_live555

std::unique_ptr<ZelvoTunnel> ZelvoTunnelLive555::make()
{
    return std::unique_ptr<ZelvoTunnel>(new ZelvoTunnelLive555(StaticLive555Lib::get()));
}

ZelvoTunnelLive555::ZelvoTunnelLive555(const __Live555Lib& lib) : m_session(std::make_shared<Session>())
{
    Session& s = *m_session;
    s.lib = lib;
    s.owner = this;
    if (!StaticLive555Lib::usable(lib)) {
        s.create_result = -2;
        return;
    }
    Live555Tunnel* module = nullptr;
    s.create_result = lib.Live555Tunnel_Create(&module);
    if (s.create_result != 0 || module == nullptr)
        return;
    s.module = module;
    lib.Live555Tunnel_SetLogger(module, &ZelvoTunnelLive555::live555_log, &s);
}

ZelvoTunnelLive555::~ZelvoTunnelLive555()
{
    Session& s = *m_session;
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            // Destroyed from inside one of its own callbacks on the loop
            // thread, which cannot join itself: it ends the session once the
            // module's loop returns.
            if (s.module != nullptr)
                s.lib.Live555Tunnel_Close(s.module);
            __atomic_store_n(&s.stop, 1, __ATOMIC_RELEASE);
            s.owner = nullptr;
            m_thread.detach();
            return;
        }
        ZelvoTunnelLive555::close();
    }
    release_blocks(s);
    if (s.module != nullptr) {
        s.lib.Live555Tunnel_Destroy(s.module);
        s.module = nullptr;
    }
}

int ZelvoTunnelLive555::open()
{
    Session& s = *m_session;
    if (s.module == nullptr) {
        log(1, "[ZelvoTunnelLive555::open] no RTSP module [%d]", s.create_result);
        return -2;
    }
    if (m_opened) {
        log(1, "[ZelvoTunnelLive555::open] already opened");
        return -1;
    }
    const char* p = path();
    const std::string url = p != nullptr ? rtsp_url(p, login()) : std::string();
    if (url.empty()) {
        // A closed video source has no URL left to open again.
        log(1, "[ZelvoTunnelLive555::open] no RTSP URL");
        return -1;
    }
    if (!connectable()) {
        // Its port read modulo 65536, or its host decoded, the module
        // would connect elsewhere than the URL names.
        log(1, "[ZelvoTunnelLive555::open] the URL names no host and port to connect to");
        return -1;
    }
    if (login_refusal() != nullptr) {
        log(1, "[ZelvoTunnelLive555::open] the URL's login holds %s; not opened", login_refusal());
        return -1;
    }
    s.lib.Live555Tunnel_SetBlockCallback(s.module, &ZelvoTunnelLive555::on_block, &s);
    // Shown without the login: a user name goes nowhere either.
    log(3, "[ZelvoTunnelLive555::open] %s.", rtsp_url(p, nullptr).c_str());
    int result = s.lib.Live555Tunnel_Open(s.module, url.c_str());
    if (result != 0) {
        log(1, "[ZelvoTunnelLive555::open] failed [%d]", result);
        // 1, 2 and 3 mean end of stream, try again and buffer too small to
        // a caller: a failure must not read as one of them.
        return result > 0 ? -1 : result;
    }
    __atomic_store_n(&s.stop, 0, __ATOMIC_RELEASE);
    try {
        m_thread = zvf_threads::start(&ZelvoTunnelLive555::main_loop, m_session);
    } catch (const std::system_error&) {
        log(1, "[ZelvoTunnelLive555::open] no thread for the loop");
        s.lib.Live555Tunnel_Close(s.module);
        return -1;
    }
    m_opened = true;
    return 0;
}

void ZelvoTunnelLive555::main_loop(std::shared_ptr<Session> session)
{
    Session& s = *session;
    s.lib.Live555Tunnel_Loop(s.module, &s.stop);
    if (ZelvoTunnelLive555* owner = s.owner)
        owner->log(3, "[ZelvoTunnelLive555::MainLoop] main loop exit.");
    if (s.owner == nullptr) {
        release_blocks(s);
        s.lib.Live555Tunnel_Destroy(s.module);
        s.module = nullptr;
    }
}

void ZelvoTunnelLive555::on_block(void* context, const Live555Block* block)
{
    auto* s = static_cast<Session*>(context);
    if (s == nullptr || block == nullptr)
        return;
    std::vector<const unsigned char*> dropped;
    uint32_t total = 0;
    uint32_t before = 0;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (is_picture(*block) && s->skip_to_key && !is_key(*block)) {
            dropped.push_back(block->buffer);
        } else {
            if (is_picture(*block))
                s->skip_to_key = false;
            s->queue.push_back(*block);
            // A reader that falls behind loses the oldest pictures, and
            // resumes with a picture that decodes.
            trim(s->queue, s->skip_to_key, dropped);
        }
        before = s->dropped;
        const uint64_t sum = uint64_t{before} + dropped.size();
        total = s->dropped = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
    }
    // No lock of ours is held while the module or the host's logger runs.
    for (const unsigned char* buffer : dropped)
        s->lib.Live555Tunnel_FreeBuffer(s->module, buffer);
    if (!dropped.empty() && s->owner != nullptr && crossed_power_of_two(before, total))
        s->owner->log(3, "[ZelvoTunnelLive555::on_block] reader behind: %u pictures dropped", total);
}

void ZelvoTunnelLive555::live555_log(void* context, int level, const char* text)
{
    auto* s = static_cast<Session*>(context);
    if (s != nullptr && s->owner != nullptr)
        s->owner->log(level, "[ZelvoTunnelLive555::live555_log] %s", text != nullptr ? text : "");
}

int ZelvoTunnelLive555::read(__Zelvo_Sample* sample)
{
    Session& s = *m_session;
    if (s.lent != nullptr) {
        s.lib.Live555Tunnel_FreeBuffer(s.module, s.lent);
        s.lent = nullptr;
    }
    Live555Block block;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.queue.empty())
            return 2;
        block = s.queue.front();
        s.queue.pop_front();
    }
    if (block.buffer == nullptr) {
        // A result block ends or fails the stream; one claiming a sample or
        // a too-small buffer would hand the reader a sample that is none.
        return block.result == 0 || block.result == 3 ? -1 : block.result;
    }
    sample->itrack = block.track;
    sample->flags = block.flags;
    sample->decode_time = block.timestamp;
    sample->size = block.size;
    sample->buffer = block.buffer;
    s.lent = block.buffer;
    return 0;
}

int ZelvoTunnelLive555::write(const __Zelvo_Sample* /*sample*/)
{
    return 0;
}

void ZelvoTunnelLive555::close()
{
    ZelvoTunnel::close();
    Session& s = *m_session;
    // The module lets its loop run on after Close; the stop flag ends it.
    if (s.module != nullptr)
        s.lib.Live555Tunnel_Close(s.module);
    __atomic_store_n(&s.stop, 1, __ATOMIC_RELEASE);
    if (m_thread.joinable()) {
        // Closed from inside a callback on the loop thread: it ends on its
        // own and is joined by a later close or the destructor.
        if (m_thread.get_id() == std::this_thread::get_id())
            return;
        m_thread.join();
    }
    release_blocks(s);
}

void ZelvoTunnelLive555::release_blocks(Session& s)
{
    std::deque<Live555Block> queue;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        queue.swap(s.queue);
    }
    if (s.module == nullptr)
        return;
    for (const Live555Block& block : queue) {
        if (block.buffer != nullptr)
            s.lib.Live555Tunnel_FreeBuffer(s.module, block.buffer);
    }
    if (s.lent != nullptr)
        s.lib.Live555Tunnel_FreeBuffer(s.module, s.lent);
    s.lent = nullptr;
}
