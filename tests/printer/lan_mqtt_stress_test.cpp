// The LAN connection made and dropped over and over while the printer floods
// reports and another host thread sends commands. Built twice: with the other
// LAN tests, and under ThreadSanitizer.

#include <atomic>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include "LanPrinter.h"

using namespace std::chrono_literals;
using zvf_test::LanEvents;
using zvf_test::LanPrinter;

namespace {

// mosquitto_pub in a process of its own (as the printer is), publishing
// every line written to it as one report.
class ReportFlood {
public:
    explicit ReportFlood(int port)
    {
        int fds[2];
        if (pipe(fds) != 0)
            throw std::runtime_error("pipe failed");
        // Nothing but async-signal-safe calls between fork and exec.
        const std::string p = std::to_string(port);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[0], 0);
            close(fds[0]);
            close(fds[1]);
            execlp("mosquitto_pub", "mosquitto_pub", "-h", "127.0.0.1", "-p", p.c_str(), "-q", "0", "-t",
                   "device/DEV2/report", "-l", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        m_fd = fds[1];
        m_writer = std::thread([this] {
            const std::string lines = [] {
                std::string text;
                for (int i = 0; i < 32; ++i)
                    text += std::string(200, 'r') + "\n";
                return text;
            }();
            while (!m_stop) {
                if (write(m_fd, lines.data(), lines.size()) < 0)
                    return;
            }
        });
    }
    ~ReportFlood()
    {
        m_stop = true;
        ::kill(m_pid, SIGTERM);
        m_writer.join();
        close(m_fd);
        waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_writer;
};

} // namespace

TEST_F(LanPrinter, ConnectAndDisconnectRacingAFloodAndSends)
{
    signal(SIGPIPE, SIG_IGN);
    ReportFlood flood(broker->plain_port());
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
        while (!stop) {
            if (zelvo_network_send_message_to_printer(agent, "DEV2", "{\"k\":1}", 1) == 0)
                ++sent;
            else
                std::this_thread::sleep_for(1ms);
        }
    });

    size_t received_while_up = 0;
    for (int round = 0; round < 20; ++round) {
        const size_t up = host.states_now(0);
        ASSERT_EQ(zelvo_network_connect_printer(agent, "DEV2", plain_address(), "", "", false), 0);
        ASSERT_TRUE(host.wait([&](LanEvents& h) { return h.count_state(0) > up; }));
        const size_t before = host.message_count();
        host.wait([&](LanEvents& h) { return h.messages.size() > before + 50; }, 2s);
        received_while_up += host.message_count() - before;
        ASSERT_EQ(zelvo_network_disconnect_printer(agent), 0);

        // Once the disconnect has returned, no handler reaches the host any more.
        const size_t after = host.message_count();
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(host.message_count(), after) << "round " << round;
    }
    stop = true;
    sender.join();
    EXPECT_GT(received_while_up, 0u);
    EXPECT_GT(sent.load(), 0);
    EXPECT_EQ(zelvo_network_send_message_to_printer(agent, "DEV2", "{}", 0), -4);
}
