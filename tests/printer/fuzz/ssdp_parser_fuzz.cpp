// libFuzzer target: any datagram through the SSDP packet parser. Every
// field must stay NUL-terminated within its size, and the diagnostics the
// parser formats for malformed lines must be safe to format.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "printer/SsdpEngine.h"

namespace {

void check_field(const char* field, size_t size)
{
    if (strnlen(field, size) >= size)
        abort();
}

void swallow(const char*, const char*, int, int, const char*, const char* message)
{
    if (strlen(message) >= LSSDP_BUFFER_LEN)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool hooked = (lssdp_set_log_callback(swallow), true);
    (void)hooked;

    lssdp_packet packet;
    const int result = lssdp_packet_parser(reinterpret_cast<const char*>(data), size, &packet);
    if (result != 0 && result != -1 && result != -3)
        abort();
    check_field(packet.method, sizeof(packet.method));
    check_field(packet.st, sizeof(packet.st));
    check_field(packet.usn, sizeof(packet.usn));
    check_field(packet.location, sizeof(packet.location));
    check_field(packet.DevModel, sizeof(packet.DevModel));
    check_field(packet.DevName, sizeof(packet.DevName));
    check_field(packet.DevSignal, sizeof(packet.DevSignal));
    check_field(packet.DevConnect, sizeof(packet.DevConnect));
    check_field(packet.DevBind, sizeof(packet.DevBind));
    check_field(packet.Devseclink, sizeof(packet.Devseclink));
    return 0;
}
