// The debug picture source.

#include "ZelvoTunnelDebug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace zelvo_debug_source {

const char* const kPictureFolder = "pic";
const char* const kListName = "list";
constexpr uint64_t kPictureInterval = 1000000; // 100 ms in 100-ns units
constexpr int32_t kPacingAfterOpen = 100;
// Longer lines name no file (a file name has at most 255 bytes); keeping
// more of them would only cost memory.
constexpr size_t kLongestLine = 4096;

// Shared by every debug source of the process, which may run on threads of
// their own.
std::atomic<uint64_t> g_debug_clock{0};

// A regular file inside the folder, opened for reading, or -1. Opening never
// waits: a FIFO or device in the folder is refused rather than blocked on.
int open_regular(int folder, const char* name, bool follow_links, int64_t* size)
{
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (!follow_links)
        flags |= O_NOFOLLOW;
    const int fd = ::openat(folder, name, flags);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    *size = status.st_size;
    return fd;
}

// A name that stays inside the picture folder.
bool plain_file_name(const std::string& name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos &&
           name.find('\0') == std::string::npos;
}

enum class ListLine { kLine, kEnd, kFailed };

// The list's next line without its line end ("\n" or "\r\n"); the last line
// may have none and keeps every character.
ListLine read_list_line(std::FILE* list, std::string& line)
{
    line.clear();
    bool any = false;
    for (int c; (c = std::getc(list)) != EOF;) {
        any = true;
        if (c == '\n')
            break;
        if (line.size() < kLongestLine)
            line.push_back(static_cast<char>(c));
    }
    if (!any) {
        if (std::ferror(list)) {
            std::clearerr(list);
            return ListLine::kFailed;
        }
        return ListLine::kEnd;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return ListLine::kLine;
}

// Up to size bytes of the file from its start; -1 on a read failure.
int64_t read_whole(int fd, unsigned char* buffer, int64_t size)
{
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, buffer + done, static_cast<size_t>(size - done), done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break; // the file shrank since it was measured
        done += n;
    }
    return done;
}

} // namespace zelvo_debug_source

std::unique_ptr<ZelvoTunnel> ZelvoTunnelDebug::make()
{
    const int folder = ::open(zelvo_debug_source::kPictureFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0)
        return nullptr;
    int64_t size = 0;
    const int list_fd = zelvo_debug_source::open_regular(folder, zelvo_debug_source::kListName, true, &size);
    std::FILE* list = list_fd < 0 ? nullptr : ::fdopen(list_fd, "rb");
    if (list == nullptr) {
        if (list_fd >= 0)
            ::close(list_fd);
        ::close(folder);
        return nullptr;
    }
    return std::unique_ptr<ZelvoTunnel>(new ZelvoTunnelDebug(folder, list));
}

ZelvoTunnelDebug::~ZelvoTunnelDebug()
{
    drop_picture();
    if (m_list != nullptr)
        std::fclose(m_list);
    ::close(m_folder);
}

int ZelvoTunnelDebug::open()
{
    m_pacing = zelvo_debug_source::kPacingAfterOpen;
    return 0;
}

int ZelvoTunnelDebug::get_stream_info(int index, __Zelvo_StreamInfo* info)
{
    const int result = ZelvoTunnel::get_stream_info(index, info);
    if (result != 0)
        return result;
    if (info->sub_type == 1) {
        info->width = 1280;
        info->height = 720;
        info->frame_rate = 10;
    } else {
        info->width = 854;
        info->height = 480;
    }
    return 0;
}

void ZelvoTunnelDebug::drop_picture()
{
    if (m_picture >= 0)
        ::close(m_picture);
    m_picture = -1;
    m_picture_size = 0;
}

int ZelvoTunnelDebug::take_next_picture()
{
    if (m_list == nullptr)
        return 1;
    std::string name;
    switch (zelvo_debug_source::read_list_line(m_list, name)) {
    case zelvo_debug_source::ListLine::kEnd:
        return 1;
    case zelvo_debug_source::ListLine::kFailed:
        log(1, "[ZelvoTunnelDebug::read] reading the list failed");
        return 2;
    case zelvo_debug_source::ListLine::kLine:
        break;
    }
    ++m_line;
    if (name.empty())
        return 2;
    // Names are logged by their line only: a list may hold any bytes.
    if (!zelvo_debug_source::plain_file_name(name)) {
        log(2, "[ZelvoTunnelDebug::read] line %d: refused, not a plain file name", m_line);
        return 2;
    }
    int64_t size = 0;
    const int fd = zelvo_debug_source::open_regular(m_folder, name.c_str(), false, &size);
    if (fd < 0) {
        log(2, "[ZelvoTunnelDebug::read] line %d: skipped, no regular file of that name", m_line);
        return 2;
    }
    const int32_t limit = growth_limit();
    if (size > limit) {
        log(2, "[ZelvoTunnelDebug::read] line %d: skipped, %lld bytes, more than %d", m_line,
            static_cast<long long>(size), limit);
        ::close(fd);
        return 2;
    }
    m_picture = fd;
    m_picture_size = size;
    return 0;
}

int ZelvoTunnelDebug::read(__Zelvo_Sample* sample)
{
    if (m_pacing < 1) {
        ++m_pacing;
        return 2;
    }
    m_pacing = 0;
    if (m_picture < 0) {
        const int taken = take_next_picture();
        if (taken != 0)
            return taken;
    }
    // Too large for the read buffer: the picture stays open for the next
    // call, which reads into a buffer twice as large.
    if (m_picture_size > sample->size)
        return 3;
    unsigned char* buffer = const_cast<unsigned char*>(sample->buffer);
    const int64_t got = zelvo_debug_source::read_whole(m_picture, buffer, m_picture_size);
    drop_picture();
    if (got < 0) {
        log(2, "[ZelvoTunnelDebug::read] line %d: skipped, read failed", m_line);
        return 2;
    }
    sample->itrack = 0;
    sample->size = static_cast<int32_t>(got);
    sample->flags = 1;
    sample->decode_time = zelvo_debug_source::g_debug_clock.fetch_add(zelvo_debug_source::kPictureInterval);
    return 0;
}

int ZelvoTunnelDebug::write(const __Zelvo_Sample*)
{
    return 0;
}

void ZelvoTunnelDebug::close()
{
    ZelvoTunnel::close();
    drop_picture();
    if (m_list != nullptr)
        std::fclose(m_list);
    m_list = nullptr;
}
