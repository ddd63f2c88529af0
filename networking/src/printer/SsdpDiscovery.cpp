#include "printer/SsdpDiscovery.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>

#include <nlohmann/json.hpp>

#include "core/Logging.h"
#include "core/ProcessEnd.h"
#include "StartThread.h"

namespace ZVF {

namespace {

constexpr int kWaitSliceMs = 500;
constexpr int kNoSocketWaitMs = 1000;
constexpr int64_t kCycleMs = 4999;
constexpr int64_t kNeighborTimeoutMs = 150000;
// How long a host's stop waits for the thread. Woken, it ends within one
// step of the engine, or once the host's callback in progress returns,
// which a callback that takes its time (it may wait for the very thread
// that stops) is not waited for beyond.
constexpr auto kStopWait = std::chrono::milliseconds(500);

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
    m_wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0)
        get_logger()->warn("ssdp: no wake descriptor, errno={}: a stop waits for the thread's next pass", errno);
}

SsdpDiscovery::~SsdpDiscovery()
{
    // Never on the discovery thread and never while the host's callback
    // runs on it (the agent is freed only once no callback of it runs, and
    // not on a thread that it would have to join): the thread ends at once.
    m_run.close();
    {
        std::lock_guard<std::mutex> state(m_state_mutex);
        m_running = false;
        m_stop = true;
        wake();
    }
    m_run.wait(Clock::time_point::max());
    if (m_thread.joinable())
        m_thread.join();
    lssdp_socket_close(&m_ctx);
    if (m_wake_fd >= 0)
        close(m_wake_fd);
    set_on_ssdp_msg_fn(nullptr);
}

bool SsdpDiscovery::on_discovery_thread() const
{
    return m_thread_id.load() == std::this_thread::get_id();
}

bool SsdpDiscovery::start()
{
    // Every start stops first, as far as the host can tell.
    get_logger()->info("ssdp: stop()");
    std::thread ended;
    {
        std::lock_guard<std::mutex> state(m_state_mutex);
        const bool from_callback = on_discovery_thread();
        if (from_callback && m_host_stopped)
            return true;
        if (m_run.closed())
            return true;
        // Counted in the run, then the process's end looked at: once it
        // has begun, discovery does not start again (its stop at the end
        // takes this lock, so a start either comes before it or sees it).
        Occupancy::Hold hold = process_end::hold_new(m_run);
        if (!hold)
            return true;
        if (!from_callback)
            m_host_stopped = false;
        m_running = true;
        m_stop = false;
        if (m_thread_live) {
            // The thread goes on as the discovery, once the host's callback
            // that it may be in (this call perhaps) has returned; only it
            // touches the engine's context meanwhile.
            m_refresh = true;
            wake();
            return true;
        }
        ended = std::move(m_thread);
        lssdp_network_interface_update(&m_ctx);
        try {
            m_thread = zvf_threads::start(&SsdpDiscovery::thread_main, this, std::move(hold));
            m_thread_live = true;
        } catch (const std::exception& e) {
            get_logger()->info("SsdpDiscovery::start_discover(), exception={}", e.what());
        }
    }
    // Past its last decision: it only has to return.
    if (ended.joinable())
        ended.join();
    return true;
}

bool SsdpDiscovery::stop()
{
    return stop(Clock::now() + kStopWait);
}

bool SsdpDiscovery::stop(Clock::time_point deadline)
{
    get_logger()->info("ssdp: stop()");
    {
        std::lock_guard<std::mutex> state(m_state_mutex);
        if (!m_running)
            return true;
        m_running = false;
        m_stop = true;
        wake();
        // From the host's callback: the thread ends once it returns, and
        // whoever starts, stops or frees the engine next joins it.
        if (on_discovery_thread())
            return true;
        // Until the thread has ended, a start from its callback does not
        // take this stop back.
        m_host_stopped = m_thread_live;
    }
    // Not ended by the deadline: it is in the host's callback, passes
    // nothing more on and ends once that returns.
    if (m_run.wait(deadline))
        join_ended();
    return true;
}

void SsdpDiscovery::shutdown(Clock::time_point deadline)
{
    set_on_ssdp_msg_fn(nullptr);
    m_run.close();
    stop(deadline);
}

void SsdpDiscovery::join_ended()
{
    std::thread ended;
    {
        std::lock_guard<std::mutex> state(m_state_mutex);
        if (!m_thread_live)
            ended = std::move(m_thread);
    }
    if (ended.joinable())
        ended.join();
}

void SsdpDiscovery::wake()
{
    if (m_wake_fd < 0)
        return;
    const uint64_t one = 1;
    // A full counter already wakes the thread.
    [[maybe_unused]] const ssize_t written = write(m_wake_fd, &one, sizeof one);
}

void SsdpDiscovery::drain_wake()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(m_wake_fd, &count, sizeof count);
}

int SsdpDiscovery::wait(int timeout_ms)
{
    // poll rather than select: a descriptor may lie above FD_SETSIZE in a
    // host with many open files.
    struct pollfd fds[2] = {};
    nfds_t count = 0;
    const int sock = m_ctx.sock;
    if (sock >= 0)
        fds[count++] = {sock, POLLIN, 0};
    const nfds_t wake_at = count;
    if (m_wake_fd >= 0)
        fds[count++] = {m_wake_fd, POLLIN, 0};
    if (count == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        return 0;
    }
    const int ret = poll(fds, count, timeout_ms);
    if (ret <= 0)
        return ret;
    if (m_wake_fd >= 0 && fds[wake_at].revents != 0)
        drain_wake();
    return sock >= 0 && fds[0].revents != 0 ? 1 : 0;
}

void SsdpDiscovery::thread_main(Occupancy::Hold hold)
{
    m_thread_id = std::this_thread::get_id();
    for (;;) {
        const bool stopped = ssdp_thread();
        std::lock_guard<std::mutex> state(m_state_mutex);
        // A start that came after the loop saw the stop keeps it going.
        if (stopped && !m_stop)
            continue;
        m_thread_live = false;
        m_host_stopped = false;
        m_thread_id = std::thread::id();
        break;
    }
    hold.reset();
}

bool SsdpDiscovery::ssdp_thread()
{
    do {
        if (m_refresh.exchange(false))
            lssdp_network_interface_update(&m_ctx);
        if (m_ctx.sock < 0) {
            wait(kNoSocketWaitMs);
            continue;
        }

        const int ret = wait(kWaitSliceMs);
        if (ret < 0) {
            // A signal delivered to this thread is no reason to end discovery.
            if (errno == EINTR)
                continue;
            get_logger()->info("select error, ret={}", ret);
            return false;
        }
        if (ret > 0)
            lssdp_socket_read(&m_ctx);

        const int64_t now = get_current_time();
        if (now < 0) {
            printf("got invalid timestamp %lld\n", static_cast<long long>(now));
            return false;
        }
        if (now - m_last_cycle_time > kCycleMs) {
            lssdp_network_interface_update(&m_ctx);
            lssdp_send_msearch(&m_ctx);
            lssdp_neighbor_check_timeout(&m_ctx);
            m_last_cycle_time = now;
        }
    } while (!m_stop);
    return true;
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
