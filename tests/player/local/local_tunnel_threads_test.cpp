// Tunnels on several threads at once: the process-wide TLS contexts are
// made by whichever thread comes first, and each tunnel is driven by the
// thread that owns it.

#include <atomic>
#include <vector>

#include "LocalTunnelPeers.h"

namespace zvf_local_test {
namespace {

TEST(LocalTunnelThreads, FirstUsesOnSeveralThreadsShareTheContexts)
{
    constexpr int kClients = 4;
    Listening l = make_server();
    std::atomic<int> delivered{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            TunnelPtr t = make_tunnel();
            if (LocalTunnel_Open(t.get(), "127.0.0.1", l.port) != 0)
                return;
            const int32_t header[4] = {4, i, 0, 0};
            if (until_done([&] { return LocalTunnel_Write(t.get(), header, "ping"); }) != 0)
                return;
            int32_t reply[4] = {0, 0, 0, 0};
            if (until_done([&] { return LocalTunnel_Read(t.get(), reply, nullptr); }) == 0 && reply[1] == i)
                ++delivered;
        });
    }
    go = true;
    // Each accepted end runs on a thread of its own too, the server context
    // being made while the clients make theirs.
    std::vector<std::thread> servers;
    for (int i = 0; i < kClients; ++i) {
        auto accepted = std::make_shared<TunnelPtr>(make_tunnel());
        const int a = LocalServer_Accept(l.server.get(), accepted->get());
        EXPECT_TRUE(a == 0 || a == 2) << a;
        servers.emplace_back([accepted] {
            int32_t header[4] = {8, 0, 0, 0};
            char buffer[8];
            if (until_done([&] { return LocalTunnel_Read(accepted->get(), header, buffer); }) != 0)
                return;
            const int32_t reply[4] = {0, header[1], 0, 0};
            until_done([&] { return LocalTunnel_Write(accepted->get(), reply, nullptr); });
            // Hold the connection until the client has read the reply.
            int32_t end[4] = {0, 0, 0, 0};
            until_done([&] { return LocalTunnel_Read(accepted->get(), end, nullptr); });
        });
    }
    for (auto& t : clients)
        t.join();
    for (auto& t : servers)
        t.join();
    EXPECT_EQ(delivered, kClients);
}

} // namespace
} // namespace zvf_local_test
