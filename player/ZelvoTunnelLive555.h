#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "ZelvoTunnel.h"
#include "zelvo_rtsp_module.h"

// The table of the RTSP module "liblive555.so" beside this library, loaded
// once per process on first use.
struct StaticLive555Lib : __Live555Lib {
    static StaticLive555Lib& get();
    // True when the table holds every function the RTSP source calls.
    static bool usable(const __Live555Lib& lib);
    // Stands in for the create function when there is no usable module.
    static int Fake_Live555Tunnel_Create(Live555Tunnel** tunnel);

    StaticLive555Lib(const StaticLive555Lib&) = delete;
    StaticLive555Lib& operator=(const StaticLive555Lib&) = delete;

private:
    StaticLive555Lib();
    ~StaticLive555Lib();

    void* m_module = nullptr;
};

// A camera served over RTSP or RTSP over TLS ("rtsp___" and "rtsps___"
// paths), read through the module. The module's loop runs on a thread of
// the source and queues each picture it delivers until the reader takes
// it; samples point into the module's buffers, each given back at the next
// read.
class ZelvoTunnelLive555 : public ZelvoTunnel {
public:
    static std::unique_ptr<ZelvoTunnel> make();
    // A source over this module table (make() gives the process-wide one).
    explicit ZelvoTunnelLive555(const __Live555Lib& lib);
    ~ZelvoTunnelLive555() override;

    int open() override;
    int read(__Zelvo_Sample* sample) override;
    // Messages have nowhere to go: accepted and dropped.
    int write(const __Zelvo_Sample* sample) override;
    void close() override;

    // The queue keeps at most about two seconds of pictures for a reader
    // that falls behind (by their timestamps, 100-ns units), and never more
    // than this many pictures (streams without timestamps) nor this many
    // bytes (a camera's pictures may be large), always from a key frame on.
    static constexpr uint64_t kQueueSpan = 20000000;
    static constexpr size_t kQueueMaxBlocks = 128;
    static constexpr size_t kQueueMaxBytes = size_t{32} << 20;

private:
    // What the loop thread shares with the source; it outlives a source
    // destroyed from inside one of its own callbacks on that thread.
    struct Session;

    static void on_block(void* context, const Live555Block* block);
    static void live555_log(void* context, int level, const char* text);
    static void main_loop(std::shared_ptr<Session> session);
    static void release_blocks(Session& session);

    std::shared_ptr<Session> m_session;
    std::thread m_thread;
    bool m_opened = false;
};
