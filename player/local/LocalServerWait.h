#pragma once

// For the library's own relay, not exported: LocalServer_Accept waits for a
// client without end, and a relay whose client never comes must still be
// able to give up its port.

#include "zelvo_local_tunnel.h"

// Waits up to timeout_ms for a connection to accept: 1 when one is waiting,
// 0 when none came, -14 for a null server, else a negated errno.
int local_server_wait(LocalServer* server, int timeout_ms);
