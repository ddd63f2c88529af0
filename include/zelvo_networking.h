// Host-facing interface of libzelvo_networking.
//
// The host loads the plug-in at run time and calls these functions by name.
// Standard-library objects cross the boundary in both directions, so the host
// and the plug-in must be built with the same compiler family and standard
// library.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "zelvo_source.h"

namespace ZVF {

class ZelvoNetworkAgent;

// ---- Host callbacks -------------------------------------------------------
using OnUserLoginFn = std::function<void(int, bool)>;
using OnPrinterConnectedFn = std::function<void(std::string)>;
using OnServerConnectedFn = std::function<void(int, int)>;
using OnHttpErrorFn = std::function<void(unsigned int, std::string)>;
using GetCountryCodeFn = std::function<std::string()>;
using OnMessageFn = std::function<void(std::string, std::string)>;
using OnLocalConnectFn = std::function<void(int, std::string, std::string)>;
using OnLocalMessageFn = std::function<void(std::string, std::string)>;
using OnSsdpMsgFn = std::function<void(std::string)>;
using QueueOnMainFn = std::function<void(std::function<void()>)>;

// Job and query callbacks.
using OnUpdateStatusFn = std::function<void(int stage, int code, std::string text)>;
using WasCancelledFn = std::function<bool()>;
using OnGetProgressFn = std::function<void(int progress)>;
using OnResultStringFn = std::function<void(std::string result)>;

// ---- Records passed by value ----------------------------------------------
// Field order and types are part of the interface: never reorder.

// Parameters of one print job.
class PrintParams {
public:
    std::string dev_id;
    std::string task_name;
    std::string project_name;
    std::string profile_name;
    std::string gcode_3mf_path;
    std::string config_3mf_path;
    int32_t plate_index = 0;
    std::string printer_file_folder;
    std::string record_file_url;
    std::string record_file_md5;
    std::string ftu_mapping;
    std::string ftu_detail_mapping;
    std::string spare_text_1;
    std::string comments;
    int32_t ori_profile_id = 0;
    std::string ori_model_id;
    std::string file_origin;
    std::string printer_file_path;
    std::string dev_ip;
    bool ftp_use_tls = false;
    bool spare_flag = false;
    std::string ftp_user;
    std::string ftp_password;
    bool bed_leveling = false;
    bool flow_cali = false;
    bool vibration_cali = false;
    bool layer_inspect = false;
    bool timelapse = false;
    bool use_ftu = false;
    std::string bed_type;
    std::string spare_text_2;

    PrintParams() = default;
    PrintParams(const PrintParams&) = default;
    PrintParams& operator=(const PrintParams&) = default;
    ~PrintParams() = default;
};

// Model information of a cloud task; the host owns it and passes a pointer.
class ZVFModelTask {
public:
    int32_t job_id = -1;
    int32_t design_id = -1;
    int32_t profile_id = -1;
    std::string task_id;
    std::string model_id;
    std::string design_title;
    std::string title;

    ZVFModelTask() = default;
};

// The six texts of one publication.
class PublishParams {
public:
    std::string project_name;
    std::string project_3mf_path;
    std::string profile_name;
    std::string model_id;
    std::string design_id;
    std::string spare_text;
};

} // namespace ZVF

// ---- Stream source function table ------------------------------------------
// The functions of libZelvoSource.so as the plug-in found them beside itself
// (see zelvo_source.h for what each does). Slot order and count are fixed.
// Reserved slots are always null, and so is the slot of a function the
// library lacks; without Zelvo_Open, slot 0 is a stand-in that returns -2.
struct ZelvoLib {
    int (*Zelvo_Create)(Zelvo_TunnelHandle* handle, const char* url);
    void (*Zelvo_SetLogger)(Zelvo_TunnelHandle handle, Zelvo_Logger logger, void* context);
    int (*Zelvo_Open)(Zelvo_TunnelHandle handle);
    int (*Zelvo_StartStream)(Zelvo_TunnelHandle handle, bool video);
    int (*Zelvo_GetStreamCount)(Zelvo_TunnelHandle handle);
    int (*Zelvo_GetStreamInfo)(Zelvo_TunnelHandle handle, int index, __Zelvo_StreamInfo* info);
    void* reserved_6;
    void* reserved_7;
    int (*Zelvo_ReadSample)(Zelvo_TunnelHandle handle, __Zelvo_Sample* sample);
    int (*Zelvo_SendMessage)(Zelvo_TunnelHandle handle, int type, const char* data, int length);
    void* reserved_10;
    void (*Zelvo_Close)(Zelvo_TunnelHandle handle);
    void (*Zelvo_Destroy)(Zelvo_TunnelHandle handle);
    void* reserved_13;
    void* reserved_14;
    void* reserved_15;
    void (*Zelvo_FreeLogMsg)(const char* text);
};

// ---- Exported functions ---------------------------------------------------
// Every function but create_agent, get_version and check_debug_consistent
// takes the agent handle returned by zelvo_network_create_agent. Any other
// handle gives -1, false or an empty string.
extern "C" {

extern ZVF::ZelvoNetworkAgent* g_zelvo_network_agent;

// The stream source's function table, the same for the whole process (the
// library is looked for once, at the first call or the first agent).
const ZelvoLib* zelvolib_get();

// Life cycle and set-up.
void* zelvo_network_create_agent();
int zelvo_network_destroy_agent(void* agent);
std::string zelvo_network_get_version();
bool zelvo_network_check_debug_consistent(bool is_debug);
int zelvo_network_init_log(void* agent);
int zelvo_network_set_config_dir(void* agent, std::string config_dir);
int zelvo_network_set_cert_file(void* agent, std::string folder, std::string filename);
int zelvo_network_set_country_code(void* agent, std::string country_code);
int zelvo_network_start(void* agent);
int zelvo_network_set_extra_http_header(void* agent, std::map<std::string, std::string> extra_headers);

// Host callbacks.
int zelvo_network_set_on_ssdp_msg_fn(void* agent, ZVF::OnSsdpMsgFn fn);
int zelvo_network_set_on_user_login_fn(void* agent, ZVF::OnUserLoginFn fn);
int zelvo_network_set_on_printer_connected_fn(void* agent, ZVF::OnPrinterConnectedFn fn);
int zelvo_network_set_on_server_connected_fn(void* agent, ZVF::OnServerConnectedFn fn);
int zelvo_network_set_on_http_error_fn(void* agent, ZVF::OnHttpErrorFn fn);
int zelvo_network_set_get_country_code_fn(void* agent, ZVF::GetCountryCodeFn fn);
int zelvo_network_set_on_message_fn(void* agent, ZVF::OnMessageFn fn);
int zelvo_network_set_on_local_connect_fn(void* agent, ZVF::OnLocalConnectFn fn);
int zelvo_network_set_on_local_message_fn(void* agent, ZVF::OnLocalMessageFn fn);
int zelvo_network_set_queue_on_main_fn(void* agent, ZVF::QueueOnMainFn fn);

// Cloud connection and printer messages.
int zelvo_network_connect_server(void* agent);
bool zelvo_network_is_server_connected(void* agent);
int zelvo_network_refresh_connection(void* agent);
int zelvo_network_start_subscribe(void* agent, std::string module);
int zelvo_network_stop_subscribe(void* agent, std::string module);
int zelvo_network_send_message(void* agent, std::string dev_id, std::string json_str, int qos);
std::string zelvo_network_get_user_selected_machine(void* agent);
int zelvo_network_set_user_selected_machine(void* agent, std::string dev_id);

// Account and user.
int zelvo_network_change_user(void* agent, std::string user_info);
bool zelvo_network_is_user_login(void* agent);
int zelvo_network_user_logout(void* agent);
std::string zelvo_network_get_user_id(void* agent);
std::string zelvo_network_get_user_name(void* agent);
std::string zelvo_network_get_user_avatar(void* agent);
std::string zelvo_network_get_user_nickanme(void* agent);
std::string zelvo_network_build_login_cmd(void* agent);
std::string zelvo_network_build_logout_cmd(void* agent);
std::string zelvo_network_build_login_info(void* agent);
std::string zelvo_network_get_zelvoforge_host(void* agent);
std::string zelvo_network_get_plintra_info_url(void* agent);
int zelvo_network_get_my_profile(void* agent, std::string token, unsigned int* http_code, std::string* http_body);
int zelvo_network_get_user_info(void* agent, int* identifier);

// Print jobs. Each blocks until its job ends (seconds to minutes: call it
// off the host's main thread), reports stages through update and asks
// cancel at its checkpoints; 0, -18 when cancelled, or the failing step's
// code (cloud print -3010 to -3120).
int zelvo_network_start_print(void* agent, ZVF::PrintParams params, ZVF::OnUpdateStatusFn update_fn,
                              ZVF::WasCancelledFn cancel_fn);

// LAN print jobs: the file goes to the printer at params.dev_ip by FTP over
// TLS (ftp_use_tls; the printer's certificate must chain to "printer.cer" in
// the certificate folder) or plain FTP, with ftp_user and ftp_password.
// The LAN print then publishes the print command on the printer's LAN
// connection (-4010 to -4030); the LAN print with record has the cloud
// record the job instead (-2130, or -2010 to -2120); the upload to printer
// storage only stores the file (-5010; project name "verify_job": one
// silent check of the login, 0 or -1).
int zelvo_network_start_local_print(void* agent, ZVF::PrintParams params, ZVF::OnUpdateStatusFn update_fn,
                                    ZVF::WasCancelledFn cancel_fn);
int zelvo_network_start_local_print_with_record(void* agent, ZVF::PrintParams params,
                                                ZVF::OnUpdateStatusFn update_fn, ZVF::WasCancelledFn cancel_fn);
int zelvo_network_start_send_gcode_to_sdcard(void* agent, ZVF::PrintParams params, ZVF::OnUpdateStatusFn update_fn,
                                             ZVF::WasCancelledFn cancel_fn);

// Job queries. Each asks the cloud on the calling thread and returns 0
// whatever happens (-1 only for a foreign handle): the outcome is in the
// out-values alone, each written only from a readable reply. get_subtask
// reads task->task_id and sets job_id once the task reply names a job, the
// other fields once the job reply was read. get_task_plate_index writes the
// task's plate index; get_slice_info writes the plate's slice information
// as JSON text and leaves the text as it was when no plate matches. A null
// record or out-pointer makes no request.
int zelvo_network_get_subtask(void* agent, ZVF::ZVFModelTask* task);
int zelvo_network_get_task_plate_index(void* agent, std::string task_id, int* plate_index);
int zelvo_network_get_slice_info(void* agent, std::string project_id, std::string profile_id, int plate,
                                 std::string* slice_info);

// Binding and devices. zelvo_network_bind blocks for up to about two
// minutes (call it off the main thread) and reports each stage through
// update(stage, code, text); it returns -5 whatever step failed.
int zelvo_network_bind(void* agent, std::string dev_ip, std::string dev_id, std::string sec_link,
                       std::string timezone, bool improved, ZVF::OnUpdateStatusFn update);
int zelvo_network_unbind(void* agent, std::string dev_id);
int zelvo_network_request_bind_ticket(void* agent, std::string* ticket);
int zelvo_network_query_bind_status(void* agent, std::vector<std::string> dev_ids, unsigned int* http_code,
                                    std::string* http_body);
int zelvo_network_modify_printer_name(void* agent, std::string dev_id, std::string dev_name);
int zelvo_network_get_printer_firmware(void* agent, std::string dev_id, unsigned int* http_code,
                                       std::string* http_body);
// The camera URL: returns 0 at once; the callback receives, later and on
// another thread, either a "zelvo:///" URL of the printer's camera or the
// cloud's error text (possibly empty). Nothing comes while nobody is
// signed in.
int zelvo_network_get_camera_url(void* agent, std::string dev_id, ZVF::OnResultStringFn callback);

// Presets and settings. The user's presets are keyed by the preset's name.
// get_setting_list blocks while it fetches each preset (call it off the main
// thread); progress gets the percentage before each preset, cancel is asked
// between presets. Null pointers give -1 (or "") without a request.
int zelvo_network_get_user_presets(void* agent, std::map<std::string, std::map<std::string, std::string>>* presets);
std::string zelvo_network_request_setting_id(void* agent, std::string name, std::map<std::string, std::string>* values,
                                             unsigned int* http_code);
int zelvo_network_put_setting(void* agent, std::string setting_id, std::string name,
                              std::map<std::string, std::string>* values, unsigned int* http_code);
int zelvo_network_get_setting_list(void* agent, std::string version, ZVF::OnGetProgressFn progress,
                                   ZVF::WasCancelledFn cancel);
int zelvo_network_delete_setting(void* agent, std::string setting_id);

// Messages, reports and print information. The host reads the report's
// outcome from task_id, printable and report_url.
int zelvo_network_get_my_message(void* agent, int type, int after, int limit, unsigned int* http_code,
                                 std::string* http_body);
int zelvo_network_check_user_task_report(void* agent, int* task_id, bool* printable);
int zelvo_network_check_user_report(void* agent, int* task_id, bool* printable, std::string* report_url);
int zelvo_network_get_user_print_info(void* agent, unsigned int* http_code, std::string* http_body);

// Model-sharing platform. get_design_staffpick returns 0 at once; the
// callback receives the reply body (also of a failed query) later, on
// another thread. start_publish blocks (call it off the main thread) and
// gives 0 with the page to open in jump_url, -14 the 3MF is missing, -17 the
// upload was not confirmed in time, -18 cancelled, -19 any other failure.
// The others return 0 or -1. put_rating_picture_oss replaces the picture's
// local path by its public URL on success.
int zelvo_network_get_design_staffpick(void* agent, int offset, int limit, ZVF::OnResultStringFn callback);
int zelvo_network_start_publish(void* agent, ZVF::PublishParams params, ZVF::OnUpdateStatusFn update_fn,
                                ZVF::WasCancelledFn cancel_fn, std::string* jump_url);
int zelvo_network_get_model_publish_url(void* agent, std::string* url);
int zelvo_network_get_model_mall_home_url(void* agent, std::string* url);
int zelvo_network_get_model_mall_detail_url(void* agent, std::string* url, std::string model_id);
int zelvo_network_get_model_instance_id(void* agent, int& instance_id, int task_id, unsigned int& http_code,
                                        std::string& http_body);
int zelvo_network_get_model_rating_id(void* agent, int& rating_id, int instance_id, unsigned int& http_code,
                                      std::string& http_body);
int zelvo_network_get_oss_config(void* agent, std::string& config, std::string country_code,
                                 unsigned int& http_code, std::string& http_body);
int zelvo_network_put_rating_picture_oss(void* agent, std::string& config, std::string& picture, std::string model_id,
                                         int item, unsigned int& http_code, std::string& http_body);
int zelvo_network_del_rating_picture_oss(void* agent, std::string& config, std::string& picture,
                                         unsigned int& http_code, std::string& http_body);
int zelvo_network_put_model_mall_rating(void* agent, int task_id, int score, std::string content,
                                        std::vector<std::string> images, unsigned int& http_code,
                                        std::string& http_body);

// Usage tracking. Each returns 0 for the agent, whatever the outcome.
int zelvo_network_track_enable(void* agent, bool enable);
int zelvo_network_track_event(void* agent, std::string evt_key, std::string content);
int zelvo_network_track_header(void* agent, std::string header);
int zelvo_network_track_update_property(void* agent, std::string name, std::string value, std::string type);
int zelvo_network_track_get_property(void* agent, std::string name, std::string& value, std::string type);

// Local discovery: start true starts (or restarts) it, false stops it and
// returns once no SSDP callback can come any more. The second flag has no
// effect.
bool zelvo_network_start_discovery(void* agent, bool start, bool sending);

// LAN printer: one direct MQTT connection at a time. dev_ip is a host name or
// IPv4 address with an optional ":port" (8883 with TLS, 1883 without by
// default); connect and disconnect return 0, sending -4 without a connection.
int zelvo_network_connect_printer(void* agent, std::string dev_id, std::string dev_ip, std::string username,
                                  std::string password, bool use_ssl);
int zelvo_network_disconnect_printer(void* agent);
int zelvo_network_send_message_to_printer(void* agent, std::string dev_id, std::string json_str, int qos);

} // extern "C"
