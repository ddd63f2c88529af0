#pragma once

#include "zelvo_networking.h"

namespace ZVF {

// The process's one binding of libZelvoSource.so, looked for once beside
// the plug-in's own file. The plug-in is not linked against the library:
// without it (or without a function) the plug-in goes on working, and the
// tunnel's attempts fail so that reports keep coming over the cloud.
struct StaticZelvoLib : ZelvoLib {
    // The opened library; null when it did not open.
    void* m_handle = nullptr;

    // Built on the first call, whichever thread makes it; never rebuilt.
    static StaticZelvoLib* get();

    // The library's export of that name, or null (logged while the library is open).
    void* GetFunction(const char* name) const;

    // Stands in for creation when the library cannot open a source at all.
    static int Fake_Zelvo_Create(Zelvo_TunnelHandle* out, const char* url);

    ~StaticZelvoLib();
    StaticZelvoLib(const StaticZelvoLib&) = delete;
    StaticZelvoLib& operator=(const StaticZelvoLib&) = delete;

private:
    StaticZelvoLib();
};

} // namespace ZVF
