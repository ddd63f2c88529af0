// The exported functions of the plug-in: admission, argument copies and
// result mapping, then the agent does the work.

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
    // Wraps the body so that mapped receives 0 on every completed call, under Pattern::Zero,
    // whatever the agent method does. The lambda captures body and the exporter's arguments by
    // reference, so it is valid only while this frame and the exported function's frame exist.
    return mapped(agent, name, Pattern::Zero, [&](ZelvoNetworkAgent& a) {
        // Any result of body is discarded. Every agent method reached through setter in this file
        // is declared void.
        body(a);
        // This constant is what mapped receives for every setter-based export once the body has
        // run, for example after set_country_code with any code.
        return 0;
    });
}

} // namespace

extern "C" {

// ---- Life cycle and set-up ------------------------------------------------

void* zelvo_network_create_agent()
{
    // A failed construction reaches the host as its exception.
    return ZVF::exports::create_agent();
}

// The pointer goes to destroy_agent unchanged, and its int is returned as is. This export calls
// neither mapped nor admit itself.
int zelvo_network_destroy_agent(void* agent)
{
    return ZVF::exports::destroy_agent(agent);
}

std::string zelvo_network_get_version()
{
    // Needs no agent argument, so the version constant can be read before create_agent or after
    // destroy_agent.
    return ZVF::kLibraryVersion;
}

bool zelvo_network_check_debug_consistent(bool)
{
    // The bool parameter is unnamed and never read, so the answer is true for either value the
    // host passes.
    return true;
}

// Each setup export from here on goes through setter, so its int is 0 once the agent method has
// run.
int zelvo_network_init_log(void* agent)
{
    return setter(agent, __func__, [](ZelvoNetworkAgent& a) { a.init_log(); });
}

int zelvo_network_set_config_dir(void* agent, std::string config_dir)
{
    // config_dir is this function's copy. set_config_dir takes its string by value, so the agent
    // gets a further copy.
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_config_dir(config_dir); });
}

int zelvo_network_set_cert_file(void* agent, std::string folder, std::string filename)
{
    // folder and filename reach set_cert_file in the same order as the exported parameters.
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_cert_file(folder, filename); });
}

int zelvo_network_set_country_code(void* agent, std::string country_code)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_country_code(country_code); });
}

// The exported start step maps onto load_config alone.
int zelvo_network_start(void* agent)
{
    return setter(agent, __func__, [](ZelvoNetworkAgent& a) { a.load_config(); });
}

int zelvo_network_set_extra_http_header(void* agent, std::map<std::string, std::string> extra_headers)
{
    // The headers map is copied into the agent's by-value parameter.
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

// Last of the callback setters; same shape as those above.
int zelvo_network_set_queue_on_main_fn(void* agent, ZVF::QueueOnMainFn fn)
{
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.set_queue_on_main_fn(fn); });
}

// ---- Cloud connection and printer messages ---------------------------------

int zelvo_network_connect_server(void* agent)
{
    // Pattern::Fixed is given a two-placeholder message and -2. The same -2 is given for
    // send_message and connect_printer, so this value alone does not tell those three calls apart.
    return mapped(
        agent, __func__, Pattern::Fixed, [](ZelvoNetworkAgent& a) { return a.connect_server(); },
        "{} , connect_server returned error:{}", -2);
}

bool zelvo_network_is_server_connected(void* agent)
{
    // kForeignBool is handed to admit as a bool besides the body, whose own result is
    // is_server_connected() unchanged.
    return admit(agent, __func__, kForeignBool, [](ZelvoNetworkAgent& a) { return a.is_server_connected(); });
}

int zelvo_network_refresh_connection(void* agent)
{
    // The export is named refresh, but the agent call is check_server_connection. Its int goes to
    // mapped under Pattern::Zero.
    return mapped(agent, __func__, Pattern::Zero, [](ZelvoNetworkAgent& a) { return a.check_server_connection(); });
}

int zelvo_network_start_subscribe(void* agent, std::string module)
{
    // The module string reaches start_subscribe as a copy, and its int goes to mapped.
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.start_subscribe(module); });
}

int zelvo_network_stop_subscribe(void* agent, std::string module)
{
    // Mirror of start_subscribe, with the same Pattern::Zero.
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.stop_subscribe(module); });
}

int zelvo_network_send_message(void* agent, std::string dev_id, std::string json_str, int qos)
{
    // qos and json_str are forwarded without any check in this function.
    return mapped(
        agent, __func__, Pattern::Fixed, [&](ZelvoNetworkAgent& a) { return a.send_message(dev_id, json_str, qos); },
        "{} , send_message returned error:{}", -2);
}

std::string zelvo_network_get_user_selected_machine(void* agent)
{
    // foreign_text() is evaluated as an argument on each call, before admit runs the body, and is
    // admit's string alternative.
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.user_selected_machine(); });
}

int zelvo_network_set_user_selected_machine(void* agent, std::string dev_id)
{
    // dev_id is not checked here; the agent receives it as given.
    return mapped(agent, __func__, Pattern::Zero,
                  [&](ZelvoNetworkAgent& a) { return a.set_user_selected_machine(dev_id); });
}

// ---- Account and user --------------------------------------------------------

int zelvo_network_change_user(void* agent, std::string user_info)
{
    // The host's user_info string arrives at change_user, whose parameter is named login_result.
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.change_user(user_info); });
}

bool zelvo_network_is_user_login(void* agent)
{
    // Same admission shape as is_server_connected, with kForeignBool.
    return admit(agent, __func__, kForeignBool, [](ZelvoNetworkAgent& a) { return a.is_user_login(); });
}

int zelvo_network_user_logout(void* agent)
{
    // Pattern::Zero is given no message and no fixed value.
    return mapped(agent, __func__, Pattern::Zero, [](ZelvoNetworkAgent& a) { return a.user_logout(); });
}

std::string zelvo_network_get_user_id(void* agent)
{
    // The string getters through get_plintra_info_url share one shape: admit with foreign_text(),
    // and the agent's string returned unchanged.
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.user_id(); });
}

std::string zelvo_network_get_user_name(void* agent)
{
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.user_name(); });
}

std::string zelvo_network_get_user_avatar(void* agent)
{
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.user_avatar(); });
}

std::string zelvo_network_get_user_nickanme(void* agent)
{
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.user_nickanme(); });
}

std::string zelvo_network_build_login_cmd(void* agent)
{
    // build_login_cmd and build_logout_cmd below differ only in the agent method called.
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.build_login_cmd(); });
}

std::string zelvo_network_build_logout_cmd(void* agent)
{
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.build_logout_cmd(); });
}

std::string zelvo_network_build_login_info(void* agent)
{
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.build_login_info(); });
}

std::string zelvo_network_get_zelvoforge_host(void* agent)
{
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.get_zelvoforge_host(); });
}

std::string zelvo_network_get_plintra_info_url(void* agent)
{
    return admit(agent, __func__, foreign_text(), [](ZelvoNetworkAgent& a) { return a.get_plintra_info_url(); });
}

int zelvo_network_get_my_profile(void* agent, std::string token, unsigned int* http_code, std::string* http_body)
{
    // Pattern::Passed is given a message but no fixed value. token and both out-pointers go to the
    // agent as given, with no null check here, unlike put_setting.
    return mapped(
        agent, __func__, Pattern::Passed,
        [&](ZelvoNetworkAgent& a) { return a.get_my_profile(token, http_code, http_body); },
        "{}, get_my_profile returned error:{}");
}

int zelvo_network_get_user_info(void* agent, int* identifier)
{
    // Pattern::Negative with a message. identifier is forwarded without a null check in this
    // function.
    return mapped(
        agent, __func__, Pattern::Negative, [&](ZelvoNetworkAgent& a) { return a.get_user_info(identifier); },
        "{}, get_user_info returned error:{}");
}

// ---- Print jobs ------------------------------------------------------------

int zelvo_network_start_print(void* agent, ZVF::PrintParams params, ZVF::OnUpdateStatusFn update_fn,
                              ZVF::WasCancelledFn cancel_fn)
{
    // params is this function's by-value copy and is copied again into start_print's by-value
    // parameter, together with both host callbacks.
    return mapped(
        agent, __func__, Pattern::Passed,
        [&](ZelvoNetworkAgent& a) { return a.start_print(params, update_fn, cancel_fn); },
        "{}, start_print returned error:{}");
}

// ---- LAN print jobs ----------------------------------------------------------

int zelvo_network_start_local_print(void* agent, ZVF::PrintParams params, ZVF::OnUpdateStatusFn update_fn,
                                    ZVF::WasCancelledFn cancel_fn)
{
    // Same Pattern::Passed shape as start_print, routed to start_local_print.
    return mapped(
        agent, __func__, Pattern::Passed,
        [&](ZelvoNetworkAgent& a) { return a.start_local_print(params, update_fn, cancel_fn); },
        "{}, start_local_print returned error:{}");
}

int zelvo_network_start_local_print_with_record(void* agent, ZVF::PrintParams params,
                                                ZVF::OnUpdateStatusFn update_fn, ZVF::WasCancelledFn cancel_fn)
{
    // Differs from start_local_print only in the agent method called and the message text.
    return mapped(
        agent, __func__, Pattern::Passed,
        [&](ZelvoNetworkAgent& a) { return a.start_local_print_with_record(params, update_fn, cancel_fn); },
        "{}, start_local_print_with_record returned error:{}");
}

int zelvo_network_start_send_gcode_to_sdcard(void* agent, ZVF::PrintParams params, ZVF::OnUpdateStatusFn update_fn,
                                             ZVF::WasCancelledFn cancel_fn)
{
    // Same shape again; the message names start_send_gcode_to_sdcard.
    return mapped(
        agent, __func__, Pattern::Passed,
        [&](ZelvoNetworkAgent& a) { return a.start_send_gcode_to_sdcard(params, update_fn, cancel_fn); },
        "{}, start_send_gcode_to_sdcard returned error:{}");
}

// ---- Job queries -------------------------------------------------------------

int zelvo_network_get_subtask(void* agent, ZVF::ZVFModelTask* task)
{
    // The task record pointer goes to get_subtask as given, and its int goes to mapped.
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.get_subtask(task); });
}

int zelvo_network_get_task_plate_index(void* agent, std::string task_id, int* plate_index)
{
    // get_task_plate_index returns nothing, so the lambda supplies 0 itself. That has the same
    // effect as calling setter, and the index reaches the host only through plate_index.
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) {
        a.get_task_plate_index(task_id, plate_index);
        return 0;
    });
}

int zelvo_network_get_slice_info(void* agent, std::string project_id, std::string profile_id, int plate,
                                 std::string* slice_info)
{
    // Same as the plate-index query: a void agent call, a constant 0, and the slice text only
    // through slice_info.
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) {
        a.get_slice_info(project_id, profile_id, plate, slice_info);
        return 0;
    });
}

// ---- Binding and devices -----------------------------------------------------

int zelvo_network_bind(void* agent, std::string dev_ip, std::string dev_id, std::string sec_link,
                       std::string timezone, bool improved, ZVF::OnUpdateStatusFn update)
{
    // Binding gives -5 as the fixed value. dev_ip, dev_id, sec_link, timezone and improved reach
    // start_bind in the order of the exported parameters.
    return mapped(
        agent, __func__, Pattern::Fixed,
        [&](ZelvoNetworkAgent& a) { return a.start_bind(dev_ip, dev_id, sec_link, timezone, improved, update); },
        "{}, start_bind returned error:{}", -5);
}

int zelvo_network_unbind(void* agent, std::string dev_id)
{
    // Unbind is given -6, one below bind's -5.
    return mapped(
        agent, __func__, Pattern::Fixed, [&](ZelvoNetworkAgent& a) { return a.start_unbind(dev_id); },
        "{}, start_unbind returned error:{}", -6);
}

int zelvo_network_request_bind_ticket(void* agent, std::string* ticket)
{
    // Unlike its binding neighbours, request_bind_ticket uses Pattern::Negative rather than a
    // fixed value.
    return mapped(
        agent, __func__, Pattern::Negative, [&](ZelvoNetworkAgent& a) { return a.request_bind_ticket(ticket); },
        "{}, request_bind_ticket returned error:{}");
}

int zelvo_network_query_bind_status(void* agent, std::vector<std::string> dev_ids, unsigned int* http_code,
                                    std::string* http_body)
{
    // The dev_ids vector is copied into the agent's parameter; the fixed value is -12.
    return mapped(
        agent, __func__, Pattern::Fixed,
        [&](ZelvoNetworkAgent& a) { return a.query_bind_status(dev_ids, http_code, http_body); },
        "{}, query_bind_status returned error:{}", -12);
}

int zelvo_network_modify_printer_name(void* agent, std::string dev_id, std::string dev_name)
{
    // The fixed value is -13.
    return mapped(
        agent, __func__, Pattern::Fixed, [&](ZelvoNetworkAgent& a) { return a.modify_printer_name(dev_id, dev_name); },
        "{}, modify_printer_name returned error:{}", -13);
}

int zelvo_network_get_printer_firmware(void* agent, std::string dev_id, unsigned int* http_code,
                                       std::string* http_body)
{
    // -11 is also given for get_user_print_info, so this value alone does not show which of the
    // two calls produced it.
    return mapped(
        agent, __func__, Pattern::Fixed,
        [&](ZelvoNetworkAgent& a) { return a.get_printer_firmware(dev_id, http_code, http_body); },
        "{}, get_printer_firmware returned error:{}", -11);
}

int zelvo_network_get_camera_url(void* agent, std::string dev_id, ZVF::OnResultStringFn callback)
{
    // The camera URL is delivered through callback; the int is only what get_camera_url returns.
    return mapped(agent, __func__, Pattern::Zero,
                  [&](ZelvoNetworkAgent& a) { return a.get_camera_url(dev_id, callback); });
}

// ---- Presets and settings ----------------------------------------------------

int zelvo_network_get_user_presets(void* agent, std::map<std::string, std::map<std::string, std::string>>* presets)
{
    // This check runs before setter, so a null map returns kForeignInt without reaching the agent.
    // Otherwise the result is setter's 0.
    if (!presets)
        return kForeignInt;
    // get_user_presets receives the host's map pointer itself, not a copy.
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.get_user_presets(presets); });
}

std::string zelvo_network_request_setting_id(void* agent, std::string name, std::map<std::string, std::string>* values,
                                             unsigned int* http_code)
{
    // Both pointers must be non-null. If either is missing, foreign_text() is returned before
    // admit is called.
    if (!values || !http_code)
        return foreign_text();
    // admit is used rather than mapped because the result is a string setting id, not an int.
    return admit(agent, __func__, foreign_text(),
                 [&](ZelvoNetworkAgent& a) { return a.request_setting_id(name, values, http_code); });
}

int zelvo_network_put_setting(void* agent, std::string setting_id, std::string name,
                              std::map<std::string, std::string>* values, unsigned int* http_code)
{
    // Same pre-check as request_setting_id, with kForeignInt as the int result.
    if (!values || !http_code)
        return kForeignInt;
    // The fixed value is -8.
    return mapped(
        agent, __func__, Pattern::Fixed,
        [&](ZelvoNetworkAgent& a) { return a.put_setting(setting_id, name, values, http_code); },
        "{}, put_setting returned error:{}", -8);
}

int zelvo_network_get_setting_list(void* agent, std::string version, ZVF::OnGetProgressFn progress,
                                   ZVF::WasCancelledFn cancel)
{
    // The fixed value is -9; the progress and cancel callbacks go to the agent unchanged.
    return mapped(
        agent, __func__, Pattern::Fixed,
        [&](ZelvoNetworkAgent& a) { return a.get_setting_list(version, progress, cancel); },
        "{}, get_setting_list returned error:{}", -9);
}

int zelvo_network_delete_setting(void* agent, std::string setting_id)
{
    // The fixed value is -10.
    return mapped(
        agent, __func__, Pattern::Fixed, [&](ZelvoNetworkAgent& a) { return a.delete_setting(setting_id); },
        "{}, delete_setting returned error:{}", -10);
}

// ---- Messages, reports and print information -------------------------------

int zelvo_network_get_my_message(void* agent, int type, int after, int limit, unsigned int* http_code,
                                 std::string* http_body)
{
    // Pattern::Plain is given neither a message nor a fixed value. type, after and limit are
    // forwarded unchecked.
    return mapped(agent, __func__, Pattern::Plain, [&](ZelvoNetworkAgent& a) {
        return a.get_my_messages(type, after, limit, http_code, http_body);
    });
}

int zelvo_network_check_user_task_report(void* agent, int* task_id, bool* printable)
{
    // Both report checks go through setter, so their int is 0. Their outcome reaches the host only
    // through task_id, printable and, below, report_url.
    return setter(agent, __func__, [&](ZelvoNetworkAgent& a) { a.check_user_task_report(task_id, printable); });
}

int zelvo_network_check_user_report(void* agent, int* task_id, bool* printable, std::string* report_url)
{
    return setter(agent, __func__,
                  [&](ZelvoNetworkAgent& a) { a.check_user_report(task_id, printable, report_url); });
}

int zelvo_network_get_user_print_info(void* agent, unsigned int* http_code, std::string* http_body)
{
    // -11 again, as for get_printer_firmware.
    return mapped(
        agent, __func__, Pattern::Fixed,
        [&](ZelvoNetworkAgent& a) { return a.get_user_print_info(http_code, http_body); },
        "{}, get_user_print_info returned error:{}", -11);
}

// ---- Model-sharing platform --------------------------------------------------

int zelvo_network_get_design_staffpick(void* agent, int offset, int limit, ZVF::OnResultStringFn callback)
{
    // As with get_camera_url, the results arrive through callback. offset and limit are forwarded
    // unchecked.
    return mapped(agent, __func__, Pattern::Zero,
                  [&](ZelvoNetworkAgent& a) { return a.get_design_staffpick(offset, limit, callback); });
}

int zelvo_network_start_publish(void* agent, ZVF::PublishParams params, ZVF::OnUpdateStatusFn update_fn,
                                ZVF::WasCancelledFn cancel_fn, std::string* jump_url)
{
    // Pattern::Plain. jump_url is forwarded as given, and start_publish's int goes to mapped.
    return mapped(agent, __func__, Pattern::Plain,
                  [&](ZelvoNetworkAgent& a) { return a.start_publish(params, update_fn, cancel_fn, jump_url); });
}

int zelvo_network_get_model_publish_url(void* agent, std::string* url)
{
    // The three URL getters use Pattern::Negative, and the URL is written through url.
    return mapped(
        agent, __func__, Pattern::Negative, [&](ZelvoNetworkAgent& a) { return a.get_model_publish_url(url); },
        "{}, get_model_publish_url returned error:{}");
}

int zelvo_network_get_model_mall_home_url(void* agent, std::string* url)
{
    return mapped(
        agent, __func__, Pattern::Negative, [&](ZelvoNetworkAgent& a) { return a.get_model_mall_home_url(url); },
        "{}, get_model_mall_home_url returned error:{}");
}

int zelvo_network_get_model_mall_detail_url(void* agent, std::string* url, std::string model_id)
{
    // model_id comes after url here, matching the order of get_model_mall_detail_url.
    return mapped(
        agent, __func__, Pattern::Negative,
        [&](ZelvoNetworkAgent& a) { return a.get_model_mall_detail_url(url, model_id); },
        "{}, get_model_mall_detail_url returned error:{}");
}

int zelvo_network_get_model_instance_id(void* agent, int& instance_id, int task_id, unsigned int& http_code,
                                        std::string& http_body)
{
    // The host's references are captured by reference and passed on, so the agent writes
    // instance_id, http_code and http_body straight into the host's variables.
    return mapped(
        agent, __func__, Pattern::Negative,
        [&](ZelvoNetworkAgent& a) { return a.get_model_instance_id(instance_id, task_id, http_code, http_body); },
        "{}, get_model_instance_id returned error:{}");
}

int zelvo_network_get_model_rating_id(void* agent, int& rating_id, int instance_id, unsigned int& http_code,
                                      std::string& http_body)
{
    // Same reference passing as get_model_instance_id; rating_id lands in the host's variable.
    return mapped(
        agent, __func__, Pattern::Negative,
        [&](ZelvoNetworkAgent& a) { return a.get_model_rating_id(rating_id, instance_id, http_code, http_body); },
        "{}, get_model_rating_id returned error:{}");
}

int zelvo_network_get_oss_config(void* agent, std::string& config, std::string country_code,
                                 unsigned int& http_code, std::string& http_body)
{
    // This message names the exported function, zelvo_network_get_oss_config, where most messages
    // here name the agent method.
    return mapped(
        agent, __func__, Pattern::Negative,
        [&](ZelvoNetworkAgent& a) { return a.get_oss_config(config, country_code, http_code, http_body); },
        "{}, zelvo_network_get_oss_config returned error:{}");
}

int zelvo_network_put_rating_picture_oss(void* agent, std::string& config, std::string& picture, std::string model_id,
                                         int item, unsigned int& http_code, std::string& http_body)
{
    return mapped(
        agent, __func__, Pattern::Negative,
        [&](ZelvoNetworkAgent& a) {
            // config and picture are non-const references to the host's strings, so the agent can
            // change them in place.
            return a.put_rating_picture_oss(config, picture, model_id, item, http_code, http_body);
        },
        "{}, zelvo_network_put_rating_picture_oss returned error:{}");
}

int zelvo_network_del_rating_picture_oss(void* agent, std::string& config, std::string& picture,
                                         unsigned int& http_code, std::string& http_body)
{
    // Same reference passing as put_rating_picture_oss.
    return mapped(
        agent, __func__, Pattern::Negative,
        [&](ZelvoNetworkAgent& a) { return a.del_rating_picture_oss(config, picture, http_code, http_body); },
        "{}, zelvo_network_del_rating_picture_oss returned error:{}");
}

int zelvo_network_put_model_mall_rating(void* agent, int task_id, int score, std::string content,
                                        std::vector<std::string> images, unsigned int& http_code,
                                        std::string& http_body)
{
    return mapped(
        agent, __func__, Pattern::Negative,
        [&](ZelvoNetworkAgent& a) {
            // content and images are this function's copies and are copied again into the agent's
            // by-value parameters.
            return a.put_model_mall_rating(task_id, score, content, images, http_code, http_body);
        },
        "{}, put_model_mall_rating returned error:{}");
}

// ---- Tracking -------------------------------------------------------------

int zelvo_network_track_enable(void* agent, bool enable)
{
    // The tracking exports use Pattern::Zero with no message.
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.track_enable(enable); });
}

int zelvo_network_track_event(void* agent, std::string evt_key, std::string content)
{
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.track_event(evt_key, content); });
}

int zelvo_network_track_header(void* agent, std::string header)
{
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.track_header(header); });
}

int zelvo_network_track_update_property(void* agent, std::string name, std::string value, std::string type)
{
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.track_update_property(name, value, type); });
}

int zelvo_network_track_get_property(void* agent, std::string name, std::string& value, std::string type)
{
    // value is a reference to the host's string, so the write made by track_get_property lands in
    // the host's variable.
    return mapped(agent, __func__, Pattern::Zero, [&](ZelvoNetworkAgent& a) { return a.track_get_property(name, value, type); });
}

// ---- Discovery and LAN printers ---------------------------------------------

bool zelvo_network_start_discovery(void* agent, bool start, bool sending)
{
    // Both flags reach start_discovery, and its bool goes through admit with kForeignBool, like
    // the other bool exports.
    return admit(agent, __func__, kForeignBool,
                 [&](ZelvoNetworkAgent& a) { return a.start_discovery(start, sending); });
}

// ---- LAN printer ---------------------------------------------------------------

int zelvo_network_connect_printer(void* agent, std::string dev_id, std::string dev_ip, std::string username,
                                  std::string password, bool use_ssl)
{
    // -2 again, as for connect_server and send_message. The password string is copied into the
    // agent's parameter.
    return mapped(
        agent, __func__, Pattern::Fixed,
        [&](ZelvoNetworkAgent& a) { return a.connect_printer(dev_id, dev_ip, username, password, use_ssl); },
        "{} , connect_printer returned error: {}", -2);
}

int zelvo_network_disconnect_printer(void* agent)
{
    // The fixed value for disconnect is -3.
    return mapped(
        agent, __func__, Pattern::Fixed, [](ZelvoNetworkAgent& a) { return a.disconnect_printer(); },
        "{} , disconnect_printer returned error: {}", -3);
}

int zelvo_network_send_message_to_printer(void* agent, std::string dev_id, std::string json_str, int qos)
{
    // The fixed value here is -4, while the cloud send_message is given -2.
    return mapped(
        agent, __func__, Pattern::Fixed,
        [&](ZelvoNetworkAgent& a) { return a.send_message_to_printer(dev_id, json_str, qos); },
        "{} , send_message_to_printer returned error: {}", -4);
}

} // extern "C"
