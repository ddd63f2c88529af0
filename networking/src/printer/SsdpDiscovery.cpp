#include "printer/SsdpDiscovery.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/Logging.h"

namespace ZVF {

namespace {

constexpr int kWaitSliceMs = 500;
constexpr int64_t kCycleMs = 4999;
constexpr int64_t kNeighborTimeoutMs = 150000;

void copy_setting(char* field, size_t size, const char* value)
{
    snprintf(field, size, "%s", value);
}

} // namespace

SsdpDiscovery::SsdpDiscovery(std::shared_ptr<AgentLife> life) : m_ctx(lssdp_ctx_init()), m_life(std::move(life))
{
    m_ctx.owner = this;
    m_ctx.port = kSsdpPort;
    copy_setting(m_ctx.search_target, sizeof(m_ctx.search_target), kPrinterSearchTarget);
    copy_setting(m_ctx.unique_service_name, sizeof(m_ctx.unique_service_name), "slicer_service_name");
    copy_setting(m_ctx.location_suffix, sizeof(m_ctx.location_suffix), ":5678");
    m_ctx.neighbor_timeout = kNeighborTimeoutMs;
    m_ctx.debug = false;
    m_ctx.interface_changed_callback = show_interface_list_and_rebind_socket;
    m_ctx.neighbor_list_changed_callback = show_neighbor_list;
    m_ctx.packet_received_callback = on_packet_received;
    lssdp_set_log_callback(log_callback);
}

SsdpDiscovery::~SsdpDiscovery()
{
    {
        std::lock_guard<std::mutex> control(m_control_mutex);
        if (on_discovery_thread()) {
            // Destroyed from the host's callback on an engine made without
            // an agent (an agent is never freed on this thread): this
            // thread cannot wait for itself.
            get_logger()->info("ssdp: stop()");
            m_running = false;
            m_stop = true;
            if (m_thread.joinable())
                m_thread.detach();
        } else {
            // After the agent's shutdown the stop is done; a thread it did
            // not see end is joined here.
            if (!m_shut_down)
                stop_locked();
            join_leftover_locked();
        }
    }
    lssdp_socket_close(&m_ctx);
    std::lock_guard<std::mutex> lock(m_callback_mutex);
    on_ssdp_msg_fn = nullptr;
}

bool SsdpDiscovery::on_discovery_thread() const
{
    return m_thread_id.load() == std::this_thread::get_id();
}

bool SsdpDiscovery::start()
{
    if (on_discovery_thread()) {
        // From the host's callback, on the discovery thread itself: the stop
        // cannot join this thread, which simply goes on as the discovery, so
        // no second thread ever runs over the same engine context. A stop
        // that a host thread has begun meanwhile wins: this thread ends.
        get_logger()->info("ssdp: stop()");
        {
            std::lock_guard<std::mutex> state(m_state_mutex);
            if (m_host_stopping)
                return true;
            m_running = true;
            m_stop = false;
        }
        lssdp_network_interface_update(&m_ctx);
        return true;
    }

    std::lock_guard<std::mutex> lock(m_control_mutex);
    stop_locked();
    join_leftover_locked();
    {
        std::lock_guard<std::mutex> state(m_state_mutex);
        m_running = true;
        // Cleared here and only here, before the thread exists: a stop()
        // right after start() then always ends the new thread.
        m_stop = false;
    }
    lssdp_network_interface_update(&m_ctx);
    {
        std::lock_guard<std::mutex> done(m_done_mutex);
        m_thread_done = false;
    }
    try {
        m_thread = std::thread([this] {
            m_thread_id = std::this_thread::get_id();
            ssdp_thread();
            m_thread_id = std::thread::id();
            std::lock_guard<std::mutex> done(m_done_mutex);
            m_thread_done = true;
            m_done_cv.notify_all();
        });
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> done(m_done_mutex);
        m_thread_done = true;
        get_logger()->info("SsdpDiscovery::start_discover(), exception={}", e.what());
    }
    return true;
}

bool SsdpDiscovery::stop()
{
    if (on_discovery_thread()) {
        // Asked from the host's callback: the thread ends after it returns;
        // whoever starts or destroys the engine next joins it.
        get_logger()->info("ssdp: stop()");
        std::lock_guard<std::mutex> state(m_state_mutex);
        if (m_running) {
            m_running = false;
            m_stop = true;
        }
        return true;
    }
    std::lock_guard<std::mutex> lock(m_control_mutex);
    return stop_locked();
}

bool SsdpDiscovery::stop(std::chrono::steady_clock::time_point deadline)
{
    if (on_discovery_thread())
        return stop();
    std::lock_guard<std::mutex> lock(m_control_mutex);
    return stop_locked(deadline);
}

void SsdpDiscovery::shutdown(std::chrono::steady_clock::time_point deadline)
{
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        on_ssdp_msg_fn = nullptr;
    }
    if (on_discovery_thread()) {
        stop();
        return;
    }
    // A thread in a host callback may take its time: it is joined by the
    // destructor then, which the agent's free reaches once it is done.
    std::lock_guard<std::mutex> control(m_control_mutex);
    m_shut_down = true;
    stop_locked(deadline);
}

bool SsdpDiscovery::stop_locked(std::chrono::steady_clock::time_point deadline)
{
    get_logger()->info("ssdp: stop()");
    {
        std::lock_guard<std::mutex> state(m_state_mutex);
        if (!m_running)
            return true;
        m_running = false;
        m_stop = true;
        // Until the join is over, a start() from the host's callback on the
        // discovery thread must not take the stop back.
        m_host_stopping = true;
    }
    bool ended = true;
    if (deadline != std::chrono::steady_clock::time_point::max()) {
        std::unique_lock<std::mutex> done(m_done_mutex);
        ended = m_done_cv.wait_until(done, deadline, [&] { return m_thread_done; });
    }
    // Not ended by the deadline: the thread is joined as a leftover.
    if (!ended)
        return true;
    try {
        if (m_thread.joinable())
            m_thread.join();
    } catch (const std::exception& e) {
        get_logger()->info("SsdpDiscovery::stop_discover(), exception={}", e.what());
    }
    std::lock_guard<std::mutex> state(m_state_mutex);
    m_host_stopping = false;
    return true;
}

void SsdpDiscovery::join_leftover_locked()
{
    // A thread told to end by a stop on the discovery thread itself, or
    // one that a bounded stop did not see end.
    if (m_thread.joinable()) {
        m_stop = true;
        m_thread.join();
    }
    std::lock_guard<std::mutex> state(m_state_mutex);
    m_host_stopping = false;
}

void SsdpDiscovery::ssdp_thread()
{
    do {
        if (m_ctx.sock < 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }

        // poll rather than select: the socket's descriptor may lie above
        // FD_SETSIZE in a host with many open files.
        struct pollfd wait = {};
        wait.fd = m_ctx.sock;
        wait.events = POLLIN;
        const int ret = poll(&wait, 1, kWaitSliceMs);
        if (ret < 0) {
            // A signal delivered to this thread is no reason to end discovery.
            if (errno == EINTR)
                continue;
            get_logger()->info("select error, ret={}", ret);
            return;
        }
        if (ret > 0)
            lssdp_socket_read(&m_ctx);

        const int64_t now = get_current_time();
        if (now < 0) {
            printf("got invalid timestamp %lld\n", static_cast<long long>(now));
            return;
        }
        if (now - m_last_cycle_time > kCycleMs) {
            lssdp_network_interface_update(&m_ctx);
            lssdp_send_msearch(&m_ctx);
            lssdp_neighbor_check_timeout(&m_ctx);
            m_last_cycle_time = now;
        }
    } while (!m_stop);
}

void SsdpDiscovery::parse_sdp_message(const char* data, unsigned int length)
{
    try {
        lssdp_packet packet;
        if (lssdp_packet_parser(data, length, &packet) < 0)
            return;

        // Printers may append to the search target; only its start counts.
        if (strncmp(packet.st, m_ctx.search_target, strlen(m_ctx.search_target)) != 0) {
            get_logger()->error("SsdpDiscovery: mismatch packet.st={}", packet.st);
            return;
        }

        nlohmann::json record = nlohmann::json::object();
        record["dev_name"] = packet.DevName;
        record["dev_type"] = packet.DevModel;
        record["dev_signal"] = packet.DevSignal;
        record["dev_ip"] = packet.location;
        record["dev_id"] = packet.usn;
        record["connect_type"] = packet.DevConnect;
        record["sec_link"] = packet.Devseclink;
        record["bind_state"] = packet.DevBind;

        if (m_stop)
            return;
        // Counted in the agent: a destroy from the callback frees it only
        // once this thread has left the engine.
        AgentUse use(m_life);
        if (!use)
            return;
        OnSsdpMsgFn fn;
        {
            std::lock_guard<std::mutex> lock(m_callback_mutex);
            fn = on_ssdp_msg_fn;
        }
        if (fn)
            fn(record.dump());
    } catch (const std::exception& e) {
        get_logger()->error("SsdpDiscovery::parse_sdp_message, exception={}", exception_text(e));
    } catch (...) {
        get_logger()->error("SsdpDiscovery::parse_sdp_message, exception!");
    }
}

void SsdpDiscovery::set_on_ssdp_msg_fn(OnSsdpMsgFn fn)
{
    OnSsdpMsgFn old;
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        old = std::move(on_ssdp_msg_fn);
        on_ssdp_msg_fn = std::move(fn);
    }
    // The old function object dies here, outside the lock.
}

int show_interface_list_and_rebind_socket(lssdp_ctx* lssdp)
{
    get_logger()->info("Network Interface List: {}", lssdp->interface_num);
    for (size_t i = 0; i < lssdp->interface_num; i++)
        printf("%zu. %-6s: %s\n", i + 1, lssdp->interface[i].name, lssdp->interface[i].ip);
    printf("%s\n", lssdp->interface_num == 0 ? "Empty" : "");

    const int result = lssdp_socket_create(lssdp);
    if (result != 0) {
        get_logger()->info("SSDP create socket failed {}", result);
        return -1;
    }
    return 0;
}

int show_neighbor_list(lssdp_ctx* lssdp)
{
    if (!lssdp->debug)
        return 0;
    int index = 0;
    for (lssdp_nbr* nbr = lssdp->neighbor_list; nbr != nullptr; nbr = nbr->next, index++) {
        get_logger()->trace("ssdp list {} ip = {}, name = {}", index, nbr->location, nbr->usn);
    }
    return 0;
}

int on_packet_received(lssdp_ctx* lssdp, const char* data, size_t length)
{
    auto logger = get_logger();
    if (logger->should_log(spdlog::level::trace)) {
        logger->trace("ssdp_mac: on_packet_received, packet = {}, size = {}", std::string_view(data, length),
                      length);
    }
    if (lssdp->owner == nullptr)
        return -1;
    lssdp->owner->parse_sdp_message(data, static_cast<unsigned int>(length));
    return 0;
}

void log_callback(const char*, const char* tag, int level, int, const char*, const char* message)
{
    const char* word = "DEBUG";
    switch (level) {
    case LSSDP_LOG_INFO:
        word = "INFO";
        break;
    case LSSDP_LOG_WARN:
        word = "WARN";
        break;
    case LSSDP_LOG_ERROR:
        word = "ERROR";
        break;
    default:
        break;
    }
    auto logger = get_logger();
    if (!logger->should_log(spdlog::level::trace))
        return;
    // The log escapes network text in a message, and the line feed that
    // ends every engine message, once it has masked the line.
    logger->trace("level={}, tag={}, msg={}", word, tag, message);
}

} // namespace ZVF
