// Which kind of source a URL selects.

#include <cstring>

#include "ZelvoTunnel.h"
#include "ZelvoTunnelCamera.h"
#include "ZelvoTunnelDebug.h"
#include "ZelvoTunnelLive555.h"
#include "ZelvoTunnelLocal.h"
#include "ZelvoTunnelLogo.h"
#include "ZelvoTunnelTutk.h"
#include "ZelvoTunnelUnavailable.h"

namespace zelvo_source_kinds {

struct Kind {
    const char* prefix;
    size_t compared; // characters of the path compared with prefix
    const char* name;
    std::unique_ptr<ZelvoTunnel> (*make)(); // null result: no source
};

// Tested in this order; a path that matches no row names a P2P device.
const Kind kKinds[] = {
    {"logo/", 5, "logo", &ZelvoTunnelLogo::make},
    {"debug/", 6, "debug", &ZelvoTunnelDebug::make},
    {"camera", 6, "camera", &ZelvoTunnelCamera::make},
    {"rtsp___", 7, "rtsp", &ZelvoTunnelLive555::make},
    {"rtsps___", 8, "rtsps", &ZelvoTunnelLive555::make},
    {"local/", 6, "local", &ZelvoTunnelLocal::make},
};
const Kind kDevice = {"", 0, "p2p", &ZelvoTunnelTutk::make};

// The path of a stream URL (after "zelvo", one more character and any
// slashes), or null for any other text. A URL that ends before the sixth
// character has no path to read.
const char* path_of(const char* url)
{
    if (url == nullptr || std::strncmp(url, "zelvo", 5) != 0 || url[5] == '\0')
        return nullptr;
    const char* path = url + 6;
    while (*path == '/')
        ++path;
    return path;
}

const Kind& kind_of(const char* path)
{
    for (const Kind& kind : kKinds) {
        if (std::strncmp(path, kind.prefix, kind.compared) == 0)
            return kind;
    }
    return kDevice;
}

} // namespace zelvo_source_kinds

const char* ZelvoTunnel::kind_name(const char* url)
{
    const char* path = zelvo_source_kinds::path_of(url);
    return path == nullptr ? nullptr : zelvo_source_kinds::kind_of(path).name;
}

std::unique_ptr<ZelvoTunnel> ZelvoTunnel::create(const char* url)
{
    const char* path = zelvo_source_kinds::path_of(url);
    if (path == nullptr)
        return nullptr;
    std::unique_ptr<ZelvoTunnel> source = zelvo_source_kinds::kind_of(path).make();
    if (source)
        source->set_path_query(path);
    return source;
}
