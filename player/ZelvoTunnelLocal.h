#pragma once

#include <cstdint>
#include <memory>

#include "ZelvoTunnel.h"
#include "zelvo_local_tunnel.h"

// A printer on the local network reached over the LAN TLS tunnel: the URL
// path "local/" names its IPv4 address, "port" its port (5555 when absent),
// "user" and "passwd" the credentials that the stream start message carries.
// Samples and messages travel as the tunnel's framed messages.
//
// Given a listening server instead of an address, the same class is the
// accepting end of a local relay (get_proxy).
class ZelvoTunnelLocal : public ZelvoTunnel {
public:
    static std::unique_ptr<ZelvoTunnel> make();
    ~ZelvoTunnelLocal() override;

    // Does not wait for the connection: 0 when connected or still
    // connecting; reads and writes return 2 until the handshake is done.
    int open() override;
    int read(__Zelvo_Sample* sample) override;
    int write(const __Zelvo_Sample* sample) override;
    // Ends the connection only: no stop message is sent, and the source is
    // then only destroyed.
    void close() override;

    // Logs a failed operation with the tunnel's last error; returns code.
    int check_result(const char* operation, int code);

    // A client source, not yet opened, connected through a relay on
    // 127.0.0.1:9016 to remote: a thread of the relay's own opens remote,
    // takes the client's connection and forwards messages both ways until
    // either side ends, then closes remote and gives up the port. Null when
    // the port cannot be had. Nobody else may use remote while the relay
    // runs; the relay keeps it alive until it is done with it. Closing or
    // destroying the client ends the relay, whether or not it connected.
    static std::unique_ptr<ZelvoTunnel> get_proxy(std::shared_ptr<ZelvoTunnel> remote);

    static constexpr int kDefaultPort = 5555;
    // write() while a stream start is part-way out and the message is
    // another: nothing is sent.
    static constexpr int kStartPending = -14;
    static constexpr int kRelayPort = 9016;

private:
    struct Relay;

    explicit ZelvoTunnelLocal(LocalTunnel* tunnel) : m_tunnel(tunnel) {}
    static std::unique_ptr<ZelvoTunnelLocal> make_local();
    static void relay(std::unique_ptr<ZelvoTunnelLocal> accepting, std::shared_ptr<ZelvoTunnel> remote,
                      std::shared_ptr<Relay> control) noexcept;
    void relay_loop(ZelvoTunnel& remote, const Relay& control);
    void end_relay();

    LocalTunnel* m_tunnel;
    // The accepting end of a relay only.
    LocalServer* m_server = nullptr;
    // The client end of a relay only: the relay's stop signal.
    std::shared_ptr<Relay> m_relay;

    // The start message's header and its credentials lie back to back, so
    // both leave in one TLS write.
    struct Outgoing {
        int32_t header[4];
        char credentials[64]; // user in bytes 0-31, password in 32-63, zero-padded
    } m_out{};
};
