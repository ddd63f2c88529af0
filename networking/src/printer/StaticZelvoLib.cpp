#include "printer/StaticZelvoLib.h"

#include <dlfcn.h>

#include <cstring>

#include "core/Logging.h"

namespace ZVF {

namespace {

constexpr char kLibraryName[] = "libZelvoSource.so";
constexpr size_t kPathBuffer = 512;

// The library in the directory of the file that holds this code (the
// plug-in), or null. A directory too long for the path buffer counts as no
// library rather than a cut path.
void* get_zelvo_source_entry()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&get_zelvo_source_entry), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    const char* slash = std::strrchr(info.dli_fname, '/');
    if (slash == nullptr)
        return nullptr;
    const size_t directory = static_cast<size_t>(slash - info.dli_fname) + 1;
    char path[kPathBuffer];
    if (directory + sizeof(kLibraryName) > sizeof(path))
        return nullptr;
    std::memcpy(path, info.dli_fname, directory);
    std::memcpy(path + directory, kLibraryName, sizeof(kLibraryName));
    // Never unmapped: the library's own threads (P2P platform, close
    // watchdog) and a tunnel worker left to finish may still run its code
    // when the plug-in's statics go.
    return dlopen(path, RTLD_LAZY | RTLD_NODELETE);
}

template <typename Slot>
void look_up(const StaticZelvoLib& lib, Slot& slot, const char* name)
{
    slot = reinterpret_cast<Slot>(lib.GetFunction(name));
}

} // namespace

StaticZelvoLib::StaticZelvoLib() : ZelvoLib{}
{
    m_handle = get_zelvo_source_entry();
    if (m_handle == nullptr)
        get_logger()->error("TunnelMqtt: can not Load Library");
    look_up(*this, Zelvo_Create, "Zelvo_Create");
    look_up(*this, Zelvo_Open, "Zelvo_Open");
    look_up(*this, Zelvo_StartStream, "Zelvo_StartStream");
    look_up(*this, Zelvo_GetStreamCount, "Zelvo_GetStreamCount");
    look_up(*this, Zelvo_GetStreamInfo, "Zelvo_GetStreamInfo");
    look_up(*this, Zelvo_SendMessage, "Zelvo_SendMessage");
    look_up(*this, Zelvo_ReadSample, "Zelvo_ReadSample");
    look_up(*this, Zelvo_Close, "Zelvo_Close");
    look_up(*this, Zelvo_Destroy, "Zelvo_Destroy");
    look_up(*this, Zelvo_SetLogger, "Zelvo_SetLogger");
    look_up(*this, Zelvo_FreeLogMsg, "Zelvo_FreeLogMsg");
    if (Zelvo_Open == nullptr)
        Zelvo_Create = &StaticZelvoLib::Fake_Zelvo_Create;
}

StaticZelvoLib::~StaticZelvoLib()
{
    if (m_handle != nullptr)
        dlclose(m_handle);
}

StaticZelvoLib* StaticZelvoLib::get()
{
    // Never destroyed, so the stream source stays open for the whole process:
    // the tunnel's thread may still use it while the process ends.
    static StaticZelvoLib* lib = new StaticZelvoLib;
    return lib;
}

void* StaticZelvoLib::GetFunction(const char* name) const
{
    if (m_handle == nullptr)
        return nullptr;
    void* function = dlsym(m_handle, name);
    if (function == nullptr)
        get_logger()->error("TunnelMqtt: can not find function {}", name);
    return function;
}

int StaticZelvoLib::Fake_Zelvo_Create(Zelvo_TunnelHandle*, const char*)
{
    return -2;
}

} // namespace ZVF

extern "C" const ZelvoLib* zelvolib_get()
{
    try {
        return ZVF::StaticZelvoLib::get();
    } catch (...) {
        // A failed first build (no memory for the log line) is tried again
        // at the next call.
        return nullptr;
    }
}
