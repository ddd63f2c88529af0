#include "ZelvoTunnelLocal.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "LocalServerWait.h"
#include "StreamControl.h"
#include "StartThread.h"

struct ZelvoTunnelLocal::Relay {
    std::atomic<bool> stop{false};
};

namespace zelvo_local {

constexpr const char kRelayAddress[] = "127.0.0.1";
constexpr int32_t kRelayBuffer = 98304;
constexpr auto kRelayPause = std::chrono::milliseconds(100);
constexpr int kCredentialField = 32;

// "port" in decimal, 0 to 65535; a value that would not fit is refused
// rather than wrapped onto another port.
bool parse_port(const char* text, int& port)
{
    long value = 0;
    int digits = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || ++digits > 5)
            return false;
        value = value * 10 + (*c - '0');
    }
    if (digits == 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

// A field of the credentials block: the value's first 32 bytes, zero-padded;
// a value of 32 characters or more has no terminating zero.
void fill_field(char* field, const char* value)
{
    std::memset(field, 0, kCredentialField);
    if (value != nullptr)
        std::memcpy(field, value, strnlen(value, kCredentialField));
}

// Waits one relay pause; false once the relay is asked to stop.
bool pause(const std::atomic<bool>& stop)
{
    if (stop.load())
        return false;
    std::this_thread::sleep_for(kRelayPause);
    return !stop.load();
}

// Writes one message, again every pause while the target would block.
int write_through(ZelvoTunnel& target, const __Zelvo_Sample& sample, const std::atomic<bool>& stop)
{
    int result;
    while ((result = target.write(&sample)) == 2) {
        if (!pause(stop))
            return -1;
    }
    return result;
}

} // namespace zelvo_local

using namespace zelvo_local;

std::unique_ptr<ZelvoTunnelLocal> ZelvoTunnelLocal::make_local()
{
    static_assert(sizeof(Outgoing::header) == 16 && offsetof(Outgoing, credentials) == 16,
                  "the credentials lie right behind the header");
    LocalTunnel* tunnel = nullptr;
    if (LocalTunnel_Create(&tunnel) != 0)
        return nullptr;
    std::unique_ptr<ZelvoTunnelLocal> source(new (std::nothrow) ZelvoTunnelLocal(tunnel));
    if (!source)
        LocalTunnel_Destroy(tunnel);
    return source;
}

std::unique_ptr<ZelvoTunnel> ZelvoTunnelLocal::make()
{
    return make_local();
}

ZelvoTunnelLocal::~ZelvoTunnelLocal()
{
    end_relay();
    LocalTunnel_Destroy(m_tunnel);
    LocalServer_Destroy(m_server);
}

void ZelvoTunnelLocal::end_relay()
{
    if (m_relay)
        m_relay->stop.store(true);
}

int ZelvoTunnelLocal::check_result(const char* operation, int code)
{
    // Would-block is the normal answer of a poll, not a failure: logged here
    // it would write a line at every poll. The source base logs its runs.
    if (code != 0 && code != 2)
        log(1, "[ZelvoTunnelLocal::%s] %s [%d]", operation, LocalTunnel_GetLastErrorMsg(m_tunnel), code);
    return code;
}

int ZelvoTunnelLocal::open()
{
    if (m_server != nullptr)
        return check_result("open", LocalServer_Accept(m_server, m_tunnel));

    const char* path = this->path();
    std::string address = path != nullptr && std::strncmp(path, "local/", 6) == 0 ? path + 6 : "";
    if (!address.empty() && address.back() == '.')
        address.pop_back();
    if (address.empty()) {
        log(1, "[ZelvoTunnelLocal::open] no printer address");
        return -1;
    }
    int port = kDefaultPort;
    if (const char* text = query("port", nullptr); text != nullptr && !parse_port(text, port)) {
        log(1, "[ZelvoTunnelLocal::open] port is not a number from 0 to 65535");
        return -1;
    }
    // The path is the URL's text: only a real address goes into the log.
    in_addr parsed{};
    if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) {
        log(1, "[ZelvoTunnelLocal::open] the printer address is not an IPv4 address");
        errno = EINVAL;
        return check_result("open", -EINVAL);
    }
    log(1, "[ZelvoTunnelLocal::open] host=%s port=%d", address.c_str(), port);
    fill_field(m_out.credentials, query("user", nullptr));
    fill_field(m_out.credentials + kCredentialField, query("passwd", nullptr));
    return check_result("open", LocalTunnel_Open(m_tunnel, address.c_str(), port));
}

int ZelvoTunnelLocal::read(__Zelvo_Sample* sample)
{
    int32_t header[4] = {sample->size, 0, 0, 0};
    // The buffer is the source base's read buffer, lent for this read.
    char* buffer = reinterpret_cast<char*>(const_cast<unsigned char*>(sample->buffer));
    const int result = check_result("read", LocalTunnel_Read(m_tunnel, header, buffer));
    if (result == 0) {
        sample->size = header[0];
        sample->itrack = header[1];
        sample->flags = header[2];
        sample->decode_time = 0;
    }
    return result;
}

int ZelvoTunnelLocal::write(const __Zelvo_Sample* sample)
{
    const bool control = sample->itrack == ZELVO_MSG_STREAM_CONTROL;
    const bool start = control && is_stream_start(*sample);
    // Only what has begun going out is pending: while the handshake is
    // still on, nothing of a start left, and the next message is free to go.
    const bool start_pending = local_tunnel_writing(m_tunnel, m_out.credentials);
    if (start_pending && !start) {
        // The start's header goes out from m_out in one piece with the
        // credentials: it must stay as it is until the start is written again.
        log(1, "[ZelvoTunnelLocal::write] a stream start is part-way out; it must be written again first");
        return kStartPending;
    }
    const char* payload = reinterpret_cast<const char*>(sample->buffer);
    if (start)
        payload = m_out.credentials;
    else if (control)
        payload = nullptr; // "stop" is the header alone
    if (!start_pending) {
        m_out.header[0] = start ? static_cast<int32_t>(sizeof(m_out.credentials)) : control ? 0 : sample->size;
        m_out.header[1] = sample->itrack;
        m_out.header[2] = sample->flags;
        m_out.header[3] = 0;
    }
    return check_result("write", LocalTunnel_Write(m_tunnel, m_out.header, payload));
}

void ZelvoTunnelLocal::close()
{
    log(1, "[ZelvoTunnelLocal::close]");
    end_relay();
    LocalTunnel_Close(m_tunnel);
    LocalServer_Destroy(m_server);
    m_server = nullptr;
}

std::unique_ptr<ZelvoTunnel> ZelvoTunnelLocal::get_proxy(std::shared_ptr<ZelvoTunnel> remote)
{
    if (!remote)
        return nullptr;
    try {
        LocalServer* server = nullptr;
        if (LocalServer_Create(&server, kRelayAddress, kRelayPort) != 0)
            return nullptr;
        std::unique_ptr<ZelvoTunnelLocal> accepting = make_local();
        if (!accepting) {
            LocalServer_Destroy(server);
            return nullptr;
        }
        accepting->m_server = server;
        std::unique_ptr<ZelvoTunnelLocal> client = make_local();
        if (!client)
            return nullptr;
        client->set_path_query(
            (std::string("local/") + kRelayAddress + "?port=" + std::to_string(kRelayPort)).c_str());
        client->m_relay = std::make_shared<Relay>();
        zvf_threads::start(&ZelvoTunnelLocal::relay, std::move(accepting), std::move(remote), client->m_relay).detach();
        return client;
    } catch (...) {
        // Whatever was made is released with its owner; the port with it.
        return nullptr;
    }
}

void ZelvoTunnelLocal::relay(std::unique_ptr<ZelvoTunnelLocal> accepting, std::shared_ptr<ZelvoTunnel> remote,
                             std::shared_ptr<Relay> control) noexcept
{
    try {
        accepting->relay_loop(*remote, *control);
    } catch (...) {
    }
    // However the relay ended, the remote is closed and let go, and the
    // port is given up with the accepting end.
    try {
        remote->close();
    } catch (...) {
    }
    remote.reset();
    try {
        accepting->close();
    } catch (...) {
    }
    accepting.reset();
}

void ZelvoTunnelLocal::relay_loop(ZelvoTunnel& remote, const Relay& control)
{
    const std::atomic<bool>& stop = control.stop;
    int result = remote.open();
    while (result == 2 && pause(stop))
        result = remote.open();
    if (result != 0)
        return;
    // The client may never come: wait in slices so that its close ends the
    // relay and frees the port.
    for (;;) {
        if (stop.load())
            return;
        const int waiting = local_server_wait(m_server, static_cast<int>(kRelayPause.count()));
        if (waiting < 0)
            return;
        if (waiting > 0)
            break;
    }
    // 2: the handshake goes on in the reads and writes below.
    result = open();
    if (result != 0 && result != 2)
        return;

    // One buffer per direction: a message read part-way from one side stays
    // intact while the other side is read.
    std::vector<unsigned char> to_remote(kRelayBuffer);
    std::vector<unsigned char> to_client(kRelayBuffer);
    while (!stop.load()) {
        __Zelvo_Sample in{};
        in.buffer = to_remote.data();
        in.size = kRelayBuffer;
        result = read(&in);
        if (result == 0) {
            // The client's stream control arrives as this kind sends it (the
            // credentials block for "start", the header alone for "stop");
            // the remote's own kind expects the text.
            if (in.itrack == ZELVO_MSG_STREAM_CONTROL) {
                in.buffer = reinterpret_cast<const unsigned char*>(in.size > 0 ? "start" : "stop");
                in.size = 0;
            }
            if (write_through(remote, in, stop) != 0)
                return;
        } else if (result != 2) {
            return;
        }

        __Zelvo_Sample out{};
        out.buffer = to_client.data();
        out.size = kRelayBuffer;
        result = remote.read(&out);
        if (result == 2) {
            if (!pause(stop))
                return;
            continue;
        }
        if (result != 0 || write_through(*this, out, stop) != 0)
            return;
    }
}
