#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <mqtt/async_client.h>
#include <mqtt/connect_options.h>
#include <mqtt/ssl_options.h>
#include <nlohmann/json.hpp>

#include "LogMask.h"
#include "zelvo_networking.h"
#include "core/AccountInfo.h"
#include "core/AgentLife.h"
#include "core/CloudRequest.h"

namespace ZVF {

class TunnelMqtt;
class MqttLink;
class TrackingManager;
struct EncryptKey;
class cloud_conn_callback;
class action_listener;
class local_conn_callback;
class ZVFProject;
class ZVFProfile;
class ZVFSubTask;
class ZVFTask;

using PresetMap = std::map<std::string, std::map<std::string, std::string>>;

// The working object behind the agent: session, endpoints, host callbacks,
// configuration, MQTT connections, tunnel and tracking. Its methods live in
// the directory of the feature that owns them.
class AccountManager {
public:
    // `life` is the agent's (none for a manager made outside an agent):
    // host callbacks made from our threads are counted in it.
    explicit AccountManager(std::shared_ptr<AgentLife> life = nullptr);
    // Shuts down (if that has not happened), joins what shutdown could not
    // wait for and frees.
    ~AccountManager();

    AccountManager(const AccountManager&) = delete;
    AccountManager& operator=(const AccountManager&) = delete;

    // ---- Host callbacks (core/HostCallbacks.cpp) ----
    void set_on_user_login_fn(OnUserLoginFn fn);
    void set_on_printer_connected_fn(OnPrinterConnectedFn fn);
    void set_on_server_connected_fn(OnServerConnectedFn fn);
    void set_on_http_error_fn(OnHttpErrorFn fn);
    void set_get_country_code_fn(GetCountryCodeFn fn);
    void set_on_message_fn(OnMessageFn fn);
    void set_on_local_connect_fn(OnLocalConnectFn fn);
    void set_on_local_message_fn(OnLocalMessageFn fn);
    void set_queue_on_main_fn(QueueOnMainFn fn);
    // Hands the task to the host's main thread; dropped while no queue
    // callback is set.
    void queue_on_main(std::function<void()> task);

    // A host callback as the account manager holds it: shared by the calls
    // that run it rather than copied for each (printer reports arrive
    // thousands of times a second), so that a setter may replace it while
    // a call still runs the previous one.
    template <typename Fn>
    using HostFn = std::shared_ptr<const Fn>;

    // Calls a host callback outside the callback lock; an unset one is
    // skipped, and so is every one once the agent's destroy has returned.
    template <typename Fn, typename... Args>
    void call_host(HostFn<Fn> AccountManager::*member, Args&&... args) const
    {
        AgentUse use(m_life);
        if (!use)
            return;
        HostFn<Fn> fn;
        {
            std::lock_guard<std::mutex> lock(m_callback_mutex);
            fn = this->*member;
        }
        if (fn && *fn)
            (*fn)(std::forward<Args>(args)...);
    }

    // The agent's life, null for a manager made outside an agent.
    const std::shared_ptr<AgentLife>& life() const { return m_life; }

    // The tear-down of the agent but for the memory (core/AccountManager.cpp):
    // tracking stopped, tunnel detached, this manager's requests cancelled,
    // callbacks emptied, configuration saved, MQTT clients disconnected and
    // released. Ends by the deadline, leaving what still runs then (a host
    // callback on one of our threads) to finish off the calling thread; the
    // destructor joins it. Only the first call does anything.
    void shutdown(std::chrono::steady_clock::time_point deadline);
    // The process ends: tracking, the tunnel, this manager's requests and
    // its MQTT clients stop by the deadline, without a host callback; a
    // shutdown() later does the rest.
    void stop_work(std::chrono::steady_clock::time_point deadline);
    // Tracking, the tunnel and this manager's requests; once.
    void stop_background(std::chrono::steady_clock::time_point deadline);
    // Asks them to stop and waits for none: a caller with work of its own
    // to stop (discovery) stops it meanwhile, and then calls stop_work().
    void ask_background_to_stop();
    // The MQTT clients, disconnected and released off the calling thread; once.
    void release_mqtt(std::chrono::steady_clock::time_point deadline);
    // The calling thread is one that the tear-down joins (tracking, tunnel worker).
    bool joins_this_thread() const;

    // ---- Logging (core/AccountManager.cpp) ----
    void init_log();

    // ---- Session (core/Session.cpp) ----
    void set_curr_user(std::unique_ptr<AccountInfo> user, bool clear_selected);
    // Signs in with the host's sign-in result; a malformed one changes nothing.
    void set_curr_user(const std::string& login_result);
    int user_logout();
    void clean_user_data();
    // A copy of the current user, if any.
    std::optional<AccountInfo> current_user() const;
    int load_user_info();
    int save_user_info();
    bool is_user_login() const;
    bool can_publish() const;
    std::string get_user_name() const;
    std::string get_nick_name() const;
    static bool _check_valid(const std::string& a, const std::string& b);
    // "Bearer <token>" (or the bare token), refreshed first when it runs out
    // within 240 s; empty without a user or once the refresh token runs out.
    std::string get_token_str(bool raw);
    int request_refreshtoken(const std::string& refresh_token);
    // A cloud request of the common frame: URL from the API base and the
    // arguments, Authorization from the session.
    CloudRequest cloud_request(CloudRequest::Verb verb, std::string name, const std::string& url_template,
                               std::initializer_list<std::string> args = {});

    // ---- User queries (core/UserQueries.cpp) ----
    int get_my_profile(std::string token, unsigned int& http_code, std::string& http_body);
    int get_user_info(int& identifier, unsigned int& http_code, std::string& http_body);
    int get_my_setting(unsigned int& http_code, std::string& http_body);
    std::string build_login_cmd() const;
    std::string build_logout_cmd() const;

    // ---- Configuration file (core/ConfigFile.cpp) ----
    void set_config_dir(std::string dir);
    int save_config();
    int load_config();
    std::string get_config(std::string section, std::string key) const;
    std::string config_file_path() const;
    // Tear-down saves only a document that was read or changed, never into
    // an unset directory and never over a stored file it did not read.
    bool should_save_config_at_teardown() const;

    // ---- Region endpoints (core/Region.cpp) ----
    int update_country_code(std::string code);
    int load_servers_from_region(std::string code);
    void set_host(std::string host);
    std::string get_host() const;
    std::string get_official_server_host() const;
    std::string get_emqx_server_host() const;
    std::string get_tutk_region() const;
    std::string _get_slicer_info_url() const;

    // ---- Cloud MQTT (printer/CloudMqtt.cpp) ----
    void set_product_mqtt_opt();
    int connect_mqtt(bool wait);
    void check_mqtt_connection();
    int disconnect_mqtt();
    // The same, waiting for the disconnect until `deadline` at most.
    int disconnect_mqtt(std::chrono::steady_clock::time_point deadline);
    bool is_mqtt_connected() const;
    void start_subscribe(std::string module);
    void stop_subscribe(std::string module);
    void add_subscribe(std::string dev_id);
    void del_subscribe(std::string dev_id);
    void set_monitor_machine(std::string dev_id);
    void set_selected_machine(std::string dev_id);
    int send_message(std::string dev_id, std::string json, int qos);
    // The current cloud link and callback object (the latter also for
    // messages that arrive through the tunnel).
    std::shared_ptr<MqttLink> cloud_link() const;
    std::shared_ptr<cloud_conn_callback> cloud_callback() const;
    std::string get_monitor_machine() const;

    // ---- Camera URL (printer/CameraUrl.cpp) ----
    // Asks the cloud for the printer's P2P ticket and returns at once; the
    // callback gets a "zelvo:///" URL, or the cloud's error text or "", on
    // the request's thread. Without a user record nothing happens.
    void get_camera_url(std::string dev_id, std::function<void(std::string)> callback);

    // ---- LAN MQTT (printer/LocalMqtt.cpp) ----
    // Drops any previous LAN connection and starts one to the printer;
    // always 0. An address other than a host name or IPv4 address with an
    // optional ":port", or a device id that is not one topic level, makes
    // no client.
    int local_connect_mqtt(std::string dev_id, std::string dev_ip, std::string username, std::string password,
                           bool use_ssl);
    // Disconnects (waiting at most 10 s) and releases the LAN client; always 0.
    int local_disconnect_mqtt();
    // How the LAN client is made: no persistence, and room in the library's
    // queue for the whole window of 1000 messages (by default the library
    // lets only 100 wait to be written, even while connected, and refuses
    // the rest).
    static mqtt::create_options local_create_options();
    // 0 when the message is queued for the MQTT library, -1 without a
    // connected LAN client or when the queue is full.
    int local_send_message(std::string dev_id, std::string json_str, int qos);
    // Queues the payload as it is for the printer's request topic, not
    // retained, on the LAN client's link; `before` runs once the client is
    // known to be connected. 0 queued; -1 no connected client, an unusable
    // id or QoS, or the queue is full. Should the library refuse it on the
    // link's thread, `on_error` gets why there.
    int local_publish(const std::string& dev_id, const std::string& payload, int qos,
                      std::function<void(const std::string&)> on_error, const std::function<void()>& before = {});
    // Points the LAN trust store at "printer.cer"; the caller holds m_mqtt_mutex.
    void set_local_mqtt_ssl_opt();
    int local_connect_mqtt_retry_no_ssl(std::string topic);
    // 1 connected over TLS, 0 over plain TCP (only without credentials), -1 not connected.
    int print_connect_mqtt(std::string dev_id, std::string dev_ip, std::string username, std::string password);
    int print_disconnect_mqtt();

    // ---- Printer binding (printer/Binding.cpp, printer/BindTickets.cpp) ----
    // Binds the printer at dev_ip (plain TCP, port 3000) to the signed-in
    // user, reporting each stage through update; blocks the calling thread
    // for up to about two minutes. 0 bound, -1 failed (its code went
    // through update). dev_id and sec_link only reach the tracking event.
    int start_bind(std::string dev_ip, std::string dev_id, std::string sec_link, std::string timezone,
                   bool improved, OnUpdateStatusFn update);
    // The printer's login command for the current region; empty when it
    // cannot be serialised. Takes the next sequence id.
    std::string build_login_request(std::string timezone, bool improved);
    // 0 "SUCCESS", 1 "wait_auth", -1 failure (reason set) or unreadable.
    int _parse_login_report(std::string report, std::string& reason);
    // A ticket fit to be one path segment of a request carrying the
    // user's token: not empty, "." or "..", at most 1024 bytes, no control bytes.
    static bool is_usable_ticket(const std::string& ticket);
    // The ticket calls refuse an unusable ticket (-1, no request, out
    // values untouched).
    int get_ticket(std::string ticket, unsigned int& http_code, std::string& http_body);
    int post_ticket(std::string ticket, unsigned int& http_code, std::string& http_body);
    // A fresh ticket of the user, empty on failure.
    std::string get_new_ticket(unsigned int& http_code, std::string& http_body);
    // Draws a fresh ticket into `ticket` and posts it.
    int request_bind_ticket(std::string& ticket, unsigned int& http_code, std::string& http_body);

    // ---- Cloud device queries (printer/DeviceQueries.cpp) ----
    // Each id is URL-encoded; the ',' between them is not. 0 for any 2xx reply.
    int query_bind_status(std::vector<std::string> dev_ids, unsigned int& http_code, std::string& http_body);
    // Starts the bind-list request on a thread of its own; the callback
    // runs there. -1 (callback (-1, "User is not login")) without a user.
    int request_bind_list(std::function<void(int, std::string)> callback);
    int request_user_unbind(std::string dev_id);
    int modify_device_name(std::string dev_id, std::string dev_name, unsigned int& http_code,
                           std::string& http_body);
    // -1 without a request for an empty device id.
    int get_machine_version(std::string dev_id, unsigned int& http_code, std::string& http_body);
    // Empty without a current user record.
    std::string _get_qeury_bind_list_url(const std::vector<std::string>& dev_ids) const;
    std::string _get_bind_list_url() const;

    // ---- Usage tracking (cloud/Tracking.cpp); any thread, never throw ----
    int track_enable(bool enable);
    // track_enable(false) in two halves, for a caller that starts other
    // work in between and waits for all of it within one deadline: the
    // first asks the thread to stop, the second, given its result, waits.
    uint64_t track_disable_begin();
    void track_disable_end(uint64_t request, std::chrono::steady_clock::time_point deadline);
    int track_header(std::string header);
    int track_update_property(std::string name, std::string value, std::string type);
    int track_get_property(std::string name, std::string& value, std::string type);
    bool get_track_property_str(std::string name, std::string& value);
    bool get_track_perperty_int(std::string name, int& value);
    bool get_track_perperty_bool(std::string name, bool& value);
    // Queues the event unless the link state drops it; the content gains
    // "link_state". Returns 0.
    int record_track(std::string evt_key, nlohmann::json& content);
    // Parses the content text and records it when it is an object or null.
    int track_event(std::string evt_key, std::string content);

    // The calling thread is the tracking manager's own.
    bool on_tracking_thread() const;

    // ---- Tracking files: key and upload URL (cloud/TrackingRequests.cpp) ----
    // The configuration directory the host named, possibly empty.
    std::string config_dir() const;
    // The signed-in user's tracking key for this client: 0 filled, -1 not.
    // `cancelled` ends the request early once it answers true.
    int get_track_key(EncryptKey& key, std::string client_id, std::function<bool()> cancelled = {});
    // A presigned upload URL for a stored tracking file: 0 or -1.
    int get_user_track_url(std::string file_name, std::string& url, std::function<bool()> cancelled = {});

    // ---- Print jobs (jobs/*.cpp); synchronous, on the caller's thread ----
    // Project, notification and task requests: 0 or -1 (the notification
    // wait also -17 past its limit, -18 cancelled), with the HTTP status and
    // the reply (or the client's error text) as out-values.
    int request_project_profile_id(ZVFProject* project, ZVFProfile* profile, unsigned int& http_code,
                                   std::string& http_body);
    std::string _get_project_url() const;
    int patch_project(ZVFProject* project, std::string body, unsigned int& http_code, std::string& http_body);
    int put_notification(ZVFProfile* profile, std::string origin_file_name, unsigned int& http_code,
                         std::string& http_body);
    int get_notification(ZVFProfile* profile, unsigned int& http_code, std::string& http_body, WasCancelledFn cancel,
                         int timeout);
    // Seconds to wait for a file's notification: 2 per whole MiB, 120 to 600.
    // A missing file throws.
    int calc_get_notification_timeout(const std::string& file_path);
    int post_task(ZVFProject* project, ZVFProfile* profile, ZVFSubTask* subtask, unsigned int& http_code,
                  std::string& http_body);
    std::string json_request_body_post_project(ZVFProject* project);
    std::string json_request_body_post_profile(ZVFProfile* profile);
    // Empty when a field the task needs is missing or unreadable.
    std::string json_request_body_post_subtask(ZVFProject* project, ZVFProfile* profile, ZVFSubTask* subtask);
    // Object storage: presigned URLs for names, and PUTs whose ETag must
    // match the file's MD5 (-16 when it does not).
    int get_user_upload(std::vector<std::string> names, std::vector<std::string>& urls);
    int upload_3mf_to_oss(ZVFProfile* profile, unsigned int& http_code, std::string& error_text,
                          Http::ProgressFn progress);
    int upload_file_to_oss(std::string url, boost::filesystem::path file, std::string expected_md5,
                           unsigned int& http_code, std::string& error_text, Http::ProgressFn progress);
    // The cloud print: 0, -18 cancelled, or the failing step's code.
    int start_print(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel);
    // The project name, or "Plate <n>" for an empty one.
    std::string get_taskname_from_projectname(const std::string& project_name, int plate_index);

    // ---- LAN print jobs (jobs/LocalPrint*.cpp, jobs/CloudTaskRecord.cpp, jobs/SendToPrinterStorage.cpp) ----
    // Upload to the printer by FTP(S), then the print command on the LAN
    // MQTT connection: 0, -18 cancelled, -4010, -4020 or -4030.
    int start_local_print(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel);
    // Upload to the printer, then the cloud's record of the job: 0, -18,
    // -2130 (upload) or the record's code.
    int start_local_print_with_record(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel);
    // The cloud's task record of a LAN print: 0 with the ids filled, -18, or
    // a code from -2010 to -2120.
    int create_cloud_task_record(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel,
                                 std::string& project_id, std::string& profile_id, int& job_id);
    // Upload to the printer's storage without a print: 0, -18 or -5010;
    // "verify_job" as project name: one silent upload, 0 or -1.
    int start_send_gcode_to_sdcard(PrintParams params, OnUpdateStatusFn update, WasCancelledFn cancel);

    // ---- Task and project queries (jobs/TaskQueries.cpp, jobs/ProjectQueries.cpp) ----
    // Read-only; every id reaches its URL URL-encoded. Each writes its
    // out-values and records only as far as the cloud's reply allows: a
    // failed request or an unreadable reply leaves them as they were.
    // 0 for a reply of status 200 (status and body stored), else -1.
    int get_tasks(std::string dev_id, unsigned int limit, unsigned int& http_code, std::string& http_body);
    // Fills the model task from the task and then the job reply: job_id once
    // the task reply gave one, the five others once the job reply was read.
    // The job reply's result (0 or -1), -1 before it.
    int get_subtask(ZVFModelTask* task);
    int get_task_info(int job_id, ZVFModelTask* task);
    // Writes the plate index only after a readable reply.
    void get_plate_index(std::string task_id, int& plate_index);
    // Writes the matching plate's slice information as indented JSON; the
    // text keeps its value when no plate matches.
    void get_slice_info(std::string project_id, std::string profile_id, int plate, std::string& slice_info);
    // These three return at once and write the caller's records later, on
    // a request thread of their own. The caller keeps the records alive and
    // leaves them alone until `done` has run: once, after the last write,
    // whatever the reply (at once, on the caller's thread, when nothing is
    // asked). Destroying the agent cancels a query still running and waits
    // for it; `done` then does not run.
    void get_task(ZVFTask*& task, std::function<void()> done = {});
    void get_profile(ZVFProject*& project, ZVFProfile*& profile, std::function<void()> done = {});
    void get_project_info(ZVFProject* project, std::function<void()> done = {});
    // Asks until the project's file URL is known: up to ten tries, a second
    // apart, on the caller's thread. Nothing when the URL is already known.
    void get_profile_info(ZVFProject*& project, ZVFProfile*& profile);

    // ---- Further project requests (jobs/ProfileRequests.cpp) ----
    // 0 or -1, with the HTTP status and the reply (on failure the reply
    // body) as out-values.
    int request_project_id(ZVFProject* project, unsigned int& http_code, std::string& http_body);
    int request_profile_id(ZVFProfile* profile, unsigned int& http_code, std::string& http_body);
    int get_profile_3mf(ZVFProfile* profile, unsigned int& http_code, std::string& http_body);
    // Bodies of the poll that gathers parts of a project's 3MF; empty for
    // a null subtask.
    static std::string json_request_poll_3mf_gather(ZVFSubTask* subtask);
    static std::string json_request_poll_3mf_gather_model_only();

    // ---- Cloud presets (cloud/Presets.cpp) ----
    // The signed-in user's id, none while nobody is signed in.
    std::optional<std::string> signed_in_user_id() const;
    // Lists the presets of a version into the two preset maps (keyed by
    // name), then fetches each user preset's details. 0 done; -1 cancelled,
    // superseded or no usable list; -2 stopped after the 101st preset; else
    // the list request's HTTP status or transfer failure number.
    int get_setting_list(std::string version, bool only_public, OnGetProgressFn progress, WasCancelledFn cancel);
    // Completes the preset's map from the cloud; with `done` the request runs
    // on a thread of its own and `done` follows a usable reply there.
    void get_setting(std::string name, std::map<std::string, std::string>& preset, std::function<void()> done);
    std::string request_setting_id(std::string name, std::map<std::string, std::string>* preset,
                                   unsigned int* http_code);
    int put_setting(std::string setting_id, std::string name, std::map<std::string, std::string>* preset,
                    unsigned int* http_code);
    int del_setting(std::string setting_id, unsigned int& http_code);
    // A copy of the user's presets, taken under the presets lock.
    PresetMap user_presets() const;
    void parse_setting(boost::property_tree::ptree entry, std::string category, std::string kind);
    void _parse_preset_internal(PresetMap& target, boost::property_tree::ptree entry, std::string category,
                                bool is_public);
    static std::string json_request_body_post_setting(std::string name, bool is_public,
                                                      std::map<std::string, std::string>* preset);
    static std::string json_request_body_put_setting(std::string name, std::map<std::string, std::string>* preset);

    // ---- Messages, print information and reports (cloud/Messages.cpp) ----
    int get_my_messages(int type, int after, int limit, unsigned int& http_code, std::string& http_body);
    int get_print_info(unsigned int& http_code, std::string& http_body);
    void check_user_report(int* task_id, bool* print_flag, std::string& report_url);
    // Asks the test-report server named by the run-time settings (see
    // cloud/ReportServer.h); url is "" when they are unset or on failure.
    static void get_machine_last_report_url(std::string dev_id, std::string& url);

    // ---- Model-sharing platform (cloud/Sharing.cpp, cloud/Publishing.cpp) ----
    // Synchronous but for the staff picks. The status and body outputs take
    // those of a failed request and are otherwise left as they were; the
    // design lookup always writes them, and the rating and picture uploads
    // also write the status of their success.
    // The model's design id in decimal; 0 also when it has none (404, id
    // empty), -1 otherwise.
    int get_design_info(std::string model_id, std::string& design_id, unsigned int& http_code,
                        std::string& http_body);
    // Returns at once; the callback gets the reply body (a failure's too)
    // once, on the request's thread.
    void get_design_staffpick(int offset, int limit, OnResultStringFn callback);
    // The model's page for the user's language; signed in through a fresh
    // ticket when a user is signed in and one can be had. Always 0.
    int get_model_mall_detail_url(std::string* url, std::string model_id);
    int get_model_instance_id(int& instance_id, int task_id, unsigned int& http_code, std::string& http_body);
    int get_model_rating_id(int& rating_id, int instance_id, unsigned int& http_code, std::string& http_body);
    // The region's storage configuration for rating pictures, as the cloud sends it.
    int get_oss_config(std::string& config, std::string country_code, unsigned int& http_code,
                       std::string& http_body);
    // 0 stored; -25 no instance for the task; -21 the instance has no rating; -1 otherwise.
    int put_model_mall_rating(int task_id, int score, std::string content, std::vector<std::string> images,
                              unsigned int& http_code, std::string& http_body);
    // Uploads the picture at the local path `picture` to the configured
    // storage; on success `picture` becomes its public URL. -23 unusable
    // configuration, -22 unusable file, -1 the upload failed.
    int put_rating_picture_oss(std::string& config, std::string& picture, std::string model_id, int item,
                               unsigned int& http_code, std::string& http_body);
    // Offered by the interface; they do nothing and return 0.
    int get_model_publish_url(std::string* url);
    int get_model_mall_home_url(std::string* url);
    int del_rating_picture_oss(std::string& config, std::string& picture, unsigned int& http_code,
                               std::string& http_body);
    // The host's country code, or the stored one when the host set no callback.
    std::string current_country_code();
    // The platform's web portal of the region, without a trailing "/".
    std::string design_url() const;
    // The publish job: 0 (jump_url set), -14 no 3MF, -17 notification
    // time-out, -18 cancelled, -19 any other failure.
    int start_publish(PublishParams params, OnUpdateStatusFn update, WasCancelledFn cancel, std::string* jump_url);

    // ---- Members, in declaration order ----
    // First: the threads that the members below start count their host
    // callbacks in it.
    const std::shared_ptr<AgentLife> m_life;
    // This manager's requests on threads of their own; a key no later
    // manager shares, whatever its address.
    const std::shared_ptr<Occupancy> m_requests = std::make_shared<Occupancy>();
    // The threads of this manager's MQTT links, keyed the same way.
    const std::shared_ptr<Occupancy> m_mqtt_threads = std::make_shared<Occupancy>();
    std::unique_ptr<AccountInfo> m_user;
    // Kept out of every log line while in use, however many other secrets
    // come and go: the user's tokens (changed with m_user) and the access
    // codes of the LAN and print connections.
    logmask::Held m_held_tokens;
    logmask::Held m_held_lan_password;
    logmask::Held m_held_print_password;
    std::string m_host;
    // The links of the MQTT clients and their callback objects are shared so
    // that a host thread sending on one keeps it while another disconnects
    // it; the pointers themselves change only under m_mqtt_mutex.
    std::shared_ptr<MqttLink> m_cloud_link;
    std::shared_ptr<cloud_conn_callback> m_cloud_callback;
    mqtt::connect_options m_cloud_conn_opts;
    mqtt::ssl_options m_cloud_ssl_opts;
    std::string m_client_id_suffix;
    std::map<std::string, bool> m_subscribe_modules;
    std::shared_ptr<MqttLink> m_local_link;
    mqtt::ssl_options m_local_ssl_opts;
    mqtt::connect_options m_local_conn_opts;
    std::shared_ptr<local_conn_callback> m_local_callback;
    std::shared_ptr<mqtt::async_client> m_print_client;
    mqtt::connect_options m_print_conn_opts;
    int32_t m_uuid_len = 4;
    std::shared_ptr<TunnelMqtt> m_tunnel;
    std::unique_ptr<TrackingManager> m_tracking;
    std::atomic<int32_t> m_cloud_conn_track_state{0};
    std::atomic<bool> m_cloud_connecting{false};
    // When the cloud connect in flight counts as lost (guarded by m_mqtt_mutex).
    std::chrono::steady_clock::time_point m_cloud_connect_deadline;
    std::string m_iot_url;
    std::string m_api_url;
    std::string m_mqtt_url;
    std::string m_tutk_region;
    std::string m_design_url;
    std::string m_wifi_code;
    std::string m_base_domain;
    std::string m_environment;
    HostFn<OnUserLoginFn> on_user_login_fn;
    HostFn<OnPrinterConnectedFn> on_printer_connected_fn;
    HostFn<OnServerConnectedFn> on_server_connected_fn;
    HostFn<OnHttpErrorFn> on_http_error_fn;
    HostFn<GetCountryCodeFn> get_country_code_fn;
    HostFn<OnMessageFn> on_message_fn;
    HostFn<OnLocalConnectFn> on_local_connect_fn;
    HostFn<OnLocalMessageFn> on_local_message_fn;
    HostFn<QueueOnMainFn> queue_on_main_fn;
    nlohmann::json m_config;
    std::string m_config_dir;
    std::string m_cert_dir;
    std::string m_ca_file;
    std::string m_monitor_machine;
    std::atomic<bool> m_tunnel_active{false};
    PresetMap m_public_presets;
    PresetMap m_user_presets;

    // Next sequence id of the JSON commands sent to LAN printers.
    static std::atomic<uint32_t> m_sequence_id;

    // Guards the user record, the endpoints, the configuration document and
    // the monitored printer. Never held across network I/O or host callbacks.
    mutable std::mutex m_session_mutex;

    // Guards the MQTT client and callback pointers, the subscribe listener and
    // the module set. Never held across a wait or a host callback.
    mutable std::mutex m_mqtt_mutex;

    // Guards the two preset maps and their generation, which every list call
    // advances so that a walk superseded by a nested or concurrent list stops.
    // Never held across a request or a host callback.
    mutable std::mutex m_presets_mutex;
    uint64_t m_presets_generation = 0;

private:
    // Monitored printer and "last_monitor_machine", with m_session_mutex held.
    void remember_monitor_machine_locked(const std::string& dev_id);

    std::shared_ptr<action_listener> m_cloud_sub_listener;

    // One token refresh at a time; never held with the session lock, nor
    // while a host callback runs.
    std::mutex m_refresh_mutex;
    // Serialises writers of the configuration file.
    std::mutex m_config_file_mutex;
    bool m_config_touched = false;
    bool m_config_file_known = false;
    // The stored file exists but could not be read: it is never replaced.
    bool m_config_file_unreadable = false;
    // Each step of the tear-down runs once: the process's end may have
    // stopped the work before a destroy tears the rest down.
    std::atomic<bool> m_shut_down{false};
    std::atomic<bool> m_background_stopped{false};
    std::atomic<bool> m_mqtt_released{false};

    // Guards the host callbacks: the host may replace one while another
    // thread invokes it.
    mutable std::mutex m_callback_mutex;
};

} // namespace ZVF
