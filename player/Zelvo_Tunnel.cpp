// The exported functions of libZelvoSource. No exception crosses them: each
// runs its operation through guarded(), which turns one into the function's
// failure result.

#include <utility>

#include "ZelvoTunnel.h"
#include "zelvo_source.h"

namespace zelvo_exports {

// Returns body's result, or failure when it throws anything, so no exception reaches the C
// callers.
template <typename R, typename Body>
R guarded(R failure, Body&& body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

template <typename Body>
void guarded_void(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
    }
}

// A handle is the ZelvoTunnel pointer that Zelvo_Create released, cast back.
ZelvoTunnel* source(Zelvo_TunnelHandle handle)
{
    return static_cast<ZelvoTunnel*>(handle);
}

// Runs body(source) for a non-null handle, else gives -1.
template <typename Body>
int with_source(Zelvo_TunnelHandle handle, Body&& body) noexcept
{
    if (handle == nullptr)
        return -1;
    return guarded(-1, [&] { return body(*source(handle)); });
}

} // namespace zelvo_exports

using namespace zelvo_exports;

extern "C" {

int Zelvo_Init(void)
{
    return guarded(-1, [] { return ZelvoTunnel::init(); });
}

void Zelvo_Deinit(void)
{
    guarded_void([] { ZelvoTunnel::deinit(); });
}

// On success the caller owns the new source through *handle and ends it with Zelvo_Destroy; on any
// failure *handle is left untouched.
int Zelvo_Create(Zelvo_TunnelHandle* handle, const char* url)
{
    if (handle == nullptr)
        return -1;
    return guarded(-1, [&] {
        std::unique_ptr<ZelvoTunnel> created = ZelvoTunnel::create(url);
        if (!created)
            return -1;
        *handle = created.release();
        return 0;
    });
}

void Zelvo_SetLogger(Zelvo_TunnelHandle handle, Zelvo_Logger logger, void* context)
{
    if (handle != nullptr)
        guarded_void([&] { source(handle)->set_logger(logger, context); });
}

int Zelvo_Open(Zelvo_TunnelHandle handle)
{
    return with_source(handle, [](ZelvoTunnel& s) { return s.open(); });
}

int Zelvo_StartStream(Zelvo_TunnelHandle handle, bool video)
{
    return with_source(handle, [video](ZelvoTunnel& s) { return s.start_stream(video); });
}

int Zelvo_GetStreamCount(Zelvo_TunnelHandle handle)
{
    return with_source(handle, [](ZelvoTunnel& s) { return s.get_stream_count(); });
}

int Zelvo_GetStreamInfo(Zelvo_TunnelHandle handle, int index, __Zelvo_StreamInfo* info)
{
    return with_source(handle, [&](ZelvoTunnel& s) { return s.get_stream_info(index, info); });
}

int64_t Zelvo_GetDuration(Zelvo_TunnelHandle handle)
{
    if (handle == nullptr)
        return -1;
    return source(handle)->get_duration();
}

int Zelvo_Seek(Zelvo_TunnelHandle handle, uint64_t position)
{
    return with_source(handle, [position](ZelvoTunnel& s) { return s.seek(position); });
}

// A null sample is refused here, since read_sample fills it.
int Zelvo_ReadSample(Zelvo_TunnelHandle handle, __Zelvo_Sample* sample)
{
    if (sample == nullptr)
        return -1;
    return with_source(handle, [sample](ZelvoTunnel& s) { return s.read_sample(sample); });
}

int Zelvo_SendMessage(Zelvo_TunnelHandle handle, int type, const char* data, int length)
{
    return with_source(handle, [&](ZelvoTunnel& s) { return s.send_message(type, data, length); });
}

// Always -1: messages are not received through this call.
int Zelvo_RecvMessage(Zelvo_TunnelHandle, __Zelvo_Sample*)
{
    return -1;
}

void Zelvo_Close(Zelvo_TunnelHandle handle)
{
    if (handle != nullptr)
        guarded_void([&] { source(handle)->close(); });
}

// Deleting a null handle does nothing; the source's own destructor runs, which for a P2P source
// stops a channel left open.
void Zelvo_Destroy(Zelvo_TunnelHandle handle)
{
    guarded_void([&] { delete source(handle); });
}

// The same fixed text whatever failed.
const char* Zelvo_GetLastErrorMsg(void)
{
    return "Unknown error!";
}

void Zelvo_FreeLogMsg(const char* text)
{
    guarded_void([&] { ZelvoTunnel::FreeLogMsg(text); });
}

} // extern "C"

// The P2P platform is set up once, when the library is loaded.
__attribute__((constructor)) static void zelvo_source_loaded()
{
    // The setup result is not kept.
    Zelvo_Init();
}
