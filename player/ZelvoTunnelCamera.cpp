// The switchable camera source.

#include "ZelvoTunnelCamera.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "DirWatch.h"

namespace zelvo_camera_source {

constexpr size_t kUrlSegmentSize = 1024;
constexpr int kSegmentProjectId = 1000;
// The file holds one URL. Only this much of it is read; a first line that
// does not end within it could not be published whole and is refused.
constexpr size_t kMostReadOfFile = kUrlSegmentSize;
constexpr size_t kCameraPrefixLength = 7; // "camera/"
const char kStreamScheme[] = "zelvo:";
constexpr size_t kStreamSchemeLength = sizeof kStreamScheme - 1;
const char kPlaceholderUrl[] = "zelvo:///logo/camera_h264";
const char kQuitLine[] = "<quit>";
const char* const kDumpKeys[] = {"dump", "dump_h264", "dump_info"};
// An inner source that failed is made again no sooner than this: a P2P
// open blocks the reader for seconds, and a broken URL must not spin.
constexpr auto kInnerRetryInterval = std::chrono::seconds(1);

// The watch thread only marks the change; the reader does the rest.
void watch_callback(int /*id*/, dmon_action /*action*/, const char* /*dir*/, const char* file,
                    const char* /*old_file*/, void* user)
{
    static_cast<ZelvoTunnelCamera*>(user)->on_file_change(file);
}

// The directory the watch needs: the file's path up to its last separator.
std::string watched_directory(const std::string& file)
{
    const size_t cut = file.find_last_of("/\\");
    if (cut == std::string::npos)
        return ".";
    return cut == 0 ? file.substr(0, 1) : file.substr(0, cut);
}

// The file's first line without its line end, or "" with the reason in why.
// Only a regular file is read, and it is never waited on: a FIFO or device
// named by the URL would block the reader or never end.
std::string first_line_of(const std::string& file, const char** why)
{
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
        *why = "the file cannot be read";
        return "";
    }
    if (!S_ISREG(status.st_mode)) {
        *why = "not a regular file";
        return "";
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *why = "the file cannot be read";
        return "";
    }
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        *why = "not a regular file";
        return "";
    }
    char text[kMostReadOfFile];
    size_t length = 0;
    while (length < sizeof text) {
        const ssize_t n = ::read(fd, text + length, sizeof text - length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            *why = "the file cannot be read";
            return "";
        }
        if (n == 0)
            break;
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    const char* end = static_cast<const char*>(std::memchr(text, '\n', length));
    if (end == nullptr && length == sizeof text) {
        *why = "the line is too long";
        return "";
    }
    std::string line(text, end != nullptr ? static_cast<size_t>(end - text) : length);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool has_control_character(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            return true;
    }
    return false;
}

bool url_is_kind(const char* url, const char* kind)
{
    const char* name = ZelvoTunnel::kind_name(url);
    return name != nullptr && std::strcmp(name, kind) == 0;
}

// Where the path of a stream URL starts: after the scheme and any slashes.
size_t stream_path_start(const std::string& url)
{
    size_t start = kStreamSchemeLength;
    while (start < url.size() && url[start] == '/')
        ++start;
    return start;
}

// The pieces of a decoded query that carry a '=' (the source reads no
// others), in order.
std::vector<std::string> query_pieces(const std::string& decoded, size_t question)
{
    std::vector<std::string> pieces;
    if (question == std::string::npos)
        return pieces;
    for (size_t at = question + 1;;) {
        const size_t amp = decoded.find('&', at);
        std::string piece = decoded.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
        if (piece.find('=') != std::string::npos)
            pieces.push_back(std::move(piece));
        if (amp == std::string::npos)
            return pieces;
        at = amp + 1;
    }
}

bool is_dump_key(const std::string& piece)
{
    const std::string name = piece.substr(0, piece.find('='));
    for (const char* key : kDumpKeys) {
        if (name == key)
            return true;
    }
    return false;
}

// Decoded text written so that decoding gives it back.
std::string escaped_for_decoding(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '%')
            out += "%25";
        else if (c == '+')
            out += "%2B";
        else
            out.push_back(c);
    }
    return out;
}

// The URL without its dump keys. The source base decodes the URL before it
// splits the query, so keys are looked for in the decoded text: an encoded
// "&dump=" inside another value counts too. An RTSP login, which the base
// finds before decoding, goes back encoded.
std::string without_dump_keys(const std::string& url, bool* stripped)
{
    const size_t start = stream_path_start(url);
    const ZelvoTunnel::Decoded decoded = ZelvoTunnel::decode(url.c_str() + start);
    const size_t question = decoded.text.find('?');
    std::vector<std::string> kept;
    for (std::string& piece : query_pieces(decoded.text, question)) {
        if (is_dump_key(piece))
            *stripped = true;
        else
            kept.push_back(std::move(piece));
    }
    if (!*stripped)
        return url;
    std::string path = escaped_for_decoding(decoded.text.substr(0, question));
    if (decoded.login_at != std::string::npos)
        path.insert(decoded.login_at, decoded.login.encoded());
    std::string rebuilt = url.substr(0, start) + path;
    for (size_t i = 0; i < kept.size(); ++i)
        rebuilt += (i == 0 ? "?" : "&") + escaped_for_decoding(kept[i]);
    return rebuilt;
}

// The line as the source may use it: "", "<quit>", or a stream URL without
// dump keys that is no camera source itself (a camera inside a camera would
// take a second segment and watch, or itself). Anything else reads as "",
// with the reason in why.
std::string vetted_line(const std::string& line, const char** why)
{
    if (line.empty() || line == kQuitLine)
        return line;
    if (line.compare(0, kStreamSchemeLength, kStreamScheme) != 0 || has_control_character(line)) {
        *why = "not a stream URL";
        return "";
    }
    if (url_is_kind(line.c_str(), "camera")) {
        *why = "a camera URL";
        return "";
    }
    bool stripped = false;
    std::string url = without_dump_keys(line, &stripped);
    if (stripped) {
        // Rewritten, an encoded kind prefix would read as another kind.
        const char* before = ZelvoTunnel::kind_name(line.c_str());
        if (before == nullptr || !url_is_kind(url.c_str(), before)) {
            *why = "not a stream URL";
            return "";
        }
        *why = "dump keys removed";
    }
    return url;
}

// The URL for the log. URLs carry device keys, passwords and logins, so every
// query value is hidden, a P2P device id (the device's ticket) is cut to its
// start and an RTSP login is hidden.
std::string masked_url(const std::string& url)
{
    if (url.compare(0, kStreamSchemeLength, kStreamScheme) != 0)
        return url; // "" or "<quit>"
    const ZelvoTunnel::Decoded decoded = ZelvoTunnel::decode(url.c_str() + stream_path_start(url));
    const size_t question = decoded.text.find('?');
    std::string path = decoded.text.substr(0, question);
    if (url_is_kind(url.c_str(), "p2p"))
        path = path.substr(0, path.size() / 2 < 4 ? path.size() / 2 : 4) + "***";
    else if (decoded.login_at != std::string::npos)
        path.insert(decoded.login_at, "***@");
    std::string shown = "zelvo:///" + path;
    const std::vector<std::string> pieces = query_pieces(decoded.text, question);
    for (size_t i = 0; i < pieces.size(); ++i)
        shown += (i == 0 ? "?" : "&") + pieces[i].substr(0, pieces[i].find('=')) + "=***";
    return shown;
}

} // namespace zelvo_camera_source

std::unique_ptr<ZelvoTunnel> ZelvoTunnelCamera::make()
{
    return std::unique_ptr<ZelvoTunnel>(new ZelvoTunnelCamera());
}

ZelvoTunnelCamera::~ZelvoTunnelCamera()
{
    // Destroyed without a close: the watch holds this source as its user data.
    release();
    drop_inner();
}

const std::string& ZelvoTunnelCamera::watched_file()
{
    // Taken once: the common close of a video stream empties the query list,
    // and the source may be opened again.
    if (!m_file_taken) {
        const char* path = this->path();
        if (path != nullptr && std::strncmp(path, "camera/", zelvo_camera_source::kCameraPrefixLength) == 0)
            m_file = path + zelvo_camera_source::kCameraPrefixLength;
        m_file_taken = true;
    }
    return m_file;
}

void ZelvoTunnelCamera::on_file_change(const char* /*path*/)
{
    m_changed.store(true);
}

int ZelvoTunnelCamera::attach_segment()
{
    const key_t key = ::ftok(m_file.c_str(), zelvo_camera_source::kSegmentProjectId);
    if (key == -1) {
        log(1, "[ZelvoTunnelCamera::open] ftok failed %d", errno);
        return 1;
    }
    // Only its owner may read or write it: the URLs it holds carry
    // credentials.
    const int id = ::shmget(key, zelvo_camera_source::kUrlSegmentSize, IPC_CREAT | 0600);
    if (id < 0) {
        const int error = errno;
        log(1, "[ZelvoTunnelCamera::open] shmget failed %d", error);
        std::fprintf(stderr, "ZelvoTunnelCamera: shmget: %s\n", std::strerror(error));
        return 1;
    }
    struct shmid_ds status {};
    if (::shmctl(id, IPC_STAT, &status) != 0) {
        log(1, "[ZelvoTunnelCamera::open] shmctl failed %d", errno);
        return 1;
    }
    // The key follows from the file, so anyone may make the segment first:
    // one of another user could feed or read our URLs.
    if (status.shm_perm.uid != ::geteuid() || status.shm_perm.cuid != ::geteuid()) {
        log(1, "[ZelvoTunnelCamera::open] the segment belongs to another user");
        return 1;
    }
    if (status.shm_nattch > 0) {
        log(1, "[ZelvoTunnelCamera::open] shmget already attached");
        return 1;
    }
    if ((status.shm_perm.mode & 0777) != 0600) {
        status.shm_perm.mode = (status.shm_perm.mode & ~0777u) | 0600;
        ::shmctl(id, IPC_SET, &status);
    }
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        log(1, "[ZelvoTunnelCamera::open] shmat failed %d", errno);
        return 1;
    }
    if (::shmctl(id, IPC_STAT, &status) != 0 || status.shm_nattch >= 2) {
        // Another source attached at the same moment.
        log(1, "[ZelvoTunnelCamera::open] shmget already attached2");
        ::shmdt(address);
        return 1;
    }
    m_segment = id;
    m_segment_address = static_cast<char*>(address);
    std::memset(m_segment_address, 0, zelvo_camera_source::kUrlSegmentSize); // no URL of an earlier owner
    return 0;
}

int ZelvoTunnelCamera::open()
{
    const std::string& file = watched_file();
    if (file.empty()) {
        log(1, "[ZelvoTunnelCamera::open] no file: the path must be camera/ and the file's path");
        return 1;
    }
    if (m_segment >= 0) {
        log(1, "[ZelvoTunnelCamera::open] already open");
        return 1;
    }
    const int attached = attach_segment();
    if (attached != 0)
        return attached;

    // The watch thread, started at the first open, runs until the process
    // ends: nothing joins it at exit, where a forked child has no such thread.
    const std::string directory = zelvo_camera_source::watched_directory(file);
    const int watch =
        dmon_init() ? dmon_watch(directory.c_str(), &zelvo_camera_source::watch_callback, 0, this) : -EBADF;
    if (watch < 0) {
        log(1, "[ZelvoTunnelCamera::open] cannot watch the file's directory %d", -watch);
        release();
        return 1;
    }
    m_watch = watch;
    m_url.clear();
    m_changed.store(true);
    m_restart = true;
    m_next_attempt = {};
    return 0;
}

void ZelvoTunnelCamera::publish(const std::string& url)
{
    if (m_segment_address == nullptr)
        return;
    // Cut to fit, NUL included: a longer line never gets here.
    const size_t length = std::min(url.size(), zelvo_camera_source::kUrlSegmentSize - 1);
    std::memcpy(m_segment_address, url.data(), length);
    m_segment_address[length] = '\0';
}

std::string ZelvoTunnelCamera::read_line()
{
    const char* why = nullptr;
    const std::string line = zelvo_camera_source::first_line_of(m_file, &why);
    const std::string url = why == nullptr ? zelvo_camera_source::vetted_line(line, &why) : line;
    if (why != nullptr)
        log(2, "[ZelvoTunnelCamera::reopen] line %s: %s", url.empty() ? "refused" : "taken", why);
    return url;
}

void ZelvoTunnelCamera::drop_inner()
{
    if (m_inner != nullptr) {
        Zelvo_Close(m_inner);
        Zelvo_Destroy(m_inner);
        m_inner = nullptr;
    }
    m_started = false;
}

void ZelvoTunnelCamera::inner_log(void* context, int level, const char* text)
{
    // Read per text, so a logger set later reaches the inner source's texts too.
    static_cast<ZelvoTunnelCamera*>(context)->debug_log(level, text);
}

ZelvoTunnelCamera::Switch ZelvoTunnelCamera::reopen()
{
    drop_inner();
    // Made once per switch: a start that asks to be called again goes on
    // from the read, not with a second inner source.
    m_restart = false;
    const std::string url = m_url.empty() ? std::string(zelvo_camera_source::kPlaceholderUrl) : m_url;
    if (url == zelvo_camera_source::kQuitLine)
        return Switch::quit;
    int result = Zelvo_Create(&m_inner, url.c_str());
    if (result != 0) {
        m_inner = nullptr;
        failed("create", result);
        return Switch::failed;
    }
    Zelvo_SetLogger(m_inner, &ZelvoTunnelCamera::inner_log, this);
    result = Zelvo_Open(m_inner);
    if (result != 0) {
        failed("open", result);
        return Switch::failed;
    }
    result = Zelvo_StartStream(m_inner, true);
    if (result == 2)
        return Switch::pending;
    if (result != 0) {
        failed("start", result);
        return Switch::failed;
    }
    m_started = true;
    return Switch::ready;
}

void ZelvoTunnelCamera::failed(const char* step, int result)
{
    log(1, "[ZelvoTunnelCamera::reopen] %s failed [%d]", step, result);
    m_restart = true;
    m_next_attempt = std::chrono::steady_clock::now() + zelvo_camera_source::kInnerRetryInterval;
}

int ZelvoTunnelCamera::read(__Zelvo_Sample* sample)
{
    if (m_segment < 0) {
        log(1, "[ZelvoTunnelCamera::read] not open");
        return -1;
    }
    // Taken before the file is read: a change made while it is read is
    // read on the next call, not lost.
    if (m_changed.exchange(false)) {
        log(1, "[ZelvoTunnelCamera::reopen] changed");
        std::string line = read_line();
        if (line != m_url || m_restart) {
            log(1, "[ZelvoTunnelCamera::reopen] switch url %s", zelvo_camera_source::masked_url(line).c_str());
            if (line != m_url)
                m_next_attempt = {}; // a new URL is tried at once
            m_url = std::move(line);
            publish(m_url);
            m_restart = true;
        }
    }
    if (m_restart) {
        if (std::chrono::steady_clock::now() < m_next_attempt)
            return 2;
        switch (reopen()) {
        case Switch::quit:
            return 1;
        case Switch::failed:
        case Switch::pending:
            return 2;
        case Switch::ready:
            break;
        }
    }
    if (m_inner == nullptr)
        return 2;
    if (!m_started) {
        const int result = Zelvo_StartStream(m_inner, true);
        if (result == 2)
            return 2;
        if (result != 0) {
            failed("start", result);
            return 2;
        }
        m_started = true;
    }
    const int result = Zelvo_ReadSample(m_inner, sample);
    if (result == 0 || result == 2)
        return result;
    // The inner stream ended or failed: it is made again from the same URL.
    failed("read", result);
    return 2;
}

int ZelvoTunnelCamera::write(const __Zelvo_Sample*)
{
    return 0;
}

void ZelvoTunnelCamera::release()
{
    if (m_watch > 0) {
        dmon_unwatch(m_watch);
        m_watch = 0;
    }
    if (m_segment_address != nullptr) {
        ::shmdt(m_segment_address);
        m_segment_address = nullptr;
    }
    if (m_segment >= 0) {
        ::shmctl(m_segment, IPC_RMID, nullptr);
        m_segment = -1;
    }
}

void ZelvoTunnelCamera::close()
{
    release();
    drop_inner();
    // The common close too: a held first sample points into the inner
    // source's buffer, which is gone now.
    ZelvoTunnel::close();
    m_changed.store(false);
    m_restart = false;
    m_url.clear();
}
