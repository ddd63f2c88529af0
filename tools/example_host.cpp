// A stand-in for the slicer: loads libzelvo_networking.so with dlopen, runs
// the set-up sequence against a temporary configuration directory, prints
// what the plug-in reports and destroys the agent again.

#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <iostream>
#include <string>

#include "plugin_loader.h"

namespace fs = std::filesystem;

namespace {

std::string default_plugin_path(const char* argv0)
{
    fs::path self = fs::canonical(fs::path("/proc/self/exe"));
    (void)argv0;
    return (self.parent_path() / "libzelvo_networking.so").string();
}

} // namespace

int main(int argc, char** argv)
{
    const std::string plugin_path = argc > 1 ? argv[1] : default_plugin_path(argv[0]);
    fs::path config_dir = fs::temp_directory_path() / ("zelvo_example_host." + std::to_string(getpid()));
    fs::create_directories(config_dir);
    fs::path cert_dir = config_dir / "cert";
    fs::create_directories(cert_dir);

    try {
        zvf_tools::Plugin plugin(plugin_path);
        std::cout << "loaded " << plugin_path << "\n";
        std::cout << "version: " << ZVF_EXPORT(plugin, zelvo_network_get_version)() << "\n";
        std::cout << "debug consistent: " << std::boolalpha
                  << ZVF_EXPORT(plugin, zelvo_network_check_debug_consistent)(false) << "\n";

        void* agent = ZVF_EXPORT(plugin, zelvo_network_create_agent)();
        std::cout << "agent: " << agent << "\n";

        auto report = [](const char* what, int rc) { std::cout << what << " -> " << rc << "\n"; };
        report("set_config_dir", ZVF_EXPORT(plugin, zelvo_network_set_config_dir)(agent, config_dir.string()));
        report("init_log", ZVF_EXPORT(plugin, zelvo_network_init_log)(agent));
        report("set_cert_file",
               ZVF_EXPORT(plugin, zelvo_network_set_cert_file)(agent, cert_dir.string(), "cloud_ca.cer"));
        report("set_country_code", ZVF_EXPORT(plugin, zelvo_network_set_country_code)(agent, "US"));

        report("set_on_user_login_fn", ZVF_EXPORT(plugin, zelvo_network_set_on_user_login_fn)(
                                           agent, [](int code, bool signed_in) {
                                               std::cout << "callback: user login (" << code << ", " << signed_in
                                                         << ")\n";
                                           }));
        report("set_on_server_connected_fn", ZVF_EXPORT(plugin, zelvo_network_set_on_server_connected_fn)(
                                                 agent, [](int rc, int reason) {
                                                     std::cout << "callback: server connected (" << rc << ", "
                                                               << reason << ")\n";
                                                 }));
        report("set_on_http_error_fn", ZVF_EXPORT(plugin, zelvo_network_set_on_http_error_fn)(
                                           agent, [](unsigned int status, std::string body) {
                                               std::cout << "callback: http error " << status << " " << body << "\n";
                                           }));
        report("set_on_printer_connected_fn",
               ZVF_EXPORT(plugin, zelvo_network_set_on_printer_connected_fn)(
                   agent, [](std::string dev) { std::cout << "callback: printer connected " << dev << "\n"; }));
        report("set_on_message_fn", ZVF_EXPORT(plugin, zelvo_network_set_on_message_fn)(
                                        agent, [](std::string dev, std::string msg) {
                                            std::cout << "callback: message from " << dev << ": " << msg << "\n";
                                        }));
        report("set_on_local_connect_fn", ZVF_EXPORT(plugin, zelvo_network_set_on_local_connect_fn)(
                                              agent, [](int state, std::string dev, std::string text) {
                                                  std::cout << "callback: LAN connect " << state << " " << dev << " "
                                                            << text << "\n";
                                              }));
        report("set_on_local_message_fn", ZVF_EXPORT(plugin, zelvo_network_set_on_local_message_fn)(
                                              agent, [](std::string dev, std::string msg) {
                                                  std::cout << "callback: LAN message from " << dev << ": " << msg
                                                            << "\n";
                                              }));
        report("set_on_ssdp_msg_fn",
               ZVF_EXPORT(plugin, zelvo_network_set_on_ssdp_msg_fn)(
                   agent, [](std::string record) { std::cout << "callback: printer heard " << record << "\n"; }));
        report("set_get_country_code_fn", ZVF_EXPORT(plugin, zelvo_network_set_get_country_code_fn)(
                                              agent, [] { return std::string("US"); }));
        // This host has no event loop of its own: work for the main thread runs at once.
        report("set_queue_on_main_fn", ZVF_EXPORT(plugin, zelvo_network_set_queue_on_main_fn)(
                                           agent, [](std::function<void()> task) { task(); }));
        report("set_extra_http_header", ZVF_EXPORT(plugin, zelvo_network_set_extra_http_header)(
                                            agent, {{"X-ZVF-Language", "en"}}));
        report("start", ZVF_EXPORT(plugin, zelvo_network_start)(agent));
        std::cout << "portal: " << ZVF_EXPORT(plugin, zelvo_network_get_zelvoforge_host)(agent) << "\n";
        std::cout << "slicer info URL: " << ZVF_EXPORT(plugin, zelvo_network_get_plintra_info_url)(agent) << "\n";
        std::cout << "signed in: " << ZVF_EXPORT(plugin, zelvo_network_is_user_login)(agent) << "\n";
        std::cout << "logout command: " << ZVF_EXPORT(plugin, zelvo_network_build_logout_cmd)(agent) << "\n";

        report("destroy_agent", ZVF_EXPORT(plugin, zelvo_network_destroy_agent)(agent));

        for (const auto& entry : fs::directory_iterator(config_dir / "log"))
            std::cout << "log file: " << entry.path().string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "example host failed: " << e.what() << "\n";
        return 1;
    }
    std::cout << "configuration directory: " << config_dir.string() << "\n";
    return 0;
}
