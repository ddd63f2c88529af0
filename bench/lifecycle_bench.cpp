// Times the whole life of the plug-in in a host: dlopen, create, set-up,
// start, destroy, dlclose. Beside it, the bare load and init of the
// libraries that one such life brings into the process (the MQTT, HTTP,
// TLS, logging and archive libraries, the stream source, ...): each opened
// with dlopen, libcurl's and OpenSSL's global initialisation run, and all
// closed again. Prints the median cycle of both, their ratio (lower is
// better) and the resident memory right after create.
//
//   bench_lifecycle [path/to/libzelvo_networking.so] [cycles]

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Resident.h"
#include "plugin_loader.h"

namespace fs = std::filesystem;

namespace {

// The shared objects loaded in the process, in load order.
std::vector<std::string> loaded_objects()
{
    std::vector<std::string> names;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            if (info->dlpi_name && info->dlpi_name[0] == '/')
                static_cast<std::vector<std::string>*>(data)->push_back(info->dlpi_name);
            return 0;
        },
        &names);
    return names;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// One life of the plug-in; `during` runs while the agent is started.
template <typename During>
double plugin_cycle(const std::string& path, const fs::path& dir, long& rss_after_create, During&& during)
{
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto t0 = std::chrono::steady_clock::now();
    {
        zvf_tools::Plugin plugin(path);
        void* agent = ZVF_EXPORT(plugin, zelvo_network_create_agent)();
        rss_after_create = zvf_bench::resident_kib();
        ZVF_EXPORT(plugin, zelvo_network_set_config_dir)(agent, dir.string());
        ZVF_EXPORT(plugin, zelvo_network_init_log)(agent);
        ZVF_EXPORT(plugin, zelvo_network_set_cert_file)(agent, dir.string(), "cloud.cer");
        ZVF_EXPORT(plugin, zelvo_network_set_country_code)(agent, "US");
        ZVF_EXPORT(plugin, zelvo_network_set_on_user_login_fn)(agent, [](int, bool) {});
        ZVF_EXPORT(plugin, zelvo_network_set_queue_on_main_fn)(agent, [](std::function<void()> f) { f(); });
        ZVF_EXPORT(plugin, zelvo_network_start)(agent);
        during();
        ZVF_EXPORT(plugin, zelvo_network_destroy_agent)(agent);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The libraries loaded and initialised, then closed, with nothing of ours.
// They are bound as the plug-in's life binds them: what comes with the
// plug-in at once (the host opens it with RTLD_NOW), the stream source and
// what comes with it lazily, as the plug-in opens it.
double bare_cycle(const std::vector<std::string>& libraries)
{
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<void*> handles;
    int binding = RTLD_NOW;
    for (const std::string& library : libraries) {
        if (fs::path(library).filename() == "libZelvoSource.so")
            binding = RTLD_LAZY;
        if (void* handle = dlopen(library.c_str(), binding | RTLD_LOCAL))
            handles.push_back(handle);
    }
    using CurlInit = int (*)(long);
    using CurlCleanup = void (*)();
    using SslInit = int (*)(uint64_t, const void*);
    CurlCleanup curl_cleanup = nullptr;
    for (void* handle : handles) {
        if (auto init = reinterpret_cast<CurlInit>(dlsym(handle, "curl_global_init"))) {
            init(3); // CURL_GLOBAL_ALL
            curl_cleanup = reinterpret_cast<CurlCleanup>(dlsym(handle, "curl_global_cleanup"));
        }
        if (auto init = reinterpret_cast<SslInit>(dlsym(handle, "OPENSSL_init_ssl")))
            init(0x00200000L | 0x00000002L, nullptr); // the SSL and crypto error strings
    }
    if (curl_cleanup)
        curl_cleanup();
    for (auto it = handles.rbegin(); it != handles.rend(); ++it)
        dlclose(*it);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

// A first life in a fresh process, as a host that starts has it: the time
// of one cycle, of the plug-in or of the bare libraries, in a child. Started
// by hand: the test fixtures' helpers would bring the very libraries
// measured here into this process.
double first_cycle_in_child(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return -1;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[64];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const size_t at = text.find("cycle ms: ");
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos ? std::atof(text.c_str() + at + 10)
                                                                                    : -1;
}

int main(int argc, char** argv)
{
    // In a child: one cycle, its time printed.
    if (argc >= 3 && std::string(argv[1]) == "--first-plugin") {
        long rss = 0;
        const fs::path dir = fs::temp_directory_path() / ("zvf_bench_lifecycle." + std::to_string(getpid()));
        const double ms = plugin_cycle(argv[2], dir, rss, [] {});
        fs::remove_all(dir);
        std::printf("cycle ms: %.3f\n", ms);
        return 0;
    }
    if (argc >= 2 && std::string(argv[1]) == "--first-bare") {
        std::printf("cycle ms: %.3f\n", bare_cycle(std::vector<std::string>(argv + 2, argv + argc)));
        return 0;
    }

    const std::string path =
        argc > 1 ? argv[1] : (fs::canonical("/proc/self/exe").parent_path() / "libzelvo_networking.so").string();
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 200;
    const fs::path dir = fs::temp_directory_path() / ("zvf_bench_lifecycle." + std::to_string(getpid()));

    // What one life brings in, beside the plug-in itself.
    const std::vector<std::string> before = loaded_objects();
    std::vector<std::string> libraries;
    long rss_after_create = 0;
    plugin_cycle(path, dir, rss_after_create, [&] {
        const std::set<std::string> old(before.begin(), before.end());
        for (const std::string& name : loaded_objects()) {
            if (!old.count(name) && fs::path(name).filename() != fs::path(path).filename())
                libraries.push_back(name);
        }
    });

    // Turns, so that both meet the same load of the machine.
    std::vector<double> plugin_ms;
    std::vector<double> bare_ms;
    for (int i = 0; i < cycles; ++i) {
        plugin_ms.push_back(plugin_cycle(path, dir, rss_after_create, [] {}));
        bare_ms.push_back(bare_cycle(libraries));
    }
    fs::remove_all(dir);
    // Once the first life is over, the process keeps the libraries (the
    // plug-in and the stream source cannot be unloaded), so later cycles
    // load nothing: the first life in a fresh process is compared too.
    std::vector<double> first_plugin_ms;
    std::vector<double> first_bare_ms;
    std::vector<std::string> bare_args{"bench_lifecycle", "--first-bare"};
    bare_args.insert(bare_args.end(), libraries.begin(), libraries.end());
    for (int i = 0; i < 7; ++i) {
        first_plugin_ms.push_back(first_cycle_in_child({"bench_lifecycle", "--first-plugin", path}));
        first_bare_ms.push_back(first_cycle_in_child(bare_args));
    }
    const double plugin = median(plugin_ms);
    const double bare = median(bare_ms);
    const double first_plugin = median(first_plugin_ms);
    const double first_bare = median(first_bare_ms);
    std::printf("cycles: %d\nmedian cycle: %.3f ms\nresident after create: %ld KiB\n"
                "median bare load and init of the %zu libraries it brings in: %.3f ms\n"
                "plug-in/bare %.2fx (lower is better)\n"
                "first cycle in a fresh process (median of 7): plug-in %.3f ms, bare libraries %.3f ms; plug-in/bare "
                "%.2fx (lower is better)\n",
                cycles, plugin, rss_after_create, libraries.size(), bare, bare > 0 ? plugin / bare : 0.0,
                first_plugin, first_bare, first_bare > 0 ? first_plugin / first_bare : 0.0);
    return 0;
}
