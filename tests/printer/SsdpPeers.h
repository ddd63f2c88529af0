#pragma once

// Peers of the discovery tests: a fake printer that announces itself on the
// SSDP port (multicast over lo, or unicast to 127.0.0.1), a flood of such
// announcements, and a host-side collector of SSDP records. Only ever used
// inside the private network namespace the test program enters.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "printer/SsdpDiscovery.h"
#include "printer/SsdpEngine.h"

namespace zvf_test {

// "DevName" -> "DevName.<vendor domain>"
inline std::string vendor_header(const char* name)
{
    return std::string(name) + "." + kSsdpVendorDomain;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// A datagram: start line, "Name:value" lines, empty line; CR LF throughout.
inline std::string ssdp_datagram(const std::string& start_line, const Headers& headers)
{
    std::string text = start_line + "\r\n";
    for (const auto& [name, value] : headers)
        text += name + ":" + value + "\r\n";
    return text + "\r\n";
}

// The search target, as the plug-in defines it.
inline const std::string kTarget = ZVF::kPrinterSearchTarget;

inline std::string notify_datagram(const Headers& headers)
{
    return ssdp_datagram("NOTIFY * HTTP/1.1", headers);
}

class FakePrinter {
public:
    FakePrinter()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            throw std::runtime_error("fake printer: socket failed");
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
            throw std::runtime_error("fake printer: bind failed");
        // Multicast leaves through lo only and loops back to this machine.
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        unsigned char loop = 1;
        unsigned char ttl = 1;
        if (setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)) != 0 ||
            setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0 ||
            setsockopt(m_fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) != 0)
            throw std::runtime_error("fake printer: multicast options failed");
    }
    ~FakePrinter() { close(m_fd); }
    FakePrinter(const FakePrinter&) = delete;
    FakePrinter& operator=(const FakePrinter&) = delete;

    void multicast(const std::string& datagram) const { require(send_to(kGroup, datagram)); }
    void unicast(const std::string& datagram) const { require(send_to(kLoopback, datagram)); }

    // One datagram to 2021 at the address; false when the send fails.
    bool send_to(const char* address, const std::string& datagram) const
    {
        sockaddr_in dest{};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(2021);
        inet_pton(AF_INET, address, &dest.sin_addr);
        return sendto(m_fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&dest), sizeof(dest)) ==
               static_cast<ssize_t>(datagram.size());
    }

    static constexpr const char* kGroup = "239.255.255.250";
    static constexpr const char* kLoopback = "127.0.0.1";

    // True when anything arrives at the printer's own port within the time.
    bool answered_within(int timeout_ms) const
    {
        pollfd wait{m_fd, POLLIN, 0};
        return poll(&wait, 1, timeout_ms) > 0;
    }

private:
    static void require(bool sent)
    {
        if (!sent)
            throw std::runtime_error("fake printer: sendto failed");
    }

    int m_fd = -1;
};

// Announces the same datagram as fast as the socket takes it, alternating
// multicast and unicast, until destroyed.
class NotifyFlood {
public:
    explicit NotifyFlood(std::string datagram)
        : m_thread([this, datagram = std::move(datagram)] {
              FakePrinter printer;
              for (unsigned n = 0; !m_stop; ++n) {
                  // A full receive queue may refuse a datagram now and then.
                  if (printer.send_to(n % 2 == 0 ? FakePrinter::kGroup : FakePrinter::kLoopback, datagram))
                      m_sent.fetch_add(1);
                  // Yield now and then, so the receiver gets a share of a
                  // small machine.
                  if (n % 64 == 63)
                      std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          })
    {
    }
    ~NotifyFlood()
    {
        m_stop = true;
        m_thread.join();
    }
    unsigned long sent() const { return m_sent.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned long> m_sent{0};
    std::thread m_thread;
};

// What the host's SSDP callback received.
class RecordSink {
public:
    void add(std::string record)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(std::move(record));
        m_changed.notify_all();
    }
    std::vector<std::string> records() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }
    size_t count() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records.size();
    }
    // Waits (bounded) until at least n records arrived.
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_records.size() >= n; });
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<std::string> m_records;
};

} // namespace zvf_test
