#pragma once

// A small SSDP layer over UDP/IPv4: one receiving socket on the SSDP port
// joined to the SSDP group, M-SEARCH (and NOTIFY) senders, a datagram parser
// into a fixed-size record and a list of the neighbours heard.
//
// The engine owns no thread and no lock: one thread drives a given context.
// It depends on nothing but the C library, so the parser can be built alone
// (the fuzz target does).

#include <cstddef>
#include <cstdint>

namespace ZVF {
class SsdpDiscovery;
}

// The printers' maker's domain that follows the dot in the six vendor
// header names ("DevModel." + this, ...). Peers and tests build the names
// from this constant, never from a copy of it.
inline constexpr char kSsdpVendorDomain[] = "zelvoforge.com";

inline constexpr size_t LSSDP_INTERFACE_LIST_SIZE = 16;
inline constexpr size_t LSSDP_INTERFACE_NAME_LEN = 16;
inline constexpr size_t LSSDP_IP_LEN = 16;
inline constexpr size_t LSSDP_FIELD_LEN = 128;
inline constexpr size_t LSSDP_LOCATION_LEN = 256;
inline constexpr size_t LSSDP_BUFFER_LEN = 2048;

// Engine log levels, as passed to the log hook.
inline constexpr int LSSDP_LOG_DEBUG = 1;
inline constexpr int LSSDP_LOG_INFO = 2;
inline constexpr int LSSDP_LOG_WARN = 4;
inline constexpr int LSSDP_LOG_ERROR = 8;

struct lssdp_interface {
    char name[LSSDP_INTERFACE_NAME_LEN];
    char ip[LSSDP_IP_LEN];
    uint32_t addr;    // network byte order
    uint32_t netmask; // network byte order
};

struct lssdp_nbr {
    char usn[LSSDP_FIELD_LEN];
    char location[LSSDP_LOCATION_LEN];
    char DevModel[LSSDP_FIELD_LEN];
    char DevName[LSSDP_FIELD_LEN];
    char DevSignal[LSSDP_FIELD_LEN];
    char DevConnect[LSSDP_FIELD_LEN];
    char DevBind[LSSDP_FIELD_LEN];
    char Devseclink[LSSDP_FIELD_LEN];
    int64_t update_time; // ms since the epoch
    lssdp_nbr* next;
};

struct lssdp_ctx;
using lssdp_ctx_callback = int (*)(lssdp_ctx*);
using lssdp_packet_callback = int (*)(lssdp_ctx*, const char* data, size_t length);

struct lssdp_ctx {
    ZVF::SsdpDiscovery* owner;
    int sock; // -1: no socket
    uint16_t port; // host byte order; 0: not set up
    lssdp_nbr* neighbor_list;
    int64_t neighbor_timeout; // ms; <= 0 disables the check
    bool debug;
    size_t interface_num;
    lssdp_interface interface[LSSDP_INTERFACE_LIST_SIZE];
    char search_target[LSSDP_FIELD_LEN];
    char unique_service_name[LSSDP_FIELD_LEN];
    char location_prefix[LSSDP_FIELD_LEN];
    char location_domain[LSSDP_FIELD_LEN];
    char location_suffix[LSSDP_FIELD_LEN];
    lssdp_ctx_callback interface_changed_callback;
    lssdp_ctx_callback neighbor_list_changed_callback;
    lssdp_packet_callback packet_received_callback;
};

struct lssdp_packet {
    char method[LSSDP_FIELD_LEN];
    char st[LSSDP_FIELD_LEN];
    char usn[LSSDP_FIELD_LEN];
    char location[LSSDP_LOCATION_LEN];
    char DevModel[LSSDP_FIELD_LEN];
    char DevName[LSSDP_FIELD_LEN];
    char DevSignal[LSSDP_FIELD_LEN];
    char DevConnect[LSSDP_FIELD_LEN];
    char DevBind[LSSDP_FIELD_LEN];
    char Devseclink[LSSDP_FIELD_LEN];
    int64_t update_time; // ms since the epoch
};

// hook(source file, tag, level, line, function, message)
using lssdp_log_hook = void (*)(const char* file, const char* tag, int level, int line, const char* func,
                                const char* message);

// A fresh context: no socket, no interfaces, no neighbours, nothing set up.
// (A value-initialised lssdp_ctx with sock -1.)
lssdp_ctx lssdp_ctx_init();

int lssdp_network_interface_update(lssdp_ctx* lssdp);
int lssdp_socket_create(lssdp_ctx* lssdp);
int lssdp_socket_close(lssdp_ctx* lssdp);
int lssdp_socket_read(lssdp_ctx* lssdp);
int lssdp_send_msearch(lssdp_ctx* lssdp);
int lssdp_send_notify(lssdp_ctx* lssdp);
int lssdp_neighbor_check_timeout(lssdp_ctx* lssdp);
// 0 parsed; -1 unrecognised start line; -2 data or packet missing;
// -3 an M-SEARCH (only `method` set).
int lssdp_packet_parser(const char* data, size_t data_len, lssdp_packet* packet);
void lssdp_set_log_callback(lssdp_log_hook hook);
// Milliseconds since the epoch; -1 when the clock cannot be read.
int64_t get_current_time();

// The time-out check against a given clock reading (the public check reads
// the clock and calls this).
int lssdp_neighbor_check_timeout_at(lssdp_ctx* lssdp, int64_t now);
