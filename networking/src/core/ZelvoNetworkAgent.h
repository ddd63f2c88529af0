#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelvo_networking.h"

namespace ZVF {

class AccountManager;
class AgentLife;
class SsdpDiscovery;

// The one object behind the exported functions.
class ZelvoNetworkAgent {
public:
    // `life` counts the host's calls and our threads' host callbacks in
    // this agent.
    explicit ZelvoNetworkAgent(std::shared_ptr<AgentLife> life);
    // Joins what shutdown() could not wait for, then frees.
    ~ZelvoNetworkAgent();

    ZelvoNetworkAgent(const ZelvoNetworkAgent&) = delete;
    ZelvoNetworkAgent& operator=(const ZelvoNetworkAgent&) = delete;

    // Tears the agent down but for the memory: the account manager first,
    // then discovery; nothing of the agent reaches the host afterwards.
    // Ends by the deadline: threads still inside a host callback then, or
    // that are the calling thread, are joined by the destructor.
    void shutdown(std::chrono::steady_clock::time_point deadline);

    // The process ends: the agent's threads and connections stop by the
    // deadline, without a host callback and without the configuration's
    // save; a shutdown() later still does the rest.
    void stop_for_exit(std::chrono::steady_clock::time_point deadline);

    // The calling thread is one that the destructor joins (the tracking
    // thread, the discovery thread, the tunnel worker, whose host callbacks
    // may destroy the agent): the agent cannot be freed on it.
    bool joins_this_thread() const;

    void set_config_dir(std::string dir);
    void set_cert_file(std::string folder, std::string filename);
    void init_log();
    void set_country_code(std::string code);
    void load_config();
    void set_extra_http_header(std::map<std::string, std::string> headers);

    // Cloud connection and printer messages.
    int connect_server();
    bool is_server_connected();
    int check_server_connection();
    int start_subscribe(std::string module);
    int stop_subscribe(std::string module);
    int send_message(std::string dev_id, std::string json, int qos);
    std::string user_selected_machine();
    int set_user_selected_machine(std::string dev_id);

    // LAN printer connection.
    int connect_printer(std::string dev_id, std::string dev_ip, std::string username, std::string password,
                        bool use_ssl);
    int disconnect_printer();
    int send_message_to_printer(std::string dev_id, std::string json, int qos);

    // Account and user.
    int change_user(std::string login_result);
    bool is_user_login();
    int user_logout();
    std::string user_id();
    std::string user_name();
    std::string user_avatar();
    std::string user_nickanme();
    std::string build_login_cmd();
    std::string build_logout_cmd();
    std::string build_login_info();
    std::string get_zelvoforge_host();
    std::string get_plintra_info_url();
    int get_my_profile(std::string token, unsigned int* http_code, std::string* http_body);
    int get_user_info(int* identifier);

    // Print jobs.
    int start_print(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel);

    // LAN print jobs.
    int start_local_print(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel);
    int start_local_print_with_record(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel);
    int start_send_gcode_to_sdcard(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel);

    // Job queries: the outcome reaches the host through the out-values
    // alone; a null record or out-pointer gives no request.
    int get_subtask(ZVFModelTask* task);
    void get_task_plate_index(std::string task_id, int* plate_index);
    void get_slice_info(std::string project_id, std::string profile_id, int plate, std::string* slice_info);

    // Binding and devices. Null out-pointers are replaced by the agent's own
    // values, which are then dropped.
    int start_bind(std::string dev_ip, std::string dev_id, std::string sec_link, std::string timezone,
                   bool improved, OnUpdateStatusFn update);
    int start_unbind(std::string dev_id);
    int request_bind_ticket(std::string* ticket);
    int query_bind_status(std::vector<std::string> dev_ids, unsigned int* http_code, std::string* http_body);
    int modify_printer_name(std::string dev_id, std::string dev_name);
    int get_printer_firmware(std::string dev_id, unsigned int* http_code, std::string* http_body);
    int get_camera_url(std::string dev_id, OnResultStringFn callback);

    // Presets and settings.
    // Replaces the content of the host's map with the user's presets.
    void get_user_presets(std::map<std::string, std::map<std::string, std::string>>* presets);
    std::string request_setting_id(std::string name, std::map<std::string, std::string>* values,
                                   unsigned int* http_code);
    int put_setting(std::string setting_id, std::string name, std::map<std::string, std::string>* values,
                    unsigned int* http_code);
    int get_setting_list(std::string version, OnGetProgressFn progress, WasCancelledFn cancel);
    int delete_setting(std::string setting_id);

    // Messages, reports and print information. Out-values the host leaves
    // null are replaced by values of the agent's own.
    int get_my_messages(int type, int after, int limit, unsigned int* http_code, std::string* http_body);
    void check_user_task_report(int* task_id, bool* printable);
    void check_user_report(int* task_id, bool* printable, std::string* report_url);
    int get_user_print_info(unsigned int* http_code, std::string* http_body);

    // Model-sharing platform. Null out-pointers are replaced by values of
    // the agent's own, which are then dropped.
    int get_design_staffpick(int offset, int limit, OnResultStringFn callback);
    int start_publish(PublishParams params, OnUpdateStatusFn update, WasCancelledFn cancel, std::string* out);
    int get_model_publish_url(std::string* url);
    int get_model_mall_home_url(std::string* url);
    int get_model_mall_detail_url(std::string* url, std::string model_id);
    int get_model_instance_id(int& instance_id, int task_id, unsigned int& http_code, std::string& http_body);
    int get_model_rating_id(int& rating_id, int instance_id, unsigned int& http_code, std::string& http_body);
    int get_oss_config(std::string& config, std::string country_code, unsigned int& http_code,
                       std::string& http_body);
    int put_rating_picture_oss(std::string& config, std::string& picture, std::string model_id, int item,
                               unsigned int& http_code, std::string& http_body);
    int del_rating_picture_oss(std::string& config, std::string& picture, unsigned int& http_code,
                               std::string& http_body);
    int put_model_mall_rating(int task_id, int score, std::string content, std::vector<std::string> images,
                              unsigned int& http_code, std::string& http_body);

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

    // Tracking: 0 whatever the account manager gives.
    int track_enable(bool enable);
    int track_event(std::string evt_key, std::string content);
    int track_header(std::string header);
    int track_update_property(std::string name, std::string value, std::string type);
    int track_get_property(std::string name, std::string& value, std::string type);

    // Starts (or restarts) LAN discovery when start is true, else stops it;
    // the second flag has no effect.
    bool start_discovery(bool start, bool sending);

    AccountManager* m_account_manager = nullptr;
    SsdpDiscovery* m_discovery = nullptr;
};

} // namespace ZVF
