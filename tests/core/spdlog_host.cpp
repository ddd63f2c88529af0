// A host that logs through the system's spdlog, the same shared library as
// the plug-in's, and so shares its registry of loggers:
//
//   spdlog_host PLUGIN CONFIG_DIR ours-first|host-first
//
// loads the plug-in with dlopen, makes an agent and starts its log, and
// makes its own loggers under the library's usual names ("console" and
// "file_logger"), in the order given. Then it adds a sink of its own to
// every registered logger, and later empties the registry, as a host may.
// It exits 0 when all held, else 1 with what did not on its standard error.

#include <dlfcn.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "zelvo_networking.h"

namespace {

// The names under which the README says the plug-in's loggers are registered.
constexpr const char* kPluginFileLogger = "zelvo_networking.file";
constexpr const char* kPluginConsoleLogger = "zelvo_networking.console";

std::string g_problems;

void problem(const std::string& what)
{
    g_problems += what + "\n";
}

template <typename F>
F* look_up(void* plugin, const char* name)
{
    auto* f = reinterpret_cast<F*>(dlsym(plugin, name));
    if (f == nullptr) {
        std::fprintf(stderr, "spdlog_host: no %s\n", name);
        std::exit(2);
    }
    return f;
}
#define ZVF_LOOK_UP(plugin, name) look_up<decltype(::name)>(plugin, #name)

struct HostLoggers {
    std::shared_ptr<spdlog::logger> console;
    std::shared_ptr<spdlog::logger> file;
};

HostLoggers make_host_loggers(const std::filesystem::path& dir)
{
    HostLoggers made;
    try {
        made.console = spdlog::stdout_color_mt("console");
    } catch (const std::exception& e) {
        problem(std::string("the host's console logger: ") + e.what());
    }
    try {
        made.file = spdlog::basic_logger_mt("file_logger", (dir / "host.log").string(), true);
    } catch (const std::exception& e) {
        problem(std::string("the host's file logger: ") + e.what());
    }
    return made;
}

std::string read_all(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: spdlog_host PLUGIN CONFIG_DIR ours-first|host-first\n");
        return 2;
    }
    const std::filesystem::path dir = argv[2];
    const bool host_first = std::string(argv[3]) == "host-first";
    void* plugin = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (plugin == nullptr) {
        std::fprintf(stderr, "spdlog_host: %s\n", dlerror());
        return 2;
    }
    auto* create = ZVF_LOOK_UP(plugin, zelvo_network_create_agent);
    auto* destroy = ZVF_LOOK_UP(plugin, zelvo_network_destroy_agent);
    auto* set_config_dir = ZVF_LOOK_UP(plugin, zelvo_network_set_config_dir);
    auto* init_log = ZVF_LOOK_UP(plugin, zelvo_network_init_log);
    // Logs a line with the name given.
    auto* set_cert_file = ZVF_LOOK_UP(plugin, zelvo_network_set_cert_file);

    HostLoggers host;
    if (host_first)
        host = make_host_loggers(dir);
    void* agent = create();
    set_config_dir(agent, dir.string());
    // A line before the log starts: the plug-in's console logger.
    set_cert_file(agent, dir.string(), "before-the-log.cer");
    if (init_log(agent) != 0)
        problem("init_log failed");
    if (!host_first)
        host = make_host_loggers(dir);

    if (host.console && spdlog::get("console") != host.console)
        problem("\"console\" is not the host's");
    if (host.file && spdlog::get("file_logger") != host.file)
        problem("\"file_logger\" is not the host's");
    std::set<std::string> registered;
    spdlog::apply_all([&registered](const std::shared_ptr<spdlog::logger>& l) { registered.insert(l->name()); });
    for (const char* ours : {kPluginFileLogger, kPluginConsoleLogger}) {
        if (registered.count(ours) == 0)
            problem(std::string("the plug-in's ") + ours + " is not registered");
    }

    // A sink of the host's on every logger of the process.
    std::ostringstream seen;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(seen);
    sink->set_pattern("%n: %v");
    spdlog::apply_all([&sink](const std::shared_ptr<spdlog::logger>& l) { l->sinks().push_back(sink); });
    set_cert_file(agent, dir.string(), "seen-by-the-host.cer");
    if (seen.str().find(std::string(kPluginFileLogger) + ": Agent: set_cert_dir_name") == std::string::npos ||
        seen.str().find("seen-by-the-host.cer") == std::string::npos)
        problem("the host's sink got: " + seen.str());

    spdlog::drop_all();
    set_cert_file(agent, dir.string(), "after-drop-all.cer");
    destroy(agent);
    if (host.console)
        host.console->info("the host's line");
    if (host.file) {
        host.file->info("the host's line");
        host.file->flush();
    }

    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "log"))
        log += read_all(entry.path());
    for (const char* line : {"]: init log", "seen-by-the-host.cer", "after-drop-all.cer"}) {
        if (log.find(line) == std::string::npos)
            problem(std::string("no \"") + line + "\" in the plug-in's log");
    }
    const std::string host_log = read_all(dir / "host.log");
    if (host.file && (host_log.find("the host's line") == std::string::npos ||
                      host_log.find("set_cert_dir_name") != std::string::npos))
        problem("the host's log: " + host_log);

    std::fputs(g_problems.c_str(), stderr);
    return g_problems.empty() ? 0 : 1;
}
