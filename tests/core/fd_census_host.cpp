// A host that takes a census of the descriptors opened in its process while
// the plug-in works: it signs in (a save of the configuration), connects the
// cloud's broker and a LAN printer over TLS, discovers, opens the printer's
// camera over P2P through the stream source, prints on the printer (a 3MF
// to its FTP server over TLS), stores a G-code file there, prints through
// the cloud (3MFs to object storage), rates a model with a photo, uploads
// the usage-tracking archive, and destroys the agent.
//
//   fd_census_host SETUP_JSON
//
// A host thread lists /proc/self/fd about every millisecond and reads each
// new descriptor's FD_CLOEXEC (fcntl F_GETFD) as it appears, with what it
// is (the link's target; a socket's domain, type and peer). A listing can
// miss one that lives for a moment (a file read in one go, a save), so every
// close, and every change of the flag (fcntl F_SETFD, ioctl FIOCLEX and
// FIONCLEX), of the host thread that drives the plug-in and of every thread
// started from it waits for the census first (a seccomp filter that hands
// them to it): a descriptor is always seen while it exists, and its flag
// then is the flag it was opened with, since those calls are the only ones
// that change it. What the process held before it loaded the plug-in is
// the host's, and left out.
//
// The census, one JSON object a line, goes to the setup's "report" file;
// each step's result to standard error. Exits 0 when the census ran, 3 when
// this kernel hands no system calls to a process of its own (the test then
// skips), else 1.

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugin_loader.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& why, int status = 1)
{
    std::fprintf(stderr, "fd_census_host: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(status);
}

// One descriptor as the census saw it first.
struct Seen {
    int fd = -1;
    bool cloexec = false;
    // Where it was first seen: in a listing, at its close, or as its flag
    // was about to change.
    enum class How { listing, close, flag_change } how = How::listing;
    // A later call cleared the flag.
    bool flag_cleared = false;
    bool closed = false;
    char target[256] = {};
    // A socket's.
    int domain = -1;
    int type = -1;
    char local[108] = {};
    char peer[108] = {};
    // Which object it is: a number of a descriptor closing may show in a
    // listing until the close is done.
    dev_t dev = 0;
    ino_t ino = 0;
};

// The census looks at other threads' descriptors by number, through the
// kernel itself: a sanitizer would take each look for a use of the
// descriptor that races with the thread that made it.
namespace raw {
int fstat(int fd, struct stat* status)
{
    return static_cast<int>(::syscall(SYS_fstat, fd, status));
}
int flags(int fd)
{
    return static_cast<int>(::syscall(SYS_fcntl, fd, F_GETFD));
}
ssize_t readlink(const char* path, char* target, size_t room)
{
    return static_cast<ssize_t>(::syscall(SYS_readlink, path, target, room));
}
int getsockopt(int fd, int option, int* value)
{
    socklen_t size = sizeof *value;
    return static_cast<int>(::syscall(SYS_getsockopt, fd, SOL_SOCKET, option, value, &size));
}
int getsockname(int fd, sockaddr_storage* address, socklen_t* size)
{
    return static_cast<int>(::syscall(SYS_getsockname, fd, address, size));
}
int getpeername(int fd, sockaddr_storage* address, socklen_t* size)
{
    return static_cast<int>(::syscall(SYS_getpeername, fd, address, size));
}
} // namespace raw

// Descriptor numbers the census keeps track of.
constexpr int kMaxFd = 1 << 16;

// The census. Its thread allocates nothing and takes no lock while a call
// waits for it: the waiting thread may hold any lock of the C library or of
// a sanitizer's runtime.
class Census {
public:
    Census() : m_current(kMaxFd, -1), m_closing(kMaxFd, 0), m_host(kMaxFd, false) { m_seen.reserve(kCapacity); }

    // Starts the thread, which takes the process's descriptors so far as the host's.
    void start()
    {
        // It answers the calls that wait for it until the process ends.
        std::thread([this] { run(); }).detach();
        while (!m_ready.load())
            std::this_thread::sleep_for(1ms);
    }

    // Hands every close and flag change of the calling thread, and of the
    // threads it starts from then on, to the census thread (started
    // before, and therefore not filtered itself). False with the reason
    // when the kernel refuses. Before begin(): the listener is the host's.
    bool filter_this_thread(std::string& why)
    {
        // Every close; fcntl's F_SETFD; ioctl's FIOCLEX and FIONCLEX.
        std::vector<sock_filter> program;
        const auto stmt = [&](unsigned short c, unsigned k) { program.push_back(BPF_STMT(c, k)); };
        const auto jump = [&](unsigned short c, unsigned k, unsigned char t, unsigned char f) {
            program.push_back(BPF_JUMP(c, k, t, f));
        };
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)); // 0
        jump(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0);            // 1
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);                            // 2
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr));   // 3
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 9, 0);                   // 4 -> 14
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 2, 0);                   // 5 -> 8
        jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 3, 0);                   // 6 -> 10
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);                            // 7
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])); // 8
        jump(BPF_JMP | BPF_JEQ | BPF_K, F_SETFD, 4, 3);                      // 9 -> 14 / 13
        stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])); // 10
        jump(BPF_JMP | BPF_JEQ | BPF_K, FIOCLEX, 2, 0);                      // 11 -> 14
        jump(BPF_JMP | BPF_JEQ | BPF_K, FIONCLEX, 1, 0);                     // 12 -> 14
        stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);                            // 13
        stmt(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF);                       // 14
        struct sock_fprog prog = {static_cast<unsigned short>(program.size()), program.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
            why = std::string("no_new_privs: ") + std::strerror(errno);
            return false;
        }
        const long listener = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
        if (listener < 0) {
            why = std::string("seccomp: ") + std::strerror(errno);
            return false;
        }
        m_listener = static_cast<int>(listener);
        return true;
    }

    // From now on, what appears is ours; the host's descriptors are those open now.
    void begin()
    {
        m_begin_requested = true;
        while (!m_recording.load())
            std::this_thread::sleep_for(1ms);
    }

    // Ends the census with a last listing; calls still wait for the thread,
    // which answers them from then on without looking.
    std::vector<Seen> end()
    {
        m_end_requested = true;
        while (!m_ended.load())
            std::this_thread::sleep_for(1ms);
        return m_seen;
    }

    // The targets seen so far that start with `prefix`; for the host's
    // thread, while the census goes on (a target is never changed once
    // published).
    std::vector<std::string> targets_under(const std::string& prefix) const
    {
        std::vector<std::string> found;
        const size_t n = m_published.load();
        for (size_t i = 0; i < n; ++i) {
            if (std::strncmp(m_seen[i].target, prefix.c_str(), prefix.size()) == 0)
                found.emplace_back(m_seen[i].target);
        }
        return found;
    }

    size_t dropped() const { return m_dropped; }

private:
    static constexpr size_t kCapacity = 20000;

    void run()
    {
        m_dir = opendir("/proc/self/fd");
        if (m_dir == nullptr)
            fail("cannot list /proc/self/fd");
        m_ready = true;
        auto last_listing = Clock::now();
        for (;;) {
            const int listener = m_listener.load();
            if (listener >= 0) {
                struct pollfd wait = {listener, POLLIN, 0};
                if (::poll(&wait, 1, 1) > 0 && (wait.revents & POLLIN) != 0)
                    serve(listener);
            } else {
                std::this_thread::sleep_for(1ms);
            }
            if (m_begin_requested.load() && !m_recording.load()) {
                take_the_hosts();
                m_recording = true;
            }
            if (m_recording.load() && !m_ended.load()) {
                const bool ending = m_end_requested.load();
                if (ending || Clock::now() - last_listing >= 1ms) {
                    list();
                    last_listing = Clock::now();
                }
                if (ending)
                    m_ended = true;
            }
        }
    }

    template <typename Each>
    void each_listed(Each each)
    {
        rewinddir(m_dir);
        const int own = dirfd(m_dir);
        while (const dirent* entry = readdir(m_dir)) {
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
                continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != own && fd >= 0 && fd < kMaxFd)
                each(fd);
        }
    }

    void take_the_hosts()
    {
        each_listed([this](int fd) { m_host[static_cast<size_t>(fd)] = true; });
        m_host[static_cast<size_t>(m_listener.load())] = true;
    }

    void list()
    {
        each_listed([this](int fd) {
            if (m_host[static_cast<size_t>(fd)])
                return;
            const int index = m_current[static_cast<size_t>(fd)];
            if (index >= 0) {
                find_peer(m_seen[static_cast<size_t>(index)]);
                return;
            }
            if (m_closing[static_cast<size_t>(fd)] != 0) {
                // Answered, and maybe not closed yet: the same object is
                // not new. (A new open of the same file under the same
                // number is then seen at its close.)
                struct stat status {};
                if (raw::fstat(fd, &status) == 0 && status.st_ino == m_closing[static_cast<size_t>(fd)])
                    return;
                m_closing[static_cast<size_t>(fd)] = 0;
            }
            observe(fd, Seen::How::listing);
        });
    }

    // No descriptor can close while this runs: every close waits for this thread.
    Seen* observe(int fd, Seen::How how)
    {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        Seen seen;
        const ssize_t n = raw::readlink(path, seen.target, sizeof seen.target - 1);
        const int flags = raw::flags(fd);
        if (n <= 0 || flags < 0)
            return nullptr;
        if (m_seen.size() == kCapacity) {
            ++m_dropped;
            return nullptr;
        }
        seen.fd = fd;
        seen.cloexec = (flags & FD_CLOEXEC) != 0;
        seen.how = how;
        struct stat status {};
        if (raw::fstat(fd, &status) == 0) {
            seen.dev = status.st_dev;
            seen.ino = status.st_ino;
        }
        if (std::strncmp(seen.target, "socket:", 7) == 0) {
            raw::getsockopt(fd, SO_DOMAIN, &seen.domain);
            raw::getsockopt(fd, SO_TYPE, &seen.type);
            sockaddr_storage address{};
            socklen_t size = sizeof address;
            if (raw::getsockname(fd, &address, &size) == 0)
                address_text(address, size, seen.local, sizeof seen.local);
            find_peer(seen);
        }
        m_seen.push_back(seen);
        m_current[static_cast<size_t>(fd)] = static_cast<int>(m_seen.size() - 1);
        m_published = m_seen.size();
        return &m_seen.back();
    }

    // A socket's peer, once it has one.
    static void find_peer(Seen& seen)
    {
        if (seen.domain < 0 || seen.peer[0] != '\0')
            return;
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (raw::getpeername(seen.fd, &address, &size) == 0)
            address_text(address, size, seen.peer, sizeof seen.peer);
    }

    // "address:port", or "unix:" and the path (none for an unnamed socket,
    // such as a socket pair's end).
    static void address_text(const sockaddr_storage& address, socklen_t size, char* text, size_t room)
    {
        if (address.ss_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
            char host[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
            std::snprintf(text, room, "%s:%u", host, ntohs(in->sin_port));
        } else if (address.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
            char host[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
            std::snprintf(text, room, "[%s]:%u", host, ntohs(in6->sin6_port));
        } else if (address.ss_family == AF_UNIX) {
            const auto* un = reinterpret_cast<const sockaddr_un*>(&address);
            const size_t length = size > offsetof(sockaddr_un, sun_path) ? size - offsetof(sockaddr_un, sun_path) : 0;
            std::snprintf(text, room, "unix:%.*s", static_cast<int>(length),
                          length > 0 && un->sun_path[0] != '\0' ? un->sun_path : "");
        }
    }

    void serve(int listener)
    {
        struct seccomp_notif call;
        std::memset(&call, 0, sizeof call);
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
            return;
        if (m_recording.load() && !m_ended.load() && in_this_process(static_cast<pid_t>(call.pid))) {
            const int fd = static_cast<int>(call.data.args[0]);
            if (fd >= 0 && fd < kMaxFd) {
                if (call.data.nr == __NR_close)
                    closing(fd);
                else if (call.data.nr == __NR_fcntl)
                    flag_changing(fd, (call.data.args[2] & FD_CLOEXEC) == 0);
                else
                    flag_changing(fd, call.data.args[1] == FIONCLEX);
            }
        }
        struct seccomp_notif_resp answer;
        std::memset(&answer, 0, sizeof answer);
        answer.id = call.id;
        answer.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &answer);
    }

    // A thread of this process (a child forked by a library would be filtered too).
    static bool in_this_process(pid_t tid)
    {
        if (tid == ::getpid())
            return true;
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tid));
        struct stat status {};
        return ::stat(path, &status) == 0;
    }

    void closing(int fd)
    {
        if (m_host[static_cast<size_t>(fd)]) {
            // The number is free for a descriptor of ours from now on.
            m_host[static_cast<size_t>(fd)] = false;
            return;
        }
        Seen* seen = nullptr;
        const int index = m_current[static_cast<size_t>(fd)];
        if (index >= 0)
            seen = &m_seen[static_cast<size_t>(index)];
        else
            seen = observe(fd, Seen::How::close);
        if (seen == nullptr)
            return;
        find_peer(*seen);
        seen->closed = true;
        m_current[static_cast<size_t>(fd)] = -1;
        m_closing[static_cast<size_t>(fd)] = seen->ino;
    }

    void flag_changing(int fd, bool clears)
    {
        if (m_host[static_cast<size_t>(fd)])
            return;
        const int index = m_current[static_cast<size_t>(fd)];
        Seen* seen = index >= 0 ? &m_seen[static_cast<size_t>(index)] : observe(fd, Seen::How::flag_change);
        if (seen != nullptr && clears)
            seen->flag_cleared = true;
    }

    DIR* m_dir = nullptr;
    std::atomic<int> m_listener{-1};
    std::atomic<bool> m_ready{false};
    std::atomic<bool> m_begin_requested{false};
    std::atomic<bool> m_recording{false};
    std::atomic<bool> m_end_requested{false};
    std::atomic<bool> m_ended{false};
    std::vector<Seen> m_seen;
    std::atomic<size_t> m_published{0};
    size_t m_dropped = 0;
    // Per descriptor number: its entry in m_seen while open, else -1.
    std::vector<int> m_current;
    // Per descriptor number: the object of the close last answered.
    std::vector<ino_t> m_closing;
    // Per descriptor number: held by the host since before the census began.
    std::vector<bool> m_host;
};

const char* how_text(Seen::How how)
{
    switch (how) {
    case Seen::How::listing:
        return "listing";
    case Seen::How::close:
        return "close";
    case Seen::How::flag_change:
        return "flag change";
    }
    return "";
}

struct Setup {
    nlohmann::json json;
    std::string operator[](const char* key) const { return json.at(key).get<std::string>(); }
};

void step(const char* what, int result)
{
    std::fprintf(stderr, "fd_census_host: %s -> %d\n", what, result);
}

template <typename Ready>
bool wait_for(Ready ready, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (!ready()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::atomic<bool> g_server_up{false};
std::atomic<bool> g_printer_up{false};

// The plug-in's work, as a slicer does it. Opens nothing of the host's own.
void work(const zvf_tools::Plugin& plugin, const Setup& setup, const Census& census)
{
#define CALL(name) ZVF_EXPORT(plugin, name)
    void* agent = CALL(zelvo_network_create_agent)();
    if (agent == nullptr)
        fail("no agent");
    CALL(zelvo_network_set_config_dir)(agent, setup["config_dir"]);
    CALL(zelvo_network_init_log)(agent);
    CALL(zelvo_network_set_cert_file)(agent, setup["cert_dir"], "cloud.cer");
    CALL(zelvo_network_set_country_code)(agent, "US");
    CALL(zelvo_network_set_on_server_connected_fn)(agent, [](int code, int) {
        if (code == 0)
            g_server_up = true;
    });
    CALL(zelvo_network_set_on_local_connect_fn)(agent, [](int state, std::string, std::string) {
        if (state == 0)
            g_printer_up = true;
    });
    step("start", CALL(zelvo_network_start)(agent));
    // A save of the configuration, then requests with the renewed token.
    step("change_user", CALL(zelvo_network_change_user)(agent, setup["sign_in"]));
    int identifier = 0;
    step("get_user_info", CALL(zelvo_network_get_user_info)(agent, &identifier));

    step("connect_server", CALL(zelvo_network_connect_server)(agent));
    step("cloud connected", wait_for([] { return g_server_up.load(); }, 20s) ? 0 : -1);
    const std::string printer = setup["printer"];
    step("connect_printer", CALL(zelvo_network_connect_printer)(agent, printer, setup["lan_address"],
                                                                setup["lan_user"], setup["access_code"], true));
    step("printer connected", wait_for([] { return g_printer_up.load(); }, 20s) ? 0 : -1);
    step("start_discovery", CALL(zelvo_network_start_discovery)(agent, true, false) ? 0 : -1);

    // The printer's camera through the stream source: the cloud names it,
    // and our P2P layer finds it in the device map.
    static std::mutex url_mutex;
    static std::string camera_url;
    step("get_camera_url", CALL(zelvo_network_get_camera_url)(agent, printer, [](std::string url) {
        std::lock_guard<std::mutex> lock(url_mutex);
        camera_url = std::move(url);
    }));
    const auto url = [] {
        std::lock_guard<std::mutex> lock(url_mutex);
        return camera_url;
    };
    step("camera URL", wait_for([&] { return !url().empty(); }, 20s) ? 0 : -1);
    const ZelvoLib* source = CALL(zelvolib_get)();
    Zelvo_TunnelHandle camera = nullptr;
    if (source != nullptr && source->Zelvo_Create(&camera, url().c_str()) == 0) {
        int opened = source->Zelvo_Open(camera);
        const auto deadline = Clock::now() + 10s;
        while (opened == 2 && Clock::now() < deadline) {
            std::this_thread::sleep_for(2ms);
            opened = source->Zelvo_Open(camera);
        }
        step("Zelvo_Open", opened);
        source->Zelvo_Close(camera);
        source->Zelvo_Destroy(camera);
    } else {
        step("Zelvo_Create", -1);
    }

    const auto no_updates = [](int, int, std::string) {};
    const auto never = [] { return false; };
    ZVF::PrintParams lan;
    lan.dev_id = printer;
    lan.project_name = "Census plate";
    lan.plate_index = 1;
    lan.gcode_3mf_path = setup["lan_3mf"];
    lan.file_origin = "from_normal";
    lan.dev_ip = setup["ftp_address"];
    lan.ftp_use_tls = true;
    lan.ftp_user = setup["ftp_user"];
    lan.ftp_password = setup["ftp_password"];
    step("start_local_print", CALL(zelvo_network_start_local_print)(agent, lan, no_updates, never));
    ZVF::PrintParams gcode = lan;
    gcode.project_name = "Census G-code";
    gcode.gcode_3mf_path = setup["gcode"];
    step("start_send_gcode_to_sdcard", CALL(zelvo_network_start_send_gcode_to_sdcard)(agent, gcode, no_updates, never));

    ZVF::PrintParams cloud;
    cloud.dev_id = printer;
    cloud.project_name = "Census bracket";
    cloud.profile_name = "0.2mm Standard";
    cloud.plate_index = 1;
    cloud.config_3mf_path = setup["cloud_config_3mf"];
    cloud.gcode_3mf_path = setup["cloud_plate_3mf"];
    step("start_print", CALL(zelvo_network_start_print)(agent, cloud, no_updates, never));

    std::string config;
    unsigned status = 0;
    std::string body;
    step("get_oss_config", CALL(zelvo_network_get_oss_config)(agent, config, "US", status, body));
    std::string picture = setup["photo"];
    step("put_rating_picture_oss",
         CALL(zelvo_network_put_rating_picture_oss)(agent, config, picture, setup["model"], 1, status, body));

    // A whole batch, which the plug-in stores and uploads at once.
    for (int i = 0; i < 100; ++i)
        CALL(zelvo_network_track_event)(agent, "census_event", "{\"i\":" + std::to_string(i) + "}");
    step("track_enable", CALL(zelvo_network_track_enable)(agent, true));
    // Uploaded once the plug-in has read the stored archive and removed it
    // (looked at without opening anything).
    const std::string track = setup["config_dir"] + "/track/";
    const auto archive_gone = [&] {
        for (const std::string& target : census.targets_under(track)) {
            struct stat status {};
            if (target.compare(track.size(), 7, ".store-") != 0 && ::stat(target.c_str(), &status) != 0)
                return true;
        }
        return false;
    };
    step("tracking archive uploaded", wait_for(archive_gone, 30s) ? 0 : -1);
    step("track_enable(false)", CALL(zelvo_network_track_enable)(agent, false));
    step("destroy_agent", CALL(zelvo_network_destroy_agent)(agent));
#undef CALL
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fd_census_host SETUP_JSON\n");
        return 2;
    }
    Setup setup;
    {
        std::ifstream in(argv[1]);
        setup.json = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    // Never destroyed: its thread answers calls until the process has ended.
    Census& census = *new Census;
    census.start();
    // The plug-in is loaded and driven on a host thread whose calls, and
    // those of every thread started from it, wait for the census; this
    // thread's do not, so that the end of the process (a leak check that
    // stops every thread, the census's among them) never waits for it.
    enum class Filter { pending, installed, refused };
    std::atomic<Filter> filter{Filter::pending};
    std::atomic<bool> go{false};
    std::string why;
    std::thread host([&] {
        filter = census.filter_this_thread(why) ? Filter::installed : Filter::refused;
        if (filter == Filter::refused)
            return;
        while (!go.load())
            std::this_thread::sleep_for(1ms);
        zvf_tools::Plugin plugin(setup["plugin"]);
        work(plugin, setup, census);
    });
    while (filter.load() == Filter::pending)
        std::this_thread::sleep_for(1ms);
    if (filter.load() == Filter::refused) {
        host.join();
        fail("the kernel hands no system calls to this process: " + why, 3);
    }
    census.begin();
    go = true;
    host.join();
    const std::vector<Seen> seen = census.end();
    std::ofstream report(setup["report"]);
    for (const Seen& s : seen) {
        const nlohmann::json line = {{"fd", s.fd},
                                     {"cloexec", s.cloexec},
                                     {"how", how_text(s.how)},
                                     {"flag_cleared", s.flag_cleared},
                                     {"closed", s.closed},
                                     {"target", s.target},
                                     {"domain", s.domain},
                                     {"type", s.type},
                                     {"local", s.local},
                                     {"peer", s.peer}};
        report << line.dump() << "\n";
    }
    report.close();
    std::fprintf(stderr, "fd_census_host: %zu descriptors, %zu not kept\n", seen.size(), census.dropped());
    return census.dropped() == 0 && report ? 0 : 1;
}
