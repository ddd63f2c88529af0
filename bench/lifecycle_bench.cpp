// Times the whole life of the plug-in in a host: dlopen, create, set-up,
// start, destroy, dlclose. Prints the median cycle time and the resident
// memory right after create.
//
//   bench_lifecycle [path/to/libzelvo_networking.so] [cycles]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_loader.h"

namespace fs = std::filesystem;

namespace {

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path =
        argc > 1 ? argv[1] : (fs::canonical("/proc/self/exe").parent_path() / "libzelvo_networking.so").string();
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 200;
    const fs::path dir = fs::temp_directory_path() / ("zvf_bench_lifecycle." + std::to_string(getpid()));

    std::vector<double> ms;
    long rss_after_create = 0;
    for (int i = 0; i < cycles; ++i) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const auto t0 = std::chrono::steady_clock::now();
        {
            zvf_tools::Plugin plugin(path);
            void* agent = ZVF_EXPORT(plugin, zelvo_network_create_agent)();
            rss_after_create = resident_kib();
            ZVF_EXPORT(plugin, zelvo_network_set_config_dir)(agent, dir.string());
            ZVF_EXPORT(plugin, zelvo_network_init_log)(agent);
            ZVF_EXPORT(plugin, zelvo_network_set_cert_file)(agent, dir.string(), "cloud.cer");
            ZVF_EXPORT(plugin, zelvo_network_set_country_code)(agent, "US");
            ZVF_EXPORT(plugin, zelvo_network_set_on_user_login_fn)(agent, [](int, bool) {});
            ZVF_EXPORT(plugin, zelvo_network_set_queue_on_main_fn)(agent, [](std::function<void()> f) { f(); });
            ZVF_EXPORT(plugin, zelvo_network_start)(agent);
            ZVF_EXPORT(plugin, zelvo_network_destroy_agent)(agent);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    fs::remove_all(dir);
    std::sort(ms.begin(), ms.end());
    std::printf("cycles: %d\nmedian cycle: %.3f ms\nresident after create: %ld KiB\n", cycles, ms[ms.size() / 2],
                rss_after_create);
    return 0;
}
