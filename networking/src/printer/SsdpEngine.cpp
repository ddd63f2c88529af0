/*
 * Implements the SSDP engine that the header declares: it keeps the local IPv4 interface table,
 * one non-blocking receiving socket on the SSDP port joined to the multicast group, and a linked
 * list of neighbours heard. lssdp_socket_read takes one datagram, drops it when its source address
 * is one of the local interfaces, and otherwise hands it to lssdp_packet_parser, which fills a
 * fixed-size lssdp_packet. A packet whose ST or NT equals search_target is then merged into the
 * neighbour list by location. The senders build NOTIFY or M-SEARCH text and send it on a fresh
 * socket per interface. Interface refresh, socket close and time-outs prune the list and report
 * changes through the context's callbacks, while every diagnostic goes through one process-wide
 * log hook.
 */
#include "printer/SsdpEngine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Process-wide constants shared by the parser, the senders and the socket setup, plus the log
// hook; the three header strings include their CR LF so they can be matched and sent as whole
// start lines.
struct GlobalTable {
    const char* msearch_method;
    const char* notify_method;
    const char* response_method;
    const char* msearch_header;
    const char* notify_header;
    const char* response_header;
    const char* localhost;
    const char* addr_multicast;
    // Atomic because lssdp_set_log_callback may run on a thread other than the one driving a
    // context; the release store pairs with the acquire load in lssdp_log.
    std::atomic<lssdp_log_hook> log_callback;
};

// The null hook means logging is off until a hook is set.
GlobalTable Global = {
    "M-SEARCH",
    "NOTIFY",
    "RESPONSE",
    "M-SEARCH * HTTP/1.1\r\n",
    "NOTIFY * HTTP/1.1\r\n",
    "HTTP/1.1 200 OK\r\n",
    "127.0.0.1",
    "239.255.255.250",
    {nullptr},
};

constexpr const char* kLogTag = "SSDP";

void lssdp_log(int level, int line, const char* func, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void lssdp_log(int level, int line, const char* func, const char* format, ...)
{
    // Returning before vsnprintf means formatting costs nothing while no hook is installed.
    lssdp_log_hook hook = Global.log_callback.load(std::memory_order_acquire);
    if (hook == nullptr)
        return;
    // Messages longer than LSSDP_BUFFER_LEN - 1 bytes are cut by vsnprintf, which still ends them
    // with a NUL.
    char message[LSSDP_BUFFER_LEN] = {0};
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // __FILE__ here always names this source file, while line and func come from the macro's call
    // site.
    hook(__FILE__, kLogTag, level, line, func, message);
}

// Each macro captures the caller's __LINE__ and __func__ so the hook reports where the message was
// raised, not lssdp_log itself.
#define lssdp_debug(...) lssdp_log(LSSDP_LOG_DEBUG, __LINE__, __func__, __VA_ARGS__)
#define lssdp_info(...) lssdp_log(LSSDP_LOG_INFO, __LINE__, __func__, __VA_ARGS__)
#define lssdp_warn(...) lssdp_log(LSSDP_LOG_WARN, __LINE__, __func__, __VA_ARGS__)
#define lssdp_error(...) lssdp_log(LSSDP_LOG_ERROR, __LINE__, __func__, __VA_ARGS__)

// Closes a descriptor of the engine, logging a failure; 0 or -1.
int close_fd(int fd)
{
    if (close(fd) != 0) {
        lssdp_error("close fd %d failed, errno = %s (%d)\n", fd, strerror(errno), errno);
        return -1;
    }
    return 0;
}

// ---- Parser --------------------------------------------------------------

// Network text is trimmed of ASCII blanks and control bytes only: bytes
// above 127 belong to UTF-8 names and are kept.
bool is_trimmed(unsigned char c)
{
    return c <= 0x20 || c == 0x7f;
}

// First colon in [start, end], or -1.
int get_colon_index(const char* string, size_t start, size_t end)
{
    // Both bounds are inclusive, so the caller passes the index of the line's last byte, not one
    // past it.
    for (size_t i = start; i <= end; i++) {
        if (string[i] == ':')
            return static_cast<int>(i);
    }
    return -1;
}

// Narrows the non-empty range [*start, *end] to drop trimmed bytes at both
// ends; false when nothing is left.
bool trim_spaces(const char* string, size_t* start, size_t* end)
{
    size_t i = *start;
    size_t j = *end;
    while (i <= j && is_trimmed(static_cast<unsigned char>(string[i])))
        i++;
    if (i > j)
        return false;
    // string[i] is kept, so this stops at i at the latest.
    while (is_trimmed(static_cast<unsigned char>(string[j])))
        j--;
    *start = i;
    *end = j;
    return true;
}

// Copies a value into its field, cut to the field's size less one. A
// header given twice replaces the earlier value whole (no mix of the two).
// A cut never splits a UTF-8 sequence: a half character would make the
// whole record unserialisable.
void copy_value(char* field, size_t field_size, const char* value, size_t value_len)
{
    size_t n = value_len < field_size - 1 ? value_len : field_size - 1;
    if (n < value_len) {
        // The loop steps back only while the first dropped byte is a UTF-8 continuation byte, so
        // the cut lands on a lead byte. For example, with a field of size 4 and the value "ab"
        // followed by the three bytes E2 82 AC, n starts at 3; value[3] is 0x82, so n becomes 2;
        // value[2] is 0xE2, so the loop stops and the field holds "ab".
        for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(value[n]) & 0xC0) == 0x80; ++k)
            n--;
    }
    // Clearing the whole field first makes a shorter second value leave no tail of the first and
    // keeps the copy NUL-terminated.
    memset(field, 0, field_size);
    memcpy(field, value, n);
}

bool name_is(const char* name, size_t len, const char* expected)
{
    // The match is exact and case-sensitive; checking the length first keeps memcmp within the
    // name's bytes.
    return strlen(expected) == len && memcmp(name, expected, len) == 0;
}

// "<prefix>.<vendor domain>"
bool vendor_name_is(const char* name, size_t len, const char* prefix)
{
    const size_t prefix_len = strlen(prefix);
    const size_t domain_len = sizeof(kSsdpVendorDomain) - 1;
    // The name must be exactly the prefix, one dot, then kSsdpVendorDomain: with prefix "DevName"
    // the length has to be 7 + 1 + the domain length, so a longer or shorter name fails before any
    // byte compare.
    return len == prefix_len + 1 + domain_len && memcmp(name, prefix, prefix_len) == 0 && name[prefix_len] == '.' &&
           memcmp(name + prefix_len + 1, kSsdpVendorDomain, domain_len) == 0;
}

// One header line [start, end] (both inclusive, without CR LF) of the
// datagram into the packet.
int parse_field_line(const char* data, size_t data_len, size_t start, size_t end, lssdp_packet* packet)
{
    // A leading colon would leave an empty header name.
    if (data[start] == ':') {
        lssdp_warn("the first character of line should not be colon\n");
        lssdp_warn("%.*s\n", static_cast<int>(data_len), data);
        return -1;
    }
    // The search starts after start because the first byte is already known not to be a colon.
    int colon = get_colon_index(data, start + 1, end);
    if (colon < 0) {
        lssdp_warn("there is no colon in line\n");
        lssdp_warn("%.*s\n", static_cast<int>(data_len), data);
        return -1;
    }
    // A colon that ends the line leaves no value, so the line is ignored.
    if (static_cast<size_t>(colon) == end)
        return -1;

    // Both ranges hold at least one byte: the colon is neither first nor last.
    size_t name_start = start;
    size_t name_end = static_cast<size_t>(colon) - 1;
    // A name made only of blanks is dropped here; trim_spaces needs start <= end, which holds
    // because the colon is past start.
    if (!trim_spaces(data, &name_start, &name_end))
        return -1;
    size_t value_start = static_cast<size_t>(colon) + 1;
    size_t value_end = end;
    if (!trim_spaces(data, &value_start, &value_end))
        return -1;

    const char* name = data + name_start;
    const size_t name_len = name_end - name_start + 1;
    const char* value = data + value_start;
    const size_t value_len = value_end - value_start + 1;

    // Unknown header names leave target null, so they are skipped without error; ST and NT share
    // packet->st, so whichever comes later in the datagram wins.
    struct Target {
        char* field;
        size_t size;
    } target{nullptr, 0};
    if (name_is(name, name_len, "ST") || name_is(name, name_len, "NT"))
        target = {packet->st, sizeof(packet->st)};
    else if (name_is(name, name_len, "USN"))
        target = {packet->usn, sizeof(packet->usn)};
    else if (name_is(name, name_len, "Location"))
        target = {packet->location, sizeof(packet->location)};
    else if (vendor_name_is(name, name_len, "DevModel"))
        target = {packet->DevModel, sizeof(packet->DevModel)};
    else if (vendor_name_is(name, name_len, "DevName"))
        target = {packet->DevName, sizeof(packet->DevName)};
    else if (vendor_name_is(name, name_len, "DevSignal"))
        target = {packet->DevSignal, sizeof(packet->DevSignal)};
    else if (vendor_name_is(name, name_len, "DevConnect"))
        target = {packet->DevConnect, sizeof(packet->DevConnect)};
    else if (vendor_name_is(name, name_len, "DevBind"))
        target = {packet->DevBind, sizeof(packet->DevBind)};
    else if (vendor_name_is(name, name_len, "Devseclink"))
        target = {packet->Devseclink, sizeof(packet->Devseclink)};
    // Parsing one header replaces that field only; fields never named stay zeroed from the
    // parser's memset.
    if (target.field != nullptr)
        copy_value(target.field, target.size, value, value_len);
    return 0;
}

bool starts_with_line(const char* data, size_t data_len, const char* line)
{
    const size_t len = strlen(line);
    // The comparison is strict, so a datagram holding only the start line, with nothing after it,
    // is not recognised.
    return data_len > len && memcmp(data, line, len) == 0;
}

void set_method(lssdp_packet* packet, const char* method)
{
    // The method constants are short, but snprintf still bounds the write to the field.
    snprintf(packet->method, sizeof(packet->method), "%s", method);
}

// ---- Neighbours ------------------------------------------------------------

void neighbor_list_free(lssdp_nbr* list)
{
    // Each node is saved before free so the walk never reads freed memory.
    while (list != nullptr) {
        lssdp_nbr* next = list->next;
        free(list);
        list = next;
    }
}

// The changed callback fires only when there was a list to drop, so clearing an empty list is
// silent.
void lssdp_neighbor_remove_all(lssdp_ctx* lssdp)
{
    if (lssdp->neighbor_list == nullptr)
        return;
    neighbor_list_free(lssdp->neighbor_list);
    lssdp->neighbor_list = nullptr;
    lssdp_info("neighbor list has been force clean up.\n");
    if (lssdp->neighbor_list_changed_callback != nullptr)
        lssdp->neighbor_list_changed_callback(lssdp);
}

// snprintf cuts text to size - 1 bytes and always NUL-terminates, unlike a plain copy.
void copy_text(char* field, size_t size, const char* text)
{
    snprintf(field, size, "%s", text);
}

// Neighbours are keyed by location. A matching USN only refreshes the timestamp without a
// callback; a new USN at a known location replaces the USN alone, while the Dev fields keep their
// first values. Otherwise a new node is appended.
int neighbor_list_add(lssdp_ctx* lssdp, const lssdp_packet& packet)
{
    lssdp_nbr* last = nullptr;
    for (lssdp_nbr* nbr = lssdp->neighbor_list; nbr != nullptr; nbr = nbr->next) {
        if (strcmp(nbr->location, packet.location) == 0) {
            if (strcmp(nbr->usn, packet.usn) == 0) {
                nbr->update_time = packet.update_time;
                return 0;
            }
            // This path and the append path are the only ones that notify, so listeners hear of
            // real changes, not of every repeated announcement.
            lssdp_debug("neighbor usn is changed. (%s -> %s)\n", nbr->usn, packet.usn);
            copy_text(nbr->usn, sizeof(nbr->usn), packet.usn);
            nbr->update_time = packet.update_time;
            if (lssdp->neighbor_list_changed_callback != nullptr)
                lssdp->neighbor_list_changed_callback(lssdp);
            return 0;
        }
        last = nbr;
    }

    // calloc zeroes the node, so all text fields start empty and next starts null even before the
    // copies below.
    auto* nbr = static_cast<lssdp_nbr*>(calloc(1, sizeof(lssdp_nbr)));
    if (nbr == nullptr) {
        lssdp_error("malloc failed, errno = %s (%d)\n", strerror(errno), errno);
        return -1;
    }
    copy_text(nbr->usn, sizeof(nbr->usn), packet.usn);
    copy_text(nbr->location, sizeof(nbr->location), packet.location);
    copy_text(nbr->DevModel, sizeof(nbr->DevModel), packet.DevModel);
    copy_text(nbr->DevName, sizeof(nbr->DevName), packet.DevName);
    copy_text(nbr->DevSignal, sizeof(nbr->DevSignal), packet.DevSignal);
    copy_text(nbr->DevConnect, sizeof(nbr->DevConnect), packet.DevConnect);
    copy_text(nbr->DevBind, sizeof(nbr->DevBind), packet.DevBind);
    copy_text(nbr->Devseclink, sizeof(nbr->Devseclink), packet.Devseclink);
    nbr->update_time = packet.update_time;
    nbr->next = nullptr;
    // The node goes at the tail, so the list keeps the order in which neighbours were first heard.
    if (last == nullptr)
        lssdp->neighbor_list = nbr;
    else
        last->next = nbr;
    if (lssdp->neighbor_list_changed_callback != nullptr)
        lssdp->neighbor_list_changed_callback(lssdp);
    return 0;
}

// ---- Sending ---------------------------------------------------------------

int send_multicast_data(const char* data, const lssdp_interface& interface, uint16_t ssdp_port)
{
    // The data must be NUL-terminated text; its length excludes the terminator, so no NUL is sent.
    const size_t data_len = strlen(data);
    if (data_len == 0) {
        lssdp_error("data length should not be empty\n");
        return -1;
    }
    if (interface.name[0] == '\0') {
        lssdp_error("interface.name should not be empty\n");
        return -1;
    }

    // A new socket per send lets the source address be bound to this interface without touching
    // the receiving socket.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lssdp_error("create socket failed, errno = %s (%d)\n", strerror(errno), errno);
        return -1;
    }

    int result = -1;
    do {
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = interface.addr;
        // The port is left 0, so the kernel picks an ephemeral source port; only the source
        // address is fixed to the interface.
        if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
            lssdp_error("bind failed, errno = %s (%d)\n", strerror(errno), errno);
            break;
        }
        // With loop-back off, this host's own sockets do not get a copy of the datagram from the
        // kernel.
        unsigned char loop = 0;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) != 0) {
            lssdp_error("setsockopt IP_MULTICAST_LOOP failed, errno = %s (%d)\n", strerror(errno), errno);
            break;
        }
        struct sockaddr_in dest = {};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(ssdp_port);
        if (inet_aton(Global.addr_multicast, &dest.sin_addr) == 0) {
            lssdp_error("inet_aton failed, errno = %s (%d)\n", strerror(errno), errno);
            break;
        }
        if (sendto(fd, data, data_len, 0, reinterpret_cast<struct sockaddr*>(&dest), sizeof(dest)) < 0) {
            lssdp_error("sendto %s (%s) failed, errno = %s (%d)\n", interface.name, interface.ip, strerror(errno),
                        errno);
            break;
        }
        result = 0;
    } while (false);

    // The do/while(false) lets every failure break out to this single close, so the descriptor is
    // released on all paths.
    close_fd(fd);
    return result;
}

// Common checks of the two senders; false when there is nothing to send.
bool may_send(lssdp_ctx* lssdp, const char* method)
{
    if (lssdp == nullptr) {
        lssdp_error("lssdp should not be NULL\n");
        return false;
    }
    if (lssdp->port == 0) {
        lssdp_error("SSDP port (%d) has not been setup.\n", lssdp->port);
        return false;
    }
    if (lssdp->interface_num == 0) {
        lssdp_warn("Network Interface is empty, no destination to send %s\n", method);
        return false;
    }
    return true;
}

bool is_loopback(const lssdp_interface& interface)
{
    struct in_addr loopback = {};
    inet_aton(Global.localhost, &loopback);
    return interface.addr == loopback.s_addr;
}

} // namespace

// ---- Public functions ------------------------------------------------------

lssdp_ctx lssdp_ctx_init()
{
    // sock must start at -1 because lssdp_socket_close and lssdp_socket_read treat only negative
    // values as having no socket.
    lssdp_ctx ctx{};
    ctx.sock = -1;
    return ctx;
}

void lssdp_set_log_callback(lssdp_log_hook hook)
{
    Global.log_callback.store(hook, std::memory_order_release);
}

int64_t get_current_time()
{
    struct timeval time = {};
    if (gettimeofday(&time, nullptr) != 0) {
        lssdp_error("gettimeofday failed, errno = %s (%d)\n", strerror(errno), errno);
        return -1;
    }
    // Seconds and microseconds are joined into milliseconds: tv_sec 2 and tv_usec 1500 give 2000 +
    // 1 = 2001.
    return static_cast<int64_t>(time.tv_sec) * 1000 + static_cast<int64_t>(time.tv_usec) / 1000;
}

int lssdp_packet_parser(const char* data, size_t data_len, lssdp_packet* packet)
{
    if (data == nullptr) {
        lssdp_error("data should not be NULL\n");
        return -2;
    }
    if (packet == nullptr) {
        lssdp_error("packet should not be NULL\n");
        return -2;
    }
    // The packet is cleared before any check of the start line, so even a -1 or -3 result leaves
    // no stale data in it.
    memset(packet, 0, sizeof(*packet));

    // An M-SEARCH is a query, not an announcement, so its headers are not parsed.
    if (starts_with_line(data, data_len, Global.msearch_header)) {
        set_method(packet, Global.msearch_method);
        return -3;
    }
    size_t start;
    if (starts_with_line(data, data_len, Global.notify_header)) {
        set_method(packet, Global.notify_method);
        start = strlen(Global.notify_header);
    } else if (starts_with_line(data, data_len, Global.response_header)) {
        set_method(packet, Global.response_method);
        start = strlen(Global.response_header);
    } else {
        return -1;
    }

    // A line ends only at CR LF; a bare LF stays inside the line.
    size_t line_start = start;
    // Every CR LF-terminated line after the start line is parsed, including any after the blank
    // line. A final line without CR LF is never parsed. For "NOTIFY * HTTP/1.1\r\nNT:x\r\n\r\n",
    // start is 19; the CR at 23 yields the line [19, 22]; the CR at 25 equals line_start and is
    // skipped as empty.
    for (size_t i = start; i + 1 < data_len; i++) {
        if (data[i] != '\r' || data[i + 1] != '\n')
            continue;
        // The check skips empty lines, so parse_field_line always gets start <= end.
        if (i > line_start)
            parse_field_line(data, data_len, line_start, i - 1, packet);
        line_start = i + 2;
        // Together with the loop's own increment, this steps over the LF so scanning resumes at
        // the next line's first byte.
        i++;
    }

    // If the clock fails this stores -1, which makes the neighbour look very old to the time-out
    // check.
    packet->update_time = get_current_time();
    return 0;
}

int lssdp_network_interface_update(lssdp_ctx* lssdp)
{
    if (lssdp == nullptr) {
        lssdp_error("lssdp should not be NULL\n");
        return -1;
    }

    // The old table is kept only to detect a change after the rebuild.
    lssdp_interface original[LSSDP_INTERFACE_LIST_SIZE];
    memcpy(original, lssdp->interface, sizeof(original));
    lssdp->interface_num = 0;
    // Zeroing the whole array, not just the count, makes unused slots compare equal from one
    // update to the next.
    memset(lssdp->interface, 0, sizeof(lssdp->interface));

    int result = 0;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        lssdp_error("create socket failed, errno = %s (%d)\n", strerror(errno), errno);
        result = -1;
    } else {
        char buffer[LSSDP_BUFFER_LEN] = {0};
        struct ifconf config = {};
        config.ifc_len = sizeof(buffer);
        config.ifc_buf = buffer;
        if (ioctl(fd, SIOCGIFCONF, &config) < 0) {
            lssdp_error("ioctl SIOCGIFCONF failed, errno = %s (%d)\n", strerror(errno), errno);
            result = -1;
        } else {
            // ifc_len comes back as the bytes the kernel filled, so dividing by the record size
            // gives the number of complete entries returned.
            const size_t count = static_cast<size_t>(config.ifc_len) / sizeof(struct ifreq);
            for (size_t i = 0; i < count; i++) {
                struct ifreq record;
                memcpy(&record, buffer + i * sizeof(struct ifreq), sizeof(record));
                if (record.ifr_addr.sa_family != AF_INET)
                    continue;

                struct sockaddr_in addr;
                memcpy(&addr, &record.ifr_addr, sizeof(addr));
                char ip[LSSDP_IP_LEN] = {0};
                if (inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof(ip)) == nullptr) {
                    lssdp_error("inet_ntop failed, errno = %s (%d)\n", strerror(errno), errno);
                    continue;
                }

                struct ifreq mask_request = {};
                // The netmask is queried by name, since SIOCGIFCONF returns only addresses.
                memcpy(mask_request.ifr_name, record.ifr_name, sizeof(mask_request.ifr_name));
                if (ioctl(fd, SIOCGIFNETMASK, &mask_request) < 0) {
                    lssdp_error("ioctl SIOCGIFNETMASK failed, errno = %s (%d)\n", strerror(errno), errno);
                    continue;
                }
                struct sockaddr_in mask;
                memcpy(&mask, &mask_request.ifr_netmask, sizeof(mask));

                char name[LSSDP_INTERFACE_NAME_LEN] = {0};
                // One byte less than the field is copied, so the name is always NUL-terminated
                // even if the kernel's name fills its buffer.
                memcpy(name, record.ifr_name, LSSDP_INTERFACE_NAME_LEN - 1);

                // Extra interfaces are skipped rather than stopping the loop, so each one past the
                // limit is logged.
                if (lssdp->interface_num >= LSSDP_INTERFACE_LIST_SIZE) {
                    lssdp_warn("interface number is over than MAX SIZE (%d)     %s %s\n",
                               static_cast<int>(LSSDP_INTERFACE_LIST_SIZE), name, ip);
                    continue;
                }
                lssdp_interface& entry = lssdp->interface[lssdp->interface_num];
                memcpy(entry.name, name, sizeof(entry.name));
                memcpy(entry.ip, ip, sizeof(entry.ip));
                entry.addr = addr.sin_addr.s_addr;
                entry.netmask = mask.sin_addr.s_addr;
                lssdp->interface_num++;
            }
        }
        close_fd(fd);
    }

    // Any difference counts, including a new order or the empty table left by a failed query.
    // Neighbours are dropped because they were learned over the old interfaces.
    if (memcmp(original, lssdp->interface, sizeof(original)) != 0) {
        lssdp_neighbor_remove_all(lssdp);
        if (lssdp->interface_changed_callback != nullptr)
            lssdp->interface_changed_callback(lssdp);
    }
    return result;
}

int lssdp_socket_create(lssdp_ctx* lssdp)
{
    if (lssdp == nullptr) {
        lssdp_error("lssdp should not be NULL\n");
        return -1;
    }
    if (lssdp->port == 0) {
        lssdp_error("SSDP port (%d) has not been setup.\n", lssdp->port);
        return -2;
    }

    // Any previous socket is closed first, which also clears the neighbour list.
    lssdp_socket_close(lssdp);

    // Close-on-exec from the start, not set afterwards: a child the host
    // spawns in between would inherit it.
    lssdp->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (lssdp->sock < 0) {
        lssdp_error("create socket failed, errno = %s (%d)\n", strerror(errno), errno);
        lssdp->sock = -1;
        return -3;
    }

    int result = 0;
    do {
        int on = 1;
        // Non-blocking, so lssdp_socket_read returns an error instead of waiting when no datagram
        // is queued.
        if (ioctl(lssdp->sock, FIONBIO, &on) != 0) {
            lssdp_error("ioctl FIONBIO failed, errno = %s (%d)\n", strerror(errno), errno);
            result = -4;
            break;
        }
        // SO_REUSEADDR lets another socket on this host bind the same SSDP port.
        if (setsockopt(lssdp->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            lssdp_error("setsockopt SO_REUSEADDR failed, errno = %s (%d)\n", strerror(errno), errno);
            result = -5;
            break;
        }
        struct sockaddr_in addr = {};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(lssdp->port);
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(lssdp->sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
            lssdp_error("bind failed, errno = %s (%d)\n", strerror(errno), errno);
            result = -6;
            break;
        }

        struct ip_mreq membership = {};
        // Joining on INADDR_ANY lets the kernel choose the interface for the membership, instead
        // of joining once per entry of the interface table.
        membership.imr_multiaddr.s_addr = inet_addr(Global.addr_multicast);
        membership.imr_interface.s_addr = htonl(INADDR_ANY);
        if (setsockopt(lssdp->sock, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) != 0) {
            lssdp_error("setsockopt IP_ADD_MEMBERSHIP failed: %s (%d)\n", strerror(errno), errno);
            result = -7;
            break;
        }
    } while (false);

    // On any failure the half-set-up socket is closed and sock goes back to -1, so callers never
    // see a partly configured descriptor.
    if (result != 0) {
        lssdp_socket_close(lssdp);
        return result;
    }
    lssdp_info("create SSDP socket %d\n", lssdp->sock);
    return 0;
}

int lssdp_socket_close(lssdp_ctx* lssdp)
{
    if (lssdp == nullptr) {
        lssdp_error("lssdp should not be NULL\n");
        return -9;
    }
    // Descriptor 0 is a valid socket in a host whose standard input is
    // closed, so only a negative value means "none".
    if (lssdp->sock < 0) {
        lssdp_warn("SSDP socket is %d, ignore socket_close request.\n", lssdp->sock);
    } else {
        // When close fails, sock keeps its value and the neighbours are kept, so the call can be
        // repeated.
        if (close(lssdp->sock) != 0) {
            lssdp_error("close socket %d failed, errno = %s (%d)\n", lssdp->sock, strerror(errno), errno);
            return -10;
        }
        lssdp_info("close SSDP socket %d\n", lssdp->sock);
    }
    // The neighbour list is cleared even when there was no socket, since neighbours without a
    // socket could not be refreshed.
    lssdp->sock = -1;
    lssdp_neighbor_remove_all(lssdp);
    return 0;
}

int lssdp_socket_read(lssdp_ctx* lssdp)
{
    if (lssdp == nullptr) {
        lssdp_error("lssdp should not be NULL\n");
        return -1;
    }
    if (lssdp->sock < 0) {
        lssdp_error("SSDP socket (%d) has not been setup.\n", lssdp->sock);
        return -1;
    }
    if (lssdp->port == 0) {
        lssdp_error("SSDP port (%d) has not been setup.\n", lssdp->port);
        return -1;
    }

    // One byte more than the largest datagram taken, so the text always
    // ends with a NUL.
    char buffer[LSSDP_BUFFER_LEN + 1] = {0};
    struct sockaddr_in sender = {};
    socklen_t sender_len = sizeof(sender);
    // Only LSSDP_BUFFER_LEN bytes are asked for; for UDP, the part of a longer datagram beyond
    // that is discarded.
    ssize_t received = recvfrom(lssdp->sock, buffer, LSSDP_BUFFER_LEN, 0, reinterpret_cast<struct sockaddr*>(&sender),
                                &sender_len);
    if (received < 0) {
        lssdp_error("recvfrom fd %d failed, errno = %s (%d)\n", lssdp->sock, strerror(errno), errno);
        return -1;
    }
    const size_t length = static_cast<size_t>(received);

    // A datagram whose source matches any local interface address is this host's own announcement
    // and is not added as a neighbour.
    bool from_self = false;
    for (size_t i = 0; i < lssdp->interface_num; i++) {
        if (lssdp->interface[i].addr == sender.sin_addr.s_addr) {
            from_self = true;
            break;
        }
    }

    if (!from_self) {
        lssdp_packet packet;
        if (lssdp_packet_parser(buffer, length, &packet) == 0) {
            // The match is exact and case-sensitive. An M-SEARCH never reaches this point because
            // the parser returns -3 for it.
            if (strcmp(packet.st, lssdp->search_target) != 0) {
                if (lssdp->debug)
                    lssdp_info("RECV <- %-8s   not match with %-14s %s\n", packet.method, lssdp->search_target,
                               packet.location);
            } else {
                neighbor_list_add(lssdp, packet);
            }
        }
    }

    // The raw datagram reaches the callback in every case, including our own datagrams, M-SEARCHes
    // and unparsable data.
    if (lssdp->packet_received_callback != nullptr)
        lssdp->packet_received_callback(lssdp, buffer, length);
    return 0;
}

int lssdp_send_msearch(lssdp_ctx* lssdp)
{
    if (!may_send(lssdp, Global.msearch_method))
        return -1;

    // The text does not depend on the interface, so it is built once for all of them.
    char msearch[LSSDP_BUFFER_LEN] = {0};
    snprintf(msearch, sizeof(msearch),
             "%s"
             "HOST:%s:%d\r\n"
             "MAN:\"ssdp:discover\"\r\n"
             "MX:1\r\n"
             "ST:%s\r\n"
             "USER-AGENT:OS/version product/version\r\n"
             "\r\n",
             Global.msearch_header, Global.addr_multicast, lssdp->port, lssdp->search_target);

    for (size_t i = 0; i < lssdp->interface_num; i++) {
        const lssdp_interface& interface = lssdp->interface[i];
        // The loop-back interface is skipped; a failed send on one interface does not stop the
        // others, and the function still returns 0.
        if (is_loopback(interface))
            continue;
        if (send_multicast_data(msearch, interface, lssdp->port) == 0 && lssdp->debug)
            lssdp_info("SEND => %-8s   %s => MULTICAST\n", Global.msearch_method, interface.ip);
    }
    return 0;
}

int lssdp_send_notify(lssdp_ctx* lssdp)
{
    if (!may_send(lssdp, Global.notify_method))
        return -1;

    for (size_t i = 0; i < lssdp->interface_num; i++) {
        const lssdp_interface& interface = lssdp->interface[i];
        if (is_loopback(interface))
            continue;
        char notify[LSSDP_BUFFER_LEN] = {0};
        snprintf(notify, sizeof(notify),
                 "%s"
                 "HOST:%s:%d\r\n"
                 "CACHE-CONTROL:max-age=120\r\n"
                 "LOCATION:%s%s%s\r\n"
                 "SERVER:OS/version product/version\r\n"
                 "NT:%s\r\n"
                 "NTS:ssdp:alive\r\n"
                 "USN:%s\r\n"
                 "\r\n",
                 Global.notify_header, Global.addr_multicast, lssdp->port, lssdp->location_prefix,
                 lssdp->location_domain[0] != '\0' ? lssdp->location_domain : interface.ip, lssdp->location_suffix,
                 lssdp->search_target, lssdp->unique_service_name);
        if (send_multicast_data(notify, interface, lssdp->port) == 0 && lssdp->debug)
            lssdp_info("SEND => %-8s   %s => MULTICAST\n", Global.notify_method, interface.ip);
    }
    return 0;
}

int lssdp_neighbor_check_timeout(lssdp_ctx* lssdp)
{
    if (lssdp == nullptr) {
        lssdp_error("lssdp should not be NULL\n");
        return -1;
    }
    // A non-positive time-out disables pruning and is not an error.
    if (lssdp->neighbor_timeout <= 0) {
        lssdp_warn("lssdp->neighbor_timeout (%ld) is invalid, ignore check_timeout request.\n",
                   static_cast<long>(lssdp->neighbor_timeout));
        return 0;
    }
    // A failed clock read returns -1, which would make every neighbour look new, so the check
    // stops here instead.
    const int64_t now = get_current_time();
    if (now < 0) {
        lssdp_error("got invalid timestamp %lld\n", static_cast<long long>(now));
        return -1;
    }
    // The checks are repeated in the callee because lssdp_neighbor_check_timeout_at is public and
    // may be called directly with a chosen time.
    return lssdp_neighbor_check_timeout_at(lssdp, now);
}

int lssdp_neighbor_check_timeout_at(lssdp_ctx* lssdp, int64_t now)
{
    if (lssdp == nullptr) {
        lssdp_error("lssdp should not be NULL\n");
        return -1;
    }
    if (lssdp->neighbor_timeout <= 0) {
        lssdp_warn("lssdp->neighbor_timeout (%ld) is invalid, ignore check_timeout request.\n",
                   static_cast<long>(lssdp->neighbor_timeout));
        return 0;
    }
    bool removed = false;
    lssdp_nbr* prev = nullptr;
    lssdp_nbr* nbr = lssdp->neighbor_list;
    while (nbr != nullptr) {
        // An age equal to the time-out already expires the neighbour: with a time-out of 5000,
        // update_time 1000 and now 6000, the age is 5000, which is not below 5000, so the node is
        // removed.
        const int64_t age = now - nbr->update_time;
        if (age < lssdp->neighbor_timeout) {
            prev = nbr;
            nbr = nbr->next;
            continue;
        }
        lssdp_warn("remove timeout SSDP neighbor:(%s) (%ldms)\n", nbr->location, static_cast<long>(age));
        lssdp_nbr* next = nbr->next;
        // prev stays on the last kept node, so unlinking works both at the head and in the middle.
        if (prev == nullptr)
            lssdp->neighbor_list = next;
        else
            prev->next = next;
        free(nbr);
        nbr = next;
        removed = true;
    }
    // The callback fires once per sweep, however many neighbours were removed.
    if (removed && lssdp->neighbor_list_changed_callback != nullptr)
        lssdp->neighbor_list_changed_callback(lssdp);
    return 0;
}
