/*
 * Exposes the network agent's calls to the host by forwarding each to one of two parts it builds
 * and owns: an account manager for cloud, MQTT, printing and user state, and an SSDP discovery
 * object. Both pointers are set in the constructor and cleared only in the destructor, which is
 * why most forwarders use them without a null check. Where the host may pass a null out-pointer, a
 * local takes the result instead and is dropped on return. Stopping comes in two shapes: shutdown
 * hands one deadline to both parts in turn, while stop_for_exit staggers their stops.
 */
#include "core/ZelvoNetworkAgent.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "core/AccountManager.h"
#include "core/Http.h"
#include "core/Logging.h"
#include "printer/SsdpDiscovery.h"

namespace ZVF {

// Both parts are held in unique_ptrs until both exist, so if the discovery constructor throws, the
// account manager already built is freed rather than leaked.
ZelvoNetworkAgent::ZelvoNetworkAgent(std::shared_ptr<AgentLife> life)
{
    auto manager = std::make_unique<AccountManager>(life);
    auto discovery = std::make_unique<SsdpDiscovery>(life);
    m_account_manager = manager.release();
    m_discovery = discovery.release();
}

ZelvoNetworkAgent::~ZelvoNetworkAgent()
{
    // Deletes the account manager first, then discovery.
    if (m_account_manager) {
        delete m_account_manager;
        m_account_manager = nullptr;
    }
    if (m_discovery) {
        delete m_discovery;
        m_discovery = nullptr;
    }
}

void ZelvoNetworkAgent::shutdown(std::chrono::steady_clock::time_point deadline)
{
    // Both parts get the same absolute time point rather than a span each, so discovery has only
    // what the account manager's shutdown leaves of it.
    if (m_account_manager)
        m_account_manager->shutdown(deadline);
    if (m_discovery)
        m_discovery->shutdown(deadline);
}

void ZelvoNetworkAgent::stop_for_exit(std::chrono::steady_clock::time_point deadline)
{
    // The account manager's threads are asked to stop before discovery's
    // is waited for, so that they stop meanwhile. Discovery's stop is
    // quick; the account manager's may use the whole deadline on a
    // connection that does not answer.
    if (m_account_manager)
        m_account_manager->ask_background_to_stop();
    if (m_discovery)
        m_discovery->stop(deadline);
    if (m_account_manager)
        m_account_manager->stop_work(deadline);
}

bool ZelvoNetworkAgent::joins_this_thread() const
{
    // True when the calling thread belongs to either part: one the account manager would join, or
    // discovery's own thread.
    return (m_account_manager && m_account_manager->joins_this_thread()) ||
           (m_discovery && m_discovery->on_discovery_thread());
}

void ZelvoNetworkAgent::set_config_dir(std::string dir)
{
    m_account_manager->set_config_dir(std::move(dir));
}

void ZelvoNetworkAgent::set_cert_file(std::string folder, std::string filename)
{
    get_logger()->info("Agent: set_cert_dir_name, dir={}, name={}", folder, filename);
    // The account manager's own session mutex is held so that a reader taking it never sees the
    // new folder with the old file name, or the reverse.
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
    // A static call: the headers are kept by Http itself, not by this agent.
    Http::set_extra_headers(std::move(headers));
}

int ZelvoNetworkAgent::connect_server()
{
    return m_account_manager->connect_mqtt(false);
}

bool ZelvoNetworkAgent::is_server_connected()
{
    return m_account_manager->is_mqtt_connected();
}

int ZelvoNetworkAgent::check_server_connection()
{
    // The check's own outcome is not passed on; the host always gets 0.
    m_account_manager->check_mqtt_connection();
    return 0;
}

int ZelvoNetworkAgent::start_subscribe(std::string module)
{
    m_account_manager->start_subscribe(std::move(module));
    return 0;
}

int ZelvoNetworkAgent::stop_subscribe(std::string module)
{
    m_account_manager->stop_subscribe(std::move(module));
    return 0;
}

int ZelvoNetworkAgent::send_message(std::string dev_id, std::string json, int qos)
{
    return m_account_manager->send_message(std::move(dev_id), std::move(json), qos);
}

int ZelvoNetworkAgent::connect_printer(std::string dev_id, std::string dev_ip, std::string username,
                                       std::string password, bool use_ssl)
{
    return m_account_manager->local_connect_mqtt(std::move(dev_id), std::move(dev_ip), std::move(username),
                                                 std::move(password), use_ssl);
}

int ZelvoNetworkAgent::disconnect_printer()
{
    return m_account_manager->local_disconnect_mqtt();
}

int ZelvoNetworkAgent::send_message_to_printer(std::string dev_id, std::string json, int qos)
{
    return m_account_manager->local_send_message(std::move(dev_id), std::move(json), qos);
}

std::string ZelvoNetworkAgent::user_selected_machine()
{
    return m_account_manager->get_monitor_machine();
}

int ZelvoNetworkAgent::set_user_selected_machine(std::string dev_id)
{
    m_account_manager->set_selected_machine(std::move(dev_id));
    return 0;
}

int ZelvoNetworkAgent::change_user(std::string login_result)
{
    m_account_manager->set_curr_user(login_result);
    return 0;
}

bool ZelvoNetworkAgent::is_user_login()
{
    return m_account_manager->is_user_login();
}

int ZelvoNetworkAgent::user_logout()
{
    return m_account_manager->user_logout();
}

std::string ZelvoNetworkAgent::user_id()
{
    auto user = m_account_manager->current_user();
    // With no current user the id is an empty string, not an error.
    return user ? user->user_id : "";
}

std::string ZelvoNetworkAgent::user_name()
{
    return m_account_manager->get_user_name();
}

std::string ZelvoNetworkAgent::user_avatar()
{
    auto user = m_account_manager->current_user();
    return user ? user->avatar : "";
}

std::string ZelvoNetworkAgent::user_nickanme()
{
    return m_account_manager->get_nick_name();
}

std::string ZelvoNetworkAgent::build_login_cmd()
{
    return m_account_manager->build_login_cmd();
}

std::string ZelvoNetworkAgent::build_logout_cmd()
{
    return m_account_manager->build_logout_cmd();
}

std::string ZelvoNetworkAgent::build_login_info()
{
    auto user = m_account_manager->current_user();
    if (!user)
        return "";
    // The default nlohmann object sorts its keys, so this dumps in the same key order as the
    // account manager's command whatever order is written here.
    const nlohmann::json info = {{"command", "plintra_userlogin"},
                                 {"sequence_id", "10001"},
                                 {"data", {{"avatar", user->avatar}, {"name", user->name}}}};
    // Unlike the account manager's command, non-ASCII stays raw UTF-8.
    return info.dump(-1, ' ', false, nlohmann::json::error_handler_t::ignore);
}

std::string ZelvoNetworkAgent::get_zelvoforge_host()
{
    return m_account_manager->get_official_server_host();
}

std::string ZelvoNetworkAgent::get_plintra_info_url()
{
    return m_account_manager->_get_slicer_info_url();
}

int ZelvoNetworkAgent::get_my_profile(std::string token, unsigned int* http_code, std::string* http_body)
{
    // The host may pass no out-values; the request still reports its result.
    unsigned int code = 0;
    std::string body;
    // Each null out-pointer is swapped for a local, so the host gets the same return code either
    // way; with a null http_body, for example, the reply lands in body and is dropped on return.
    const int rc = m_account_manager->get_my_profile(std::move(token), http_code ? *http_code : code,
                                                     http_body ? *http_body : body);
    return rc;
}

int ZelvoNetworkAgent::get_user_info(int* identifier)
{
    // A null identifier returns -1 before any cached lookup or request is made.
    if (!identifier)
        return -1;
    unsigned int code = 0;
    std::string body;
    // The HTTP status and body go only to locals; the host sees just the return code and the
    // identifier.
    return m_account_manager->get_user_info(*identifier, code, body);
}

// ---- Print jobs ----

int ZelvoNetworkAgent::start_print(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel)
{
    return m_account_manager->start_print(params, std::move(update), std::move(cancel));
}

// ---- LAN print jobs ----

int ZelvoNetworkAgent::start_local_print(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel)
{
    return m_account_manager->start_local_print(params, std::move(update), std::move(cancel));
}

int ZelvoNetworkAgent::start_local_print_with_record(PrintParams params, OnUpdateStatusFn update,
                                                     WasCancelledFn cancel)
{
    return m_account_manager->start_local_print_with_record(params, std::move(update), std::move(cancel));
}

int ZelvoNetworkAgent::start_send_gcode_to_sdcard(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel)
{
    return m_account_manager->start_send_gcode_to_sdcard(params, std::move(update), std::move(cancel));
}

// ---- Job queries ----

int ZelvoNetworkAgent::get_subtask(ZVFModelTask* task)
{
    return m_account_manager->get_subtask(task);
}

void ZelvoNetworkAgent::get_task_plate_index(std::string task_id, int* plate_index)
{
    // A null plate_index skips the call, so nothing is looked up.
    if (plate_index)
        m_account_manager->get_plate_index(std::move(task_id), *plate_index);
}

void ZelvoNetworkAgent::get_slice_info(std::string project_id, std::string profile_id, int plate,
                                       std::string* slice_info)
{
    // A null slice_info skips the call in the same way.
    if (slice_info)
        m_account_manager->get_slice_info(std::move(project_id), std::move(profile_id), plate, *slice_info);
}

// ---- Binding and devices ----

int ZelvoNetworkAgent::start_bind(std::string dev_ip, std::string dev_id, std::string sec_link, std::string timezone,
                                  bool improved, OnUpdateStatusFn update)
{
    return m_account_manager->start_bind(std::move(dev_ip), std::move(dev_id), std::move(sec_link),
                                         std::move(timezone), improved, std::move(update));
}

int ZelvoNetworkAgent::start_unbind(std::string dev_id)
{
    return m_account_manager->request_user_unbind(std::move(dev_id));
}

int ZelvoNetworkAgent::request_bind_ticket(std::string* ticket)
{
    std::string own_ticket;
    unsigned int code = 0;
    std::string body;
    // The ticket goes to a local when the host passes none, and the status and body always go to
    // locals.
    return m_account_manager->request_bind_ticket(ticket ? *ticket : own_ticket, code, body);
}

int ZelvoNetworkAgent::query_bind_status(std::vector<std::string> dev_ids, unsigned int* http_code,
                                         std::string* http_body)
{
    unsigned int code = 0;
    std::string body;
    return m_account_manager->query_bind_status(std::move(dev_ids), http_code ? *http_code : code,
                                                http_body ? *http_body : body);
}

int ZelvoNetworkAgent::modify_printer_name(std::string dev_id, std::string dev_name)
{
    unsigned int code = 0;
    std::string body;
    // The rename's status and body are dropped; only the return code reaches the host.
    return m_account_manager->modify_device_name(std::move(dev_id), std::move(dev_name), code, body);
}

int ZelvoNetworkAgent::get_printer_firmware(std::string dev_id, unsigned int* http_code, std::string* http_body)
{
    unsigned int code = 0;
    std::string body;
    return m_account_manager->get_machine_version(std::move(dev_id), http_code ? *http_code : code,
                                                  http_body ? *http_body : body);
}

int ZelvoNetworkAgent::get_camera_url(std::string dev_id, OnResultStringFn callback)
{
    // The result arrives through the callback; the return value is 0 whatever the account manager
    // does.
    m_account_manager->get_camera_url(std::move(dev_id), std::move(callback));
    return 0;
}

void ZelvoNetworkAgent::set_on_ssdp_msg_fn(OnSsdpMsgFn fn)
{
    // This hook goes to discovery, while every other set_on_ hook here goes to the account
    // manager.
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

int ZelvoNetworkAgent::track_enable(bool enable)
{
    // Like the other track calls below, the return is always 0.
    m_account_manager->track_enable(enable);
    return 0;
}

int ZelvoNetworkAgent::track_event(std::string evt_key, std::string content)
{
    m_account_manager->track_event(std::move(evt_key), std::move(content));
    return 0;
}

int ZelvoNetworkAgent::track_header(std::string header)
{
    m_account_manager->track_header(std::move(header));
    return 0;
}

int ZelvoNetworkAgent::track_update_property(std::string name, std::string value, std::string type)
{
    m_account_manager->track_update_property(std::move(name), std::move(value), std::move(type));
    return 0;
}

int ZelvoNetworkAgent::track_get_property(std::string name, std::string& value, std::string type)
{
    // value is filled in place by the account manager; the return is 0 whatever the lookup yields.
    m_account_manager->track_get_property(std::move(name), value, std::move(type));
    return 0;
}

// ---- Presets and settings ----

void ZelvoNetworkAgent::get_user_presets(std::map<std::string, std::map<std::string, std::string>>* presets)
{
    *presets = m_account_manager->user_presets();
}

std::string ZelvoNetworkAgent::request_setting_id(std::string name, std::map<std::string, std::string>* values,
                                                  unsigned int* http_code)
{
    // values and http_code are forwarded as given, with no local standing in for a null pointer.
    return m_account_manager->request_setting_id(std::move(name), values, http_code);
}

int ZelvoNetworkAgent::put_setting(std::string setting_id, std::string name,
                                   std::map<std::string, std::string>* values, unsigned int* http_code)
{
    return m_account_manager->put_setting(std::move(setting_id), std::move(name), values, http_code);
}

int ZelvoNetworkAgent::get_setting_list(std::string version, OnGetProgressFn progress, WasCancelledFn cancel)
{
    return m_account_manager->get_setting_list(std::move(version), false, std::move(progress), std::move(cancel));
}

int ZelvoNetworkAgent::delete_setting(std::string setting_id)
{
    unsigned int http_code = 0;
    // The HTTP status stays in a local and is dropped.
    return m_account_manager->del_setting(std::move(setting_id), http_code);
}

// ---- Messages, reports and print information ----

int ZelvoNetworkAgent::get_my_messages(int type, int after, int limit, unsigned int* http_code,
                                       std::string* http_body)
{
    unsigned int code = 0;
    std::string body;
    return m_account_manager->get_my_messages(type, after, limit, http_code ? *http_code : code,
                                              http_body ? *http_body : body);
}

void ZelvoNetworkAgent::check_user_task_report(int*, bool* printable)
{
    // No check is made: printable is always reported true, and the first argument is not read.
    if (printable)
        *printable = true;
}

void ZelvoNetworkAgent::check_user_report(int* task_id, bool* printable, std::string* report_url)
{
    std::string url;
    // task_id and printable are forwarded as given; only a null report_url is replaced by a local.
    m_account_manager->check_user_report(task_id, printable, report_url ? *report_url : url);
}

int ZelvoNetworkAgent::get_user_print_info(unsigned int* http_code, std::string* http_body)
{
    unsigned int code = 0;
    std::string body;
    return m_account_manager->get_print_info(http_code ? *http_code : code, http_body ? *http_body : body);
}

// ---- Model-sharing platform ----

int ZelvoNetworkAgent::get_design_staffpick(int offset, int limit, OnResultStringFn callback)
{
    m_account_manager->get_design_staffpick(offset, limit, std::move(callback));
    return 0;
}

int ZelvoNetworkAgent::start_publish(PublishParams params, OnUpdateStatusFn update, WasCancelledFn cancel,
                                     std::string* out)
{
    // The job works on a record of its own: nothing it finds reaches the host's.
    std::string url;
    return m_account_manager->start_publish(params, std::move(update), std::move(cancel), out ? out : &url);
}

int ZelvoNetworkAgent::get_model_publish_url(std::string* url)
{
    return m_account_manager->get_model_publish_url(url);
}

int ZelvoNetworkAgent::get_model_mall_home_url(std::string* url)
{
    return m_account_manager->get_model_mall_home_url(url);
}

int ZelvoNetworkAgent::get_model_mall_detail_url(std::string* url, std::string model_id)
{
    std::string own;
    // A null url is replaced by a local, so the call still runs and its result is dropped.
    return m_account_manager->get_model_mall_detail_url(url ? url : &own, std::move(model_id));
}

int ZelvoNetworkAgent::get_model_instance_id(int& instance_id, int task_id, unsigned int& http_code,
                                             std::string& http_body)
{
    return m_account_manager->get_model_instance_id(instance_id, task_id, http_code, http_body);
}

int ZelvoNetworkAgent::get_model_rating_id(int& rating_id, int instance_id, unsigned int& http_code,
                                           std::string& http_body)
{
    return m_account_manager->get_model_rating_id(rating_id, instance_id, http_code, http_body);
}

int ZelvoNetworkAgent::get_oss_config(std::string& config, std::string country_code, unsigned int& http_code,
                                      std::string& http_body)
{
    return m_account_manager->get_oss_config(config, std::move(country_code), http_code, http_body);
}

int ZelvoNetworkAgent::put_rating_picture_oss(std::string& config, std::string& picture, std::string model_id,
                                              int item, unsigned int& http_code, std::string& http_body)
{
    // config and picture are passed by non-const reference, so the account manager can change the
    // host's strings.
    return m_account_manager->put_rating_picture_oss(config, picture, std::move(model_id), item, http_code,
                                                     http_body);
}

int ZelvoNetworkAgent::del_rating_picture_oss(std::string& config, std::string& picture, unsigned int& http_code,
                                              std::string& http_body)
{
    return m_account_manager->del_rating_picture_oss(config, picture, http_code, http_body);
}

int ZelvoNetworkAgent::put_model_mall_rating(int task_id, int score, std::string content,
                                             std::vector<std::string> images, unsigned int& http_code,
                                             std::string& http_body)
{
    return m_account_manager->put_model_mall_rating(task_id, score, std::move(content), std::move(images), http_code,
                                                    http_body);
}

bool ZelvoNetworkAgent::start_discovery(bool start, bool)
{
    // The second argument is not read; false calls discovery's stop with no deadline, unlike
    // stop_for_exit, which passes one.
    return start ? m_discovery->start() : m_discovery->stop();
}

} // namespace ZVF
