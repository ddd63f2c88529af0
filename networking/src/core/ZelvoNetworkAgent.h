#pragma once

#include <map>
#include <string>

#include "zelvo_networking.h"

namespace ZVF {

class AccountManager;
class SsdpDiscovery;

// The one object behind the exported functions.
class ZelvoNetworkAgent {
public:
    ZelvoNetworkAgent();
    ~ZelvoNetworkAgent();

    ZelvoNetworkAgent(const ZelvoNetworkAgent&) = delete;
    ZelvoNetworkAgent& operator=(const ZelvoNetworkAgent&) = delete;

    void set_config_dir(std::string dir);
    void set_cert_file(std::string folder, std::string filename);
    void init_log();
    void set_country_code(std::string code);
    void load_config();
    void set_extra_http_header(std::map<std::string, std::string> headers);

    void set_on_ssdp_msg_fn(OnSsdpMsgFn fn);
    void set_on_user_login_fn(OnUserLoginFn fn);
    void set_on_printer_connected_fn(OnPrinterConnectedFn fn);
    void set_on_server_connected_fn(OnServerConnectedFn fn);
    void set_on_http_error_fn(OnHttpErrorFn fn);
    void set_get_country_code_fn(GetCountryCodeFn fn);
    void set_on_message_fn(OnMessageFn fn);
    void set_on_local_connect_fn(OnLocalConnectFn fn);
    void set_on_local_message_fn(OnLocalMessageFn fn);
    void set_queue_on_main_fn(QueueOnMainFn fn);

    // Starts (or restarts) LAN discovery when start is true, else stops it;
    // the second flag has no effect.
    bool start_discovery(bool start, bool sending);

    AccountManager* m_account_manager = nullptr;
    SsdpDiscovery* m_discovery = nullptr;
};

} // namespace ZVF
