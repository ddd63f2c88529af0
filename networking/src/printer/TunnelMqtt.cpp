#include "printer/TunnelMqtt.h"

#include "core/AccountManager.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "core/ProcessEnd.h"
#include "printer/StaticZelvoLib.h"
#include "printer/StreamUrl.h"
#include "StartThread.h"

namespace ZVF {

namespace {

using nlohmann::json;

constexpr int kStartPushCommand = 1;
constexpr int kPrinterMessageType = 256;
constexpr auto kRetryWindow = std::chrono::seconds(300);
constexpr size_t kRetryDecisions = 3;
constexpr auto kBusyPoll = std::chrono::milliseconds(20);
constexpr auto kIdlePoll = std::chrono::milliseconds(200);
// How long tear-down waits for the worker (and for main-thread work in
// progress) before it leaves the worker to finish by itself.
constexpr auto kDetachWait = std::chrono::seconds(3);

// The tunnel whose worker runs on this thread.
thread_local const TunnelMqtt* t_worker_of = nullptr;

int64_t whole_ms(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

TunnelMqtt::TunnelMqtt(AccountManager& manager, MessageHandler on_message, StatusHandler on_status)
    : TunnelMqtt(manager, std::move(on_message), std::move(on_status), *StaticZelvoLib::get())
{
}

TunnelMqtt::TunnelMqtt(AccountManager& manager, MessageHandler on_message, StatusHandler on_status,
                       const ZelvoLib& library)
    : ZelvoLib(library),
      m_manager(manager),
      m_life(manager.life()),
      m_on_message(std::move(on_message)),
      m_on_status(std::move(on_status))
{
    init();
}

TunnelMqtt::~TunnelMqtt()
{
    // detached() joined the worker or left it running with its own
    // reference, so nothing waits here; a joinable thread would end the host.
    if (m_thread.joinable())
        m_thread.detach();
}

void TunnelMqtt::attached()
{
    // An agent made as the process ends (but on its exiting thread) has a
    // tunnel without a worker, which never connects.
    Occupancy::Hold hold = process_end::hold_new(m_worker_run);
    if (hold)
        m_thread = zvf_threads::start(&TunnelMqtt::run, shared_from_this(), std::move(hold));
}

void TunnelMqtt::detaching()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_attached = false;
    notify_locked();
}

void TunnelMqtt::detached(Clock::time_point deadline)
{
    detaching();
    deadline = std::min(deadline, Clock::now() + kDetachWait);
    // From here on nothing of the tunnel reaches the account manager.
    if (!m_gate.close_and_wait(deadline))
        get_logger()->warn("TunnelMqtt::detached: work on the main thread still running");
    // Detached from a host callback that the worker runs: it ends once that
    // callback returns; the last holder of the tunnel lets it go.
    if (!m_thread.joinable() || on_worker_thread())
        return;
    if (m_worker_run.wait(deadline)) {
        m_thread.join();
    } else {
        get_logger()->warn("TunnelMqtt::detached: the worker is inside the stream library, left to finish");
        m_thread.detach();
    }
}

bool TunnelMqtt::on_worker_thread() const
{
    return t_worker_of == this;
}

void TunnelMqtt::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = m_device.empty();
    m_retry_times.clear();
    notify_locked();
}

void TunnelMqtt::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    notify_locked();
}

void TunnelMqtt::switch_device(const std::string& device, const std::string& extra)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (device == m_device) {
        m_device_extra = extra;
        return;
    }
    m_device = device;
    m_device_extra = extra;
    m_device_switched = true;
    m_reported_error = 0;
    m_retry_times.clear();
    m_stopped = true;
    notify_locked();
}

std::string TunnelMqtt::device()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_device;
}

bool TunnelMqtt::is_ok(const std::string& device)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !device.empty() && device == m_tunnel_device && !m_stopped && m_state == kReady;
}

int TunnelMqtt::state()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

void TunnelMqtt::set_idle_limit(std::chrono::milliseconds limit)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_idle_limit = limit;
}

void TunnelMqtt::notify_locked()
{
    ++m_wakes;
    m_cond.notify_all();
}

// ---- Messages ----------------------------------------------------------------

uint32_t TunnelMqtt::send_request(int cmdtype, const json& req, Handler handler)
{
    std::string text;
    uint32_t sequence = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        notify_locked();
        if (m_handle == nullptr)
            return 0;
        sequence = m_messages.queue_request(cmdtype, req, std::move(handler), text);
    }
    get_logger()->info("TunnelMqtt::send_request: {}, msg: {}", cmdtype, text);
    return sequence;
}

void TunnelMqtt::install_notify(int cmdtype, Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.install_notify(cmdtype, std::move(handler));
}

void TunnelMqtt::start_push()
{
    send_request<StartPushResp>(
        kStartPushCommand, nullptr,
        [this](const json&, StartPushResp& out, const char*, size_t) {
            out.device = m_conn_device;
            std::lock_guard<std::mutex> lock(m_mutex);
            m_state = kReady;
            return 0;
        },
        [this](int, StartPushResp response) { on_start_push(response); });
}

void TunnelMqtt::init()
{
    install_notify<Message>(
        kPrinterMessageType,
        [this](const json& data, Message& out, const char* payload, size_t size) {
            out.device = m_conn_device;
            // A message cut short by its sample is not delivered.
            if (!TunnelMessages::read_printer_message(data, payload, size, out.topic, out.payload))
                return 1;
            // While the start of push awaits its answer, the first message answers it.
            Handler acknowledged;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_state == kOpen)
                    acknowledged = m_messages.take_front();
            }
            if (acknowledged)
                acknowledged(0, data, nullptr, 0);
            return 0;
        },
        [this](const Message& message) { on_message(message); });
}

void TunnelMqtt::on_start_push(const StartPushResp& response)
{
    // Only a tunnel that still carries the device's messages tells the host
    // so: after a stop the printer stays with its cloud subscription.
    if (response.device.empty() || response.device != device() || !is_ok(response.device))
        return;
    m_on_status(kNoFailure, "");
    send_track(response.device, kNoFailure);
}

void TunnelMqtt::on_message(const Message& message)
{
    if (message.device != device())
        return;
    // The printer names the topic; it may speak only for itself.
    if (get_dev_id_from_topic(message.topic) != message.device) {
        get_logger()->warn("TunnelMqtt: message on topic {} does not belong to the tunnel's device, dropped",
                           loggable_body(message.topic));
        return;
    }
    m_on_message(message.topic, message.payload);
}

// ---- Worker ----------------------------------------------------------------

void TunnelMqtt::run(std::shared_ptr<TunnelMqtt> self, Occupancy::Hold hold)
{
    // The worker keeps the tunnel alive for as long as it runs, and its run
    // ends before it lets the tunnel go.
    self->work();
    hold.reset();
}

void TunnelMqtt::work()
{
    t_worker_of = this;
    std::unique_lock<std::mutex> lock(m_mutex);
    reconnect(lock, kNoFailure);
    while (m_attached) {
        if (m_stopped && m_messages.idle())
            reconnect(lock, kNoFailure);
        else if (m_device_switched)
            reconnect(lock, kSwitched);
        else if (!m_messages.m_outbox.empty())
            send_front(lock);
        else
            read_once(lock);
    }
    reconnect(lock, kNoFailure);
    m_messages.discard_pending();
    m_messages.m_outbox.clear();
    lock.unlock();
    std::lock_guard<std::mutex> posts(m_posts_mutex);
    m_posts.clear();
}

void TunnelMqtt::send_front(std::unique_lock<std::mutex>& lock)
{
    const std::string text = m_messages.m_outbox.front();
    const Zelvo_TunnelHandle handle = m_handle;
    lock.unlock();
    flush_posts();
    const auto begin = Clock::now();
    const int result = Zelvo_SendMessage(handle, TunnelMessages::kRequestMessageType, text.data(),
                                         static_cast<int>(text.size()));
    const auto end = Clock::now();
    lock.lock();
    m_start_elapse = end - begin;
    m_last_activity = end;
    if (result == 0) {
        m_messages.m_outbox.pop_front();
    } else if (result != 2) {
        // 1 is a peer that closed; it must not reach the pending handlers,
        // which would read it as "success, more follow".
        reconnect(lock, result == 1 ? kPeerGone : result);
        return;
    }
    read_once(lock);
}

void TunnelMqtt::read_once(std::unique_lock<std::mutex>& lock)
{
    const Zelvo_TunnelHandle handle = m_handle;
    __Zelvo_Sample sample{};
    lock.unlock();
    flush_posts();
    const int result = Zelvo_ReadSample(handle, &sample);
    lock.lock();
    const auto now = Clock::now();
    switch (result) {
    case 0:
        ++m_msg_received;
        m_last_activity = now;
        if (sample.size > 0)
            m_messages.dispatch(lock, sample.buffer, static_cast<size_t>(sample.size));
        break;
    case 1:
        reconnect(lock, kPeerGone);
        break;
    case 2:
        if (now - m_last_activity > m_idle_limit)
            reconnect(lock, kPeerGone);
        else
            wait_for_change(lock, m_messages.idle() ? Clock::duration(kIdlePoll) : Clock::duration(kBusyPoll));
        break;
    default:
        reconnect(lock, result);
        break;
    }
}

bool TunnelMqtt::reconnect(std::unique_lock<std::mutex>& lock, int reason)
{
    std::string previous = m_tunnel_device;
    if (m_handle != nullptr) {
        const Zelvo_TunnelHandle handle = m_handle;
        m_handle = nullptr;
        m_tunnel_device.clear();
        m_conn_device.clear();
        lock.unlock();
        flush_posts();
        close_source(handle);
        m_held_login.let_go();
        lock.lock();
    }
    if (!m_attached)
        return false;
    // Requests are only ever pending here for a failure (never 0 or 1, which
    // their handlers would read as answers); they run with the mutex held.
    m_messages.fail_pending(reason);
    m_messages.m_outbox.clear();
    m_last_error = reason;
    for (;;) {
        if (m_stopped) {
            if (!m_attached)
                return false;
            wait_for_change(lock);
            continue;
        }
        if (m_device_switched) {
            m_device_switched = false;
            m_last_error = kNoFailure;
            m_retry_times.clear();
        } else if (m_last_error != kNoFailure && !should_retry(previous)) {
            m_state = kGaveUp;
            wait_for_change(lock);
            continue;
        }
        if (attempt(lock, previous))
            return true;
    }
}

bool TunnelMqtt::attempt(std::unique_lock<std::mutex>& lock, std::string& previous)
{
    m_state = kResolving;
    m_tunnel_device = m_device;
    const uint64_t number = ++m_attempt;
    m_url.reset();
    m_url_attempt = number;
    post_callback(m_device, [this, number] { init_url(number); });
    while (!m_stopped && !m_url)
        wait_for_change(lock);
    m_url_attempt = 0;
    if (m_stopped)
        return false;
    const std::string url = std::move(*m_url);
    m_url.reset();
    if (url.empty()) {
        previous = m_tunnel_device;
        m_tunnel_device.clear();
        m_last_error = kBadUrl;
        return false;
    }

    m_state = kOpening;
    const auto begin = Clock::now();
    m_last_activity = begin;
    lock.unlock();
    flush_posts();
    // The camera's key and password open the printer for as long as the
    // source is open: no number of credentials remembered meanwhile may
    // push them out of the log's masking.
    m_held_login.hold({p2p_ticket_value(url, "authkey"), p2p_ticket_value(url, "passwd")});
    Zelvo_TunnelHandle handle = nullptr;
    const int result = open_source(url, handle);
    // A failed attempt's source is closed before the mutex is taken again:
    // a P2P close may take seconds, and host threads ask is_ok() meanwhile.
    if (result != 0) {
        if (handle != nullptr)
            close_source(handle);
        m_held_login.let_go();
    }
    lock.lock();
    if (result != 0) {
        previous = m_tunnel_device;
        m_tunnel_device.clear();
        m_last_error = result;
        return false;
    }
    m_handle = handle;
    m_conn_device = m_tunnel_device;
    m_msg_received = 0;
    const auto now = Clock::now();
    m_open_elapse = now - begin;
    m_last_activity = now;
    m_state = kOpen;
    if (m_attached)
        post_callback(m_tunnel_device, [this] { start_push(); });
    return true;
}

bool TunnelMqtt::should_retry(const std::string& device)
{
    const int state = m_state;
    const int code = m_last_error;
    post_callback(device, [this, device, state, code] { report_failure(device, state, code); });
    const auto now = Clock::now();
    m_retry_times.push_back(now);
    while (m_retry_times.size() > kRetryDecisions)
        m_retry_times.pop_front();
    return m_retry_times.size() < kRetryDecisions || now - m_retry_times.front() > kRetryWindow;
}

bool TunnelMqtt::library_complete() const
{
    return Zelvo_Create && Zelvo_SetLogger && Zelvo_Open && Zelvo_StartStream && Zelvo_ReadSample &&
           Zelvo_SendMessage && Zelvo_Close && Zelvo_Destroy && Zelvo_FreeLogMsg;
}

int TunnelMqtt::open_source(const std::string& url, Zelvo_TunnelHandle& handle)
{
    // A library without one of the functions the tunnel needs is treated as
    // one that cannot create a source; no slot is ever called null.
    if (!library_complete())
        return -2;
    int result = Zelvo_Create(&handle, url.c_str());
    if (result != 0)
        return result;
    // The library's log texts go back to the library itself, which outlives
    // any tunnel: a line logged after the tunnel is gone finds its way home.
    Zelvo_SetLogger(handle, &TunnelMqtt::dump_log, reinterpret_cast<void*>(Zelvo_FreeLogMsg));
    result = Zelvo_Open(handle);
    if (result != 0)
        return result;
    return Zelvo_StartStream(handle, false);
}

void TunnelMqtt::close_source(Zelvo_TunnelHandle handle)
{
    Zelvo_Close(handle);
    Zelvo_Destroy(handle);
}

void TunnelMqtt::wait_for_change(std::unique_lock<std::mutex>& lock, std::optional<Clock::duration> limit)
{
    const uint64_t seen = m_wakes;
    lock.unlock();
    flush_posts();
    lock.lock();
    const auto changed = [&] { return m_wakes != seen; };
    if (limit)
        m_cond.wait_for(lock, *limit, changed);
    else
        m_cond.wait(lock, changed);
}

void TunnelMqtt::dump_log(void* context, int, const char* text)
{
    if (text == nullptr)
        return;
    try {
        get_logger()->info("TunnelMqtt: {}", text);
    } catch (...) {
    }
    if (auto free_text = reinterpret_cast<void (*)(const char*)>(context))
        free_text(text);
}

// ---- Main thread ---------------------------------------------------------------

void TunnelMqtt::init_url(uint64_t attempt)
{
    const std::string for_device = device();
    std::weak_ptr<TunnelMqtt> weak = weak_from_this();
    m_manager.get_camera_url(for_device, [weak, for_device, attempt](std::string text) {
        std::shared_ptr<TunnelMqtt> self = weak.lock();
        if (!self)
            return;
        get_logger()->info("TunnelMqtt::init: tunnel_url: {}", masked_stream_url(loggable_body(text)));
        TunnelMqtt* tunnel = self.get();
        self->post_callback(for_device, [tunnel, attempt, text] { tunnel->take_url(attempt, text); });
    });
}

void TunnelMqtt::take_url(uint64_t attempt, const std::string& url)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (attempt != m_url_attempt || m_url)
        return;
    // Only a P2P ticket with its credentials is opened: the source would
    // take other paths and query keys for other sources and for files.
    m_url = is_p2p_ticket_url(url) ? url : std::string();
    notify_locked();
}

void TunnelMqtt::report_failure(const std::string& device, int state, int code)
{
    bool record = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (code != m_reported_error) {
            m_reported_error = code;
            record = true;
        }
    }
    if (record)
        send_track(device, code);
    if (state == kReady)
        m_on_status(code, "");
}

void TunnelMqtt::send_track(const std::string& device, int code)
{
    json data;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Also after a host callback that destroyed the agent.
        if (!m_attached || device != m_device)
            return;
        data = {{"code", code},
                {"open_elapse", whole_ms(m_open_elapse)},
                {"start_elapse", whole_ms(m_start_elapse)},
                {"status", m_state},
                {"msg_received", m_msg_received}};
    }
    std::string ota;
    m_manager.get_track_property_str("dev_ota_ver", ota);
    data["dev_ota_ver"] = ota;
    data["dev_id"] = device;
    data["result"] = code == 0 ? "success" : "failed";
    m_manager.record_track("tunnel_mqtt", data);
}

void TunnelMqtt::post_callback(const std::string& device, std::function<void()> fn)
{
    if (t_worker_of == this) {
        // The host's queue is a host callback: never called with our lock held.
        std::lock_guard<std::mutex> lock(m_posts_mutex);
        m_posts.emplace_back(device, std::move(fn));
        return;
    }
    deliver(device, std::move(fn));
}

void TunnelMqtt::deliver(const std::string& device, std::function<void()> fn)
{
    Occupancy::Pass pass(m_gate);
    if (!pass)
        return;
    m_manager.queue_on_main([weak = weak_from_this(), device, fn = std::move(fn)] {
        std::shared_ptr<TunnelMqtt> self = weak.lock();
        if (!self)
            return;
        // The host callbacks in fn may destroy the agent: it is freed only
        // once this work is done with it.
        AgentUse use(self->m_life);
        if (!use)
            return;
        Occupancy::Pass inside(self->m_gate);
        if (!inside)
            return;
        {
            std::lock_guard<std::mutex> lock(self->m_mutex);
            if (!self->m_attached || self->m_device != device)
                return;
        }
        try {
            fn();
        } catch (const std::exception& e) {
            get_logger()->error("TunnelMqtt: main-thread work failed, exception={}", e.what());
        } catch (...) {
            get_logger()->error("TunnelMqtt: main-thread work failed");
        }
    });
}

void TunnelMqtt::flush_posts()
{
    std::vector<std::pair<std::string, std::function<void()>>> posts;
    {
        std::lock_guard<std::mutex> lock(m_posts_mutex);
        posts.swap(m_posts);
    }
    for (auto& [device, fn] : posts)
        deliver(device, std::move(fn));
}

// ---- The account manager's handlers -----------------------------------------------

TunnelMqtt::MessageHandler tunnel_message_handler(AccountManager& manager)
{
    return [&manager](const std::string& topic, const std::string& payload) {
        deliver_cloud_message(manager, topic, payload);
    };
}

TunnelMqtt::StatusHandler tunnel_status_handler(AccountManager& manager)
{
    return [&manager](int status, const std::string&) {
        const std::string device = manager.m_tunnel ? manager.m_tunnel->device() : std::string();
        if (device.empty() || device != manager.get_monitor_machine())
            return;
        if (status == 0) {
            manager.del_subscribe(device);
            manager.call_host(&AccountManager::on_printer_connected_fn, "tunnel/" + device);
        } else {
            manager.add_subscribe(device);
            manager.call_host(&AccountManager::on_printer_connected_fn, device);
        }
    };
}

} // namespace ZVF
