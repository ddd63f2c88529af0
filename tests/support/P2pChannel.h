#pragma once

// A session and an AV channel of our P2P platform layer, opened with the
// layer's own calls and the records the P2P source gives it.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "zelvo_p2p.h"

namespace zvf_test {

// The session id, or the layer's code (the session is then released).
inline int connect_p2p_session(const char* device, const char* key, uint32_t timeout_s = 5)
{
    const int session = IOTC_Get_SessionID();
    if (session < 0)
        return session;
    ZelvoP2pConnectParams params{};
    params.record_size = sizeof(params);
    // Eight bytes, not NUL-terminated; a shorter key is padded with zeros.
    std::memcpy(params.auth_key, key, std::min(std::strlen(key), sizeof(params.auth_key)));
    params.timeout_s = timeout_s;
    const int result = IOTC_Connect_ByUIDEx(device, session, &params);
    if (result < 0)
        IOTC_Session_Close(session);
    return result;
}

// The AV index of the account "admin" on the session, or the layer's code.
inline int start_p2p_channel(int session, const char* password, uint32_t timeout_s = 5)
{
    ZelvoAvClientStartIn in{};
    in.record_size = sizeof(in);
    in.session_id = session;
    in.timeout_s = timeout_s;
    in.account = "admin";
    in.password = password;
    in.resend = 1;
    in.security_mode = 2;
    ZelvoAvClientStartOut out{};
    out.record_size = sizeof(out);
    return avClientStartEx(&in, &out);
}

} // namespace zvf_test
