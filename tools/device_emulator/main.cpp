// device_emulator: one printer on loopback for our P2P layer, until
// interrupted. It appends its line to the device map and prints it.
//
//   device_emulator --id ID --key KEY --password PASSWORD --map FILE
//                   [--offline N] [--no-stop-ack] [--no-ack] [--silent]
//
// Then run a host with ZELVO_P2P_DEVICE_MAP=FILE and open
// "zelvo:///ID?authkey=KEY&passwd=PASSWORD".

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "DeviceEmulator.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int)
{
    g_stop = 1;
}

int usage()
{
    std::fprintf(stderr, "usage: device_emulator --id ID --key KEY --password PASSWORD --map FILE "
                         "[--offline N] [--no-stop-ack] [--no-ack] [--silent]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    zvf_tools::DeviceEmulator::Options options;
    std::string map;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--id" && has_value)
            options.device_id = argv[++i];
        else if (arg == "--key" && has_value)
            options.authkey = argv[++i];
        else if (arg == "--password" && has_value)
            options.password = argv[++i];
        else if (arg == "--map" && has_value)
            map = argv[++i];
        else if (arg == "--offline" && has_value)
            options.offline_attempts = std::atoi(argv[++i]);
        else if (arg == "--no-stop-ack")
            options.acknowledge_stop = false;
        else if (arg == "--no-ack")
            options.acknowledge_io_controls = false;
        else if (arg == "--silent")
            options.silent = true;
        else
            return usage();
    }
    if (map.empty() || options.authkey.empty() || options.password.empty())
        return usage();

    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    zvf_tools::DeviceEmulator device(options);
    {
        std::ofstream out(map, std::ios::app);
        out << device.map_line() << '\n';
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", map.c_str());
            return 1;
        }
    }
    std::printf("%s\n", device.map_line().c_str());
    std::fflush(stdout);
    while (!g_stop)
        pause();
    return 0;
}
