#pragma once

// Loads the plug-in the way a slicer does: dlopen by path, then every export
// looked up by name.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "zelvo_networking.h"

namespace zvf_tools {

class Plugin {
public:
    explicit Plugin(const std::string& path) : m_handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (!m_handle)
            throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
    }
    ~Plugin()
    {
        if (m_handle)
            dlclose(m_handle);
    }
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    template <typename T>
    T* symbol(const char* name) const
    {
        void* p = dlsym(m_handle, name);
        if (!p)
            throw std::runtime_error(std::string("missing export: ") + name);
        return reinterpret_cast<T*>(p);
    }

    // Unloads now; the destructor then does nothing.
    void close()
    {
        if (m_handle)
            dlclose(m_handle);
        m_handle = nullptr;
    }

private:
    void* m_handle;
};

} // namespace zvf_tools

// Looks an export up with the type its declaration in the interface header gives it.
#define ZVF_EXPORT(plugin, name) ((plugin).symbol<decltype(name)>(#name))
