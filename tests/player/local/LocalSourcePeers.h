#pragma once

// Shared pieces of the LAN source and relay tests: this process's
// certificate, the test printer with it, and loops that drive a source
// handle.

#include <chrono>
#include <string>
#include <thread>

#include "LanCameraPrinter.h"
#include "LocalTunnelPeers.h"
#include "zelvo_source.h"

namespace zvf_local_test {

using zvf_test::LanCameraPrinter;

// One certificate per process, named by the tunnel's setting before any
// test runs: the printer shows it, the relay's server needs it and the
// relay's client presents it.
inline ::testing::Environment* const kIdentityEnvironment = ::testing::AddGlobalTestEnvironment(&identity());

inline LanCameraPrinter::Options printer_options(const std::string& user, const std::string& password,
                                                 std::vector<LanCameraPrinter::Message> frames = {}, int port = 0)
{
    LanCameraPrinter::Options options;
    options.cert = identity().certs.server_cert;
    options.key = identity().certs.server_key;
    options.port = port;
    options.user = user;
    options.password = password;
    options.frames = std::move(frames);
    return options;
}

// Zelvo_StartStream again while it asks to be called again.
inline int start_until_ready(Zelvo_TunnelHandle handle, bool video,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    return until_done([&] { return Zelvo_StartStream(handle, video); }, timeout);
}

// Zelvo_ReadSample until something other than "nothing now".
inline int read_next(Zelvo_TunnelHandle handle, __Zelvo_Sample& sample,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    return until_done(
        [&] {
            sample = {};
            return Zelvo_ReadSample(handle, &sample);
        },
        timeout);
}

inline int send_text(Zelvo_TunnelHandle handle, int type, const std::string& text)
{
    return until_done(
        [&] { return Zelvo_SendMessage(handle, type, text.data(), static_cast<int>(text.size())); });
}

} // namespace zvf_local_test
