#include "core/ZelvoNetworkAgent.h"

#include <memory>

#include "core/AccountManager.h"
#include "core/Http.h"
#include "core/Logging.h"
#include "printer/SsdpDiscovery.h"

namespace ZVF {

ZelvoNetworkAgent::ZelvoNetworkAgent()
{
    auto manager = std::make_unique<AccountManager>();
    auto discovery = std::make_unique<SsdpDiscovery>();
    m_account_manager = manager.release();
    m_discovery = discovery.release();
}

ZelvoNetworkAgent::~ZelvoNetworkAgent()
{
    if (m_account_manager) {
        delete m_account_manager;
        m_account_manager = nullptr;
    }
    if (m_discovery) {
        delete m_discovery;
        m_discovery = nullptr;
    }
}

void ZelvoNetworkAgent::set_config_dir(std::string dir)
{
    m_account_manager->set_config_dir(std::move(dir));
}

void ZelvoNetworkAgent::set_cert_file(std::string folder, std::string filename)
{
    get_logger()->info("Agent: set_cert_dir_name, dir={}, name={}", folder, filename);
    std::lock_guard<std::mutex> lock(m_account_manager->m_session_mutex);
    m_account_manager->m_cert_dir = std::move(folder);
    m_account_manager->m_ca_file = std::move(filename);
}

void ZelvoNetworkAgent::init_log()
{
    m_account_manager->init_log();
}

void ZelvoNetworkAgent::set_country_code(std::string code)
{
    m_account_manager->update_country_code(std::move(code));
}

void ZelvoNetworkAgent::load_config()
{
    m_account_manager->load_config();
    m_account_manager->load_user_info();
}

void ZelvoNetworkAgent::set_extra_http_header(std::map<std::string, std::string> headers)
{
    Http::set_extra_headers(std::move(headers));
}

void ZelvoNetworkAgent::set_on_ssdp_msg_fn(OnSsdpMsgFn fn)
{
    m_discovery->set_on_ssdp_msg_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_on_user_login_fn(OnUserLoginFn fn)
{
    m_account_manager->set_on_user_login_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_on_printer_connected_fn(OnPrinterConnectedFn fn)
{
    m_account_manager->set_on_printer_connected_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_on_server_connected_fn(OnServerConnectedFn fn)
{
    m_account_manager->set_on_server_connected_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_on_http_error_fn(OnHttpErrorFn fn)
{
    m_account_manager->set_on_http_error_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_get_country_code_fn(GetCountryCodeFn fn)
{
    m_account_manager->set_get_country_code_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_on_message_fn(OnMessageFn fn)
{
    m_account_manager->set_on_message_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_on_local_connect_fn(OnLocalConnectFn fn)
{
    m_account_manager->set_on_local_connect_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_on_local_message_fn(OnLocalMessageFn fn)
{
    m_account_manager->set_on_local_message_fn(std::move(fn));
}

void ZelvoNetworkAgent::set_queue_on_main_fn(QueueOnMainFn fn)
{
    m_account_manager->set_queue_on_main_fn(std::move(fn));
}

bool ZelvoNetworkAgent::start_discovery(bool start, bool)
{
    return start ? m_discovery->start() : m_discovery->stop();
}

} // namespace ZVF
