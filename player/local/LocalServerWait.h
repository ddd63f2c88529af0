#pragma once

// For the library's own sources, not exported.

#include "zelvo_local_tunnel.h"

// LocalServer_Accept waits for a client without end, and a relay whose
// client never comes must still be able to give up its port.
// Waits up to timeout_ms for a connection to accept: 1 when one is waiting,
// 0 when none came, -14 for a null server, else a negated errno.
int local_server_wait(LocalServer* server, int timeout_ms);

// True while a message of this payload has begun going out and must be
// written again to finish; false while nothing of it went out yet (the
// handshake still pending, for one).
bool local_tunnel_writing(const LocalTunnel* tunnel, const char* payload);
