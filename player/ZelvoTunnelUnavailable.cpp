/*
 * A source for a kind this build lacks: make always succeeds, open logs the kind and fails, and
 * read and write fail with -1 silently.
 */
#include "ZelvoTunnelUnavailable.h"

std::unique_ptr<ZelvoTunnel> ZelvoTunnelUnavailable::make(const char* kind)
{
    return std::unique_ptr<ZelvoTunnel>(new ZelvoTunnelUnavailable(kind));
}

int ZelvoTunnelUnavailable::open()
{
    log(1, "[ZelvoTunnelUnavailable::open] %s sources are not available", m_kind);
    return -1;
}

int ZelvoTunnelUnavailable::read(__Zelvo_Sample*)
{
    return -1;
}

int ZelvoTunnelUnavailable::write(const __Zelvo_Sample*)
{
    return -1;
}
