#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ZelvoTunnel.h"

// The "no camera" stream: one built-in picture, named by the path after
// "logo/", delivered again and again so that a viewer always has something
// to show. Messages are accepted and dropped.
class ZelvoTunnelLogo : public ZelvoTunnel {
public:
    static std::unique_ptr<ZelvoTunnel> make();

    int open() override;
    // Five of every seven calls deliver (the rest say "nothing now"): the
    // first delivery copies the picture into the read buffer, later ones
    // hand out the same bytes 40 ms later on the source's own clock.
    int read(__Zelvo_Sample* sample) override;
    int write(const __Zelvo_Sample* sample) override;
    void close() override;

private:
    ZelvoTunnelLogo() = default;
    const std::string& picture_name();

    int32_t m_credit = 11;
    std::string m_name;
    bool m_named = false;
    // The picture's length once it is in the current read buffer, else -1.
    int32_t m_copied = -1;
    uint64_t m_clock = 0;
};
