#pragma once

#include <memory>

#include "ZelvoTunnel.h"

// A printer reached over the P2P platform by its device id: a platform
// session and an AV client channel on it. Video frames and tunnel messages
// arrive as frames of the channel; stream control and tunnel requests leave
// as IO-control messages.
class ZelvoTunnelTutk : public ZelvoTunnel {
public:
    static std::unique_ptr<ZelvoTunnel> make();
    ~ZelvoTunnelTutk() override;

    // Blocks: up to ten connect attempts while the device is not reachable
    // now, one second apart, each bounded by the platform's time-out.
    int open() override;
    int read(__Zelvo_Sample* sample) override;
    int write(const __Zelvo_Sample* sample) override;
    void close() override;

    static int init();
    static void deinit();

private:
    ZelvoTunnelTutk() = default;
    void log_session_info(const char* device);

    int m_session_id = -1;
    int m_av_index = -1;
};
