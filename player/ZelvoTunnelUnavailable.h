#pragma once

#include <memory>

#include "ZelvoTunnel.h"

// Stands for a kind of source this build does not carry: the URL makes a
// source, and opening it fails.
class ZelvoTunnelUnavailable : public ZelvoTunnel {
public:
    static std::unique_ptr<ZelvoTunnel> make(const char* kind);

    int open() override;
    int read(__Zelvo_Sample* sample) override;
    int write(const __Zelvo_Sample* sample) override;

private:
    explicit ZelvoTunnelUnavailable(const char* kind) : m_kind(kind) {}
    const char* m_kind;
};
