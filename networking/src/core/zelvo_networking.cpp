// The exported functions of the plug-in: admission, argument copies and
// result mapping, then the agent does the work.

#include <boost/nowide/utf8_codecvt.hpp>
#include <boost/filesystem/path.hpp>

#include "core/ExportSupport.h"
#include "core/Version.h"
#include "core/ZelvoNetworkAgent.h"

using ZVF::ZelvoNetworkAgent;
using namespace ZVF::exports;

ZVF::ZelvoNetworkAgent* g_zelvo_network_agent = nullptr;

namespace {

// Setters return 0 for the agent whatever the setter does.
template <typename Body>
int setter(void* agent, const char* name, Body&& body)
{
    return admit(agent, name, kForeignInt, [&](ZelvoNetworkAgent& a) {
        body(a);
        return 0;
    });
}

} // namespace

extern "C" {

// ---- Life cycle and set-up ------------------------------------------------

void* zelvo_network_create_agent()
{
    if (g_zelvo_network_agent != nullptr)
        return g_zelvo_network_agent;
    // A failed construction reaches the host as its exception.
    g_zelvo_network_agent = new ZelvoNetworkAgent();
    try {
        std::locale utf8(std::locale(), new boost::nowide::utf8_codecvt<wchar_t>());
        boost::filesystem::path::imbue(utf8);
    } catch (const std::runtime_error&) {
    }
    return g_zelvo_network_agent;
}

int zelvo_network_destroy_agent(void* agent)
{
    return admit(agent, __func__, kForeignInt, [](ZelvoNetworkAgent& a) {
        g_zelvo_network_agent = nullptr;
        delete &a;
        return 0;
    });
}

std::string zelvo_network_get_version()
{
    return ZVF::kLibraryVersion;
}

bool zelvo_network_check_debug_consistent(bool)
{
    return true;
}

int zelvo_network_init_log(void* agent)
{
    return setter(agent, __func__, [](ZelvoNetworkAgent& a) { a.init_log(); });
}

int zelvo_network_set_config_dir(void* agent, std::string config_dir)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_config_dir(config_dir); });
}

int zelvo_network_set_cert_file(void* agent, std::string folder, std::string filename)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_cert_file(folder, filename); });
}

int zelvo_network_set_country_code(void* agent, std::string country_code)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_country_code(country_code); });
}

int zelvo_network_start(void* agent)
{
    return setter(agent, __func__, [](ZelvoNetworkAgent& a) { a.load_config(); });
}

int zelvo_network_set_extra_http_header(void* agent, std::map<std::string, std::string> extra_headers)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_extra_http_header(extra_headers); });
}

// ---- Host callbacks ---------------------------------------------------------

int zelvo_network_set_on_ssdp_msg_fn(void* agent, ZVF::OnSsdpMsgFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_on_ssdp_msg_fn(fn); });
}

int zelvo_network_set_on_user_login_fn(void* agent, ZVF::OnUserLoginFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_on_user_login_fn(fn); });
}

int zelvo_network_set_on_printer_connected_fn(void* agent, ZVF::OnPrinterConnectedFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_on_printer_connected_fn(fn); });
}

int zelvo_network_set_on_server_connected_fn(void* agent, ZVF::OnServerConnectedFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_on_server_connected_fn(fn); });
}

int zelvo_network_set_on_http_error_fn(void* agent, ZVF::OnHttpErrorFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_on_http_error_fn(fn); });
}

int zelvo_network_set_get_country_code_fn(void* agent, ZVF::GetCountryCodeFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_get_country_code_fn(fn); });
}

int zelvo_network_set_on_message_fn(void* agent, ZVF::OnMessageFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_on_message_fn(fn); });
}

int zelvo_network_set_on_local_connect_fn(void* agent, ZVF::OnLocalConnectFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_on_local_connect_fn(fn); });
}

int zelvo_network_set_on_local_message_fn(void* agent, ZVF::OnLocalMessageFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_on_local_message_fn(fn); });
}

int zelvo_network_set_queue_on_main_fn(void* agent, ZVF::QueueOnMainFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_queue_on_main_fn(fn); });
}

// ---- Discovery and LAN printers ---------------------------------------------

bool zelvo_network_start_discovery(void* agent, bool start, bool sending)
{
    return admit(agent, __func__, kForeignBool,
                 [&](ZelvoNetworkAgent& a) { return a.start_discovery(start, sending); });
}

} // extern "C"
