#pragma once

// The small framed protocol that our P2P layer speaks with a device over
// one TCP connection per session. Each message is a 12-byte header (magic,
// kind, three zero bytes, payload length; integers little-endian) and the
// payload. Shared by the layer and the device emulator.
//
//   client -> device: Hello {text device id, 8-byte key}
//                     AvStart {u8 channel, text account, text password, u8 resend, u8 security, u8 auth type}
//                     IoCtrl {u32 sequence, u32 type, body}
//                     AvStop {}, Bye {}
//   device -> client: HelloReply {i32 status, i8 NAT type, u32 device version}
//                     AvStartReply {i32 status, u8 resend, u8 two-way streaming}
//                     IoCtrlAck {u32 sequence, i32 status}
//                     Frame {16-byte frame information, u32 frame number, u8 state, bytes}
//                     Bye {}
// A text is a u16 length and its bytes.

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace zelvo_p2p::wire {

enum class Kind : uint8_t {
    Hello = 1,
    HelloReply = 2,
    AvStart = 3,
    AvStartReply = 4,
    IoCtrl = 5,
    IoCtrlAck = 6,
    Frame = 7,
    AvStop = 8,
    Bye = 9,
};

// Hello and AvStart statuses as the device sends them.
enum DeviceStatus : int32_t {
    kAccepted = 0,
    kOffline = 1,
    kWrongKey = 2,
    kWrongPassword = 3,
};

// State of a frame as the device marks it.
enum FrameState : uint8_t {
    kFrameWhole = 0,
    kFrameIncomplete = 1,
    kFrameLost = 2,
};

constexpr uint32_t kMagic = 0x5032505a; // "ZP2P" on the wire
constexpr size_t kHeaderSize = 12;
// Larger payloads end the connection as a protocol error: a frame never
// needs more, and a corrupt length must not make the reader allocate.
constexpr uint32_t kMaxPayload = 32u << 20;
constexpr size_t kFrameInfoSize = 16;

class Writer {
public:
    explicit Writer(Kind kind) : m_bytes(kHeaderSize, '\0') { m_bytes[4] = static_cast<char>(kind); }

    Writer& u8(uint8_t v)
    {
        m_bytes.push_back(static_cast<char>(v));
        return *this;
    }
    Writer& u16(uint16_t v) { return u8(v & 0xff).u8(v >> 8); }
    Writer& u32(uint32_t v) { return u16(v & 0xffff).u16(v >> 16); }
    Writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
    Writer& bytes(const void* data, size_t size)
    {
        m_bytes.append(static_cast<const char*>(data), size);
        return *this;
    }
    Writer& text(const std::string& s)
    {
        const size_t n = s.size() > 0xffff ? 0xffff : s.size();
        return u16(static_cast<uint16_t>(n)).bytes(s.data(), n);
    }

    // The whole message, header included.
    const std::string& finish()
    {
        put32(0, kMagic);
        put32(8, static_cast<uint32_t>(m_bytes.size() - kHeaderSize));
        return m_bytes;
    }

private:
    void put32(size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
    }
    std::string m_bytes;
};

// Reads a payload; a read past the end gives zeros and clears ok().
class Reader {
public:
    Reader(const std::string& payload) : m_p(reinterpret_cast<const uint8_t*>(payload.data())), m_n(payload.size()) {}

    bool ok() const { return m_ok; }
    size_t remaining() const { return m_n - m_at; }
    const char* here() const { return reinterpret_cast<const char*>(m_p + m_at); }

    uint8_t u8()
    {
        if (m_at >= m_n) {
            m_ok = false;
            return 0;
        }
        return m_p[m_at++];
    }
    uint16_t u16()
    {
        const uint16_t lo = u8();
        return static_cast<uint16_t>(lo | (u8() << 8));
    }
    uint32_t u32()
    {
        const uint32_t lo = u16();
        return lo | (static_cast<uint32_t>(u16()) << 16);
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    std::string bytes(size_t n)
    {
        if (n > remaining()) {
            m_ok = false;
            n = remaining();
        }
        std::string out(here(), n);
        m_at += n;
        return out;
    }
    std::string text() { return bytes(u16()); }

private:
    const uint8_t* m_p;
    size_t m_n;
    size_t m_at = 0;
    bool m_ok = true;
};

enum class Sent { All, Broken, TimedOut };

// Writes all bytes; never raises SIGPIPE. With a deadline, bytes the peer
// has not taken by then give TimedOut (the message may be cut: the
// connection cannot carry another one); without one it waits for as long as
// the peer does.
inline Sent send_all(int fd, const char* data, size_t size,
                     std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
{
    const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return Sent::Broken;
        int wait_ms = -1;
        if (bounded) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Sent::TimedOut;
            wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000));
        }
        pollfd pfd{fd, POLLOUT, 0};
        if (::poll(&pfd, 1, wait_ms) < 0 && errno != EINTR)
            return Sent::Broken;
    }
    return Sent::All;
}

inline Sent send_message(int fd, Writer& message,
                         std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
{
    const std::string& bytes = message.finish();
    return send_all(fd, bytes.data(), bytes.size(), deadline);
}

enum class Received { Message, Closed, Broken };

// Reads exactly size bytes. Closed on an orderly end before the first byte.
inline Received recv_all(int fd, char* data, size_t size)
{
    size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            return got == 0 ? Received::Closed : Received::Broken;
        if (n < 0)
            return Received::Broken;
        got += static_cast<size_t>(n);
    }
    return Received::Message;
}

// Reads one message. A wrong magic or an oversized length is Broken.
inline Received recv_message(int fd, Kind& kind, std::string& payload)
{
    unsigned char header[kHeaderSize];
    const Received r = recv_all(fd, reinterpret_cast<char*>(header), kHeaderSize);
    if (r != Received::Message)
        return r;
    auto get32 = [&](size_t at) {
        return static_cast<uint32_t>(header[at]) | (static_cast<uint32_t>(header[at + 1]) << 8) |
               (static_cast<uint32_t>(header[at + 2]) << 16) | (static_cast<uint32_t>(header[at + 3]) << 24);
    };
    const uint32_t length = get32(8);
    if (get32(0) != kMagic || length > kMaxPayload)
        return Received::Broken;
    kind = static_cast<Kind>(header[4]);
    payload.resize(length);
    if (length == 0)
        return Received::Message;
    return recv_all(fd, payload.data(), length) == Received::Message ? Received::Message : Received::Broken;
}

} // namespace zelvo_p2p::wire
