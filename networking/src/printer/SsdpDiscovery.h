#pragma once

#include "zelvo_networking.h"

namespace ZVF {

// LAN discovery of printers by SSDP. Idle until started.
class SsdpDiscovery {
public:
    SsdpDiscovery();
    ~SsdpDiscovery();

    SsdpDiscovery(const SsdpDiscovery&) = delete;
    SsdpDiscovery& operator=(const SsdpDiscovery&) = delete;

    OnSsdpMsgFn on_ssdp_msg_fn;
};

} // namespace ZVF
