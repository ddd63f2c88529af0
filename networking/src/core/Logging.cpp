#include "Logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "LogEscape.h"
#include "LogMask.h"
#include "core/ProcessEnd.h"

namespace {

using ZVF::kConsoleLoggerName;
using ZVF::kFileLoggerName;
constexpr const char* kLinePattern = "[%Y-%m-%d %H:%M:%S.%f %z] [%^%L%$] [T %t]: %v";

// Threads may log while the host runs init_log, so the two pointers are
// only touched under this lock. Neither is ever destroyed: our threads, and
// a destroy from a host's at-exit handler, log while the process ends.
std::mutex& logger_mutex()
{
    static std::mutex m;
    return m;
}
std::shared_ptr<spdlog::logger>& my_logger()
{
    static auto* logger = new std::shared_ptr<spdlog::logger>;
    return *logger;
}
std::shared_ptr<spdlog::logger>& console_logger()
{
    static auto* logger = new std::shared_ptr<spdlog::logger>;
    return *logger;
}
// Whether my_logger() went into the registry (a host's drop_all may have
// taken it out since). Under logger_mutex().
bool file_logger_registered = false;
// The file logger that was in the registry when the process's end began,
// once replaced: kept for good, never destroyed, as the registry that
// holds it is destroyed by the exiting thread at any moment, while another
// may be in its sink. At most one: no logger of ours joins the registry
// from then on. Under logger_mutex().
std::shared_ptr<spdlog::logger>& kept_at_the_end()
{
    static auto* logger = new std::shared_ptr<spdlog::logger>;
    return *logger;
}
// The level of the logger that get_logger() returns (both start at info).
std::atomic<int> current_level{spdlog::level::info};
// Set once the process's end has begun: lines are written at once.
std::atomic<bool> writing_through{false};

// The descriptors of our log files that are open, for a forked child's
// handler, which reads them with async-signal-safe steps only (atomic
// loads, no lock). A descriptor is published before its file can be
// written, and withdrawn after its last write and before it is closed:
// the number of a closed one, which the process may give to a descriptor
// of the host's, is never left here. Slots are reused, never freed.
struct LogDescriptor {
    std::atomic<int> fd{-1};
    // Fixed before the slot is published.
    LogDescriptor* next = nullptr;
};
std::atomic<LogDescriptor*> log_descriptors{nullptr};

LogDescriptor* publish_descriptor(int fd)
{
    for (LogDescriptor* slot = log_descriptors.load(); slot != nullptr; slot = slot->next) {
        int free = -1;
        if (slot->fd.compare_exchange_strong(free, fd))
            return slot;
    }
    auto* slot = new LogDescriptor;
    slot->fd.store(fd);
    slot->next = log_descriptors.load();
    while (!log_descriptors.compare_exchange_weak(slot->next, slot)) {
    }
    return slot;
}

class LogFileSink;
// Every log file sink alive, for the process's end to write out. Taken
// before a sink's own lock, never inside it.
std::mutex& sinks_mutex()
{
    static auto* m = new std::mutex;
    return *m;
}
std::vector<LogFileSink*>& live_sinks()
{
    static auto* sinks = new std::vector<LogFileSink*>;
    return *sinks;
}

// Our log file, over a descriptor we opened ourselves (close-on-exec, made
// 0600, never through a link). Lines gather in a buffer and reach the file
// when it is full, at a flush (stop_logging, the logger's replacement, the
// tear-down) and when the sink goes; once the process's end has begun, at
// once. Safe for concurrent writers: the base's mutex.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes the descriptor over once constructed.
    explicit LogFileSink(int fd) : m_fd(fd)
    {
        m_buffer.reserve(kBufferSize);
        m_published = publish_descriptor(fd);
        try {
            std::lock_guard<std::mutex> lock(sinks_mutex());
            live_sinks().push_back(this);
        } catch (...) {
            m_published->fd.store(-1);
            throw;
        }
    }
    ~LogFileSink() override
    {
        {
            std::lock_guard<std::mutex> lock(sinks_mutex());
            auto& sinks = live_sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), this), sinks.end());
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            write_out();
        }
        // A child forked from here on holds a copy nothing writes to: the
        // buffer is empty, and the thread that owned the sink is not there.
        m_published->fd.store(-1);
        ::close(m_fd);
    }
    LogFileSink(const LogFileSink&) = delete;
    LogFileSink& operator=(const LogFileSink&) = delete;

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        if (m_buffer.size() + formatted.size() > kBufferSize)
            write_out();
        // A line longer than the buffer goes out as it is.
        if (formatted.size() >= kBufferSize)
            write_all(formatted.data(), formatted.size());
        else
            m_buffer.append(formatted.data(), formatted.size());
        if (writing_through.load(std::memory_order_relaxed))
            write_out();
    }
    void flush_() override { write_out(); }

private:
    static constexpr size_t kBufferSize = 8192;

    void write_out()
    {
        write_all(m_buffer.data(), m_buffer.size());
        m_buffer.clear();
    }
    // A failed write (a full disk) loses those lines, and only those.
    void write_all(const char* data, size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::write(m_fd, data, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            data += n;
            size -= static_cast<size_t>(n);
        }
    }

    const int m_fd;
    LogDescriptor* m_published = nullptr;
    std::string m_buffer;
};

// A descriptor closed at the end of scope unless released.
class OwnedFd {
public:
    explicit OwnedFd(int fd) : m_fd(fd) {}
    ~OwnedFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OwnedFd(OwnedFd&& other) noexcept : m_fd(other.release()) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    OwnedFd& operator=(OwnedFd&&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

[[noreturn]] void refuse(const std::string& what)
{
    throw std::runtime_error("log not started: " + what);
}
[[noreturn]] void fail(int error, const std::string& what)
{
    throw std::system_error(error, std::generic_category(), "log not started: " + what);
}

// The log folder, opened for the file's openat. Others able to write in
// it could plant a link (or a pipe) under the log's next name; a folder
// that is a link, or another user's, could put the log where others read
// it.
OwnedFd open_log_folder(const std::string& folder)
{
    const bool made = ::mkdir(folder.c_str(), 0700) == 0;
    if (!made && errno != EEXIST)
        fail(errno, "the folder " + folder + " cannot be made");
    OwnedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        struct stat seen {};
        if (::lstat(folder.c_str(), &seen) == 0 && S_ISLNK(seen.st_mode))
            refuse("the folder " + folder + " is a symbolic link");
        fail(error, "the folder " + folder + " cannot be opened");
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail(errno, "the folder " + folder + " cannot be read");
    if (status.st_uid != ::geteuid())
        refuse("the folder " + folder + " is not the user's own");
    const bool others_write = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    // Made by us, it is 0700 whatever the umask.
    if ((others_write || (made && (status.st_mode & 07777) != 0700)) && ::fchmod(fd.get(), 0700) != 0)
        fail(errno, "the folder " + folder + " cannot be made private");
    return fd;
}

// Opens the log file for writing, truncated, as a sink of ours.
std::shared_ptr<LogFileSink> open_log_file(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const OwnedFd folder_fd = open_log_folder(folder);
    // Without blocking: a pipe planted under the name would hold the open
    // until someone reads it.
    OwnedFd fd(::openat(folder_fd.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    if (fd.get() < 0) {
        if (errno == ELOOP)
            refuse(path + " is a symbolic link");
        // A pipe that no one reads, or a device file.
        if (errno == ENXIO)
            refuse(path + " is not a plain file");
        fail(errno, path + " cannot be opened");
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0)
        fail(errno, path + " cannot be read");
    if (!S_ISREG(status.st_mode))
        refuse(path + " is not a plain file");
    // A file of the same name made before (within the same second) keeps
    // its mode through the open.
    if (::fchmod(fd.get(), 0600) != 0)
        fail(errno, path + " cannot be made private");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        fail(errno, path + " cannot be set up");
    auto sink = std::make_shared<LogFileSink>(fd.get());
    fd.release();
    return sink;
}

// Our loggers mask each line before any sink sees it, whatever wrote it:
// the secrets the plug-in received, URLs' user information and credentials
// by name are masked once, for all lines, also for a sink that a host adds
// to every logger of the process (spdlog::apply_all) and for lines kept
// for a backtrace, which reach the sinks through here when dumped. The line
// is then escaped, once and after the masking (an escape that touched a
// secret would hide it from the masking): a payload's framing NUL, a line
// feed in a peer's or the host's text, or a character that ends or turns a
// line in a viewer must neither turn the file into binary for text tools
// nor forge the next line.
class MaskingLogger : public spdlog::logger {
public:
    using spdlog::logger::logger;

    std::shared_ptr<spdlog::logger> clone(std::string logger_name) override
    {
        auto cloned = std::make_shared<MaskingLogger>(*this);
        cloned->name_ = std::move(logger_name);
        return cloned;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        std::string shown;
        try {
            shown = logmask::mask_line(payload);
            if (logmask::needs_escape(shown))
                shown = logmask::escape_for_log(shown);
        } catch (const std::exception&) {
            // Out of memory while masking. The logging library lets what
            // escapes here reach the caller, which must not fail for a log
            // line, and the line itself is never shown unmasked.
            static constexpr std::string_view kNotLogged = "line not logged";
            spdlog::details::log_msg replaced(msg);
            replaced.payload = spdlog::string_view_t(kNotLogged.data(), kNotLogged.size());
            spdlog::logger::sink_it_(replaced);
            return;
        }
        if (shown == payload) {
            spdlog::logger::sink_it_(msg);
            return;
        }
        spdlog::details::log_msg masked(msg);
        masked.payload = spdlog::string_view_t(shown.data(), shown.size());
        spdlog::logger::sink_it_(masked);
    }
};

// Our loggers are registered in the logging library's registry, which is
// the process's: a host's process-wide settings and sinks reach them. Under
// names of our own; should a host hold one, ours stays out and the host
// keeps its logger. The registry is one of the library's statics, destroyed
// as the process ends once our handler has run: a logger made from then on
// stays out too. Called under logger_mutex(), as every use of the registry
// of ours is. Whether the logger went in.
bool register_unless_taken(const std::shared_ptr<spdlog::logger>& logger)
{
    if (ZVF::process_end::begun())
        return false;
    try {
        spdlog::register_logger(logger);
        return true;
    } catch (const spdlog::spdlog_ex&) {
        // The name was taken.
        return false;
    }
}

} // namespace

std::shared_ptr<spdlog::logger> get_logger()
{
    std::lock_guard<std::mutex> lock(logger_mutex());
    if (my_logger())
        return my_logger();
    if (!console_logger()) {
        console_logger() =
            std::make_shared<MaskingLogger>(kConsoleLoggerName, std::make_shared<spdlog::sinks::stdout_sink_mt>());
        register_unless_taken(console_logger());
    }
    return console_logger();
}

bool start_logging(std::string path)
{
    auto logger = std::make_shared<MaskingLogger>(kFileLoggerName, open_log_file(path));
    std::shared_ptr<spdlog::logger> console;
    std::shared_ptr<spdlog::logger> old;
    bool keep_old = false;
    {
        std::lock_guard<std::mutex> lock(logger_mutex());
        const bool ending = ZVF::process_end::begun();
        // An agent created after a destroy starts logging again: the new
        // file takes the place of our old one in the registry. Once the end
        // has begun, the old one stays there, and is kept.
        old = my_logger();
        if (old && file_logger_registered) {
            if (ending)
                keep_old = true;
            else if (spdlog::get(kFileLoggerName) == old)
                spdlog::drop(kFileLoggerName);
        }
        file_logger_registered = register_unless_taken(logger);
        my_logger() = logger;
        console = console_logger();
    }
    // The old logger is flushed with no lock of ours held: a host's sink on
    // it may take its time, or wait for a thread that calls us.
    if (old)
        old->flush();
    if (keep_old) {
        std::lock_guard<std::mutex> lock(logger_mutex());
        kept_at_the_end() = std::move(old);
    }
    // Any other is freed with its file once no thread holds it.
    old.reset();
    // Our loggers alone: the registry may hold loggers of the host.
    logger->set_pattern(kLinePattern, spdlog::pattern_time_type::local);
    if (console)
        console->set_pattern(kLinePattern, spdlog::pattern_time_type::local);
    logger->set_level(spdlog::level::info);
    current_level = spdlog::level::info;
    logger->info("init log");
    return true;
}

bool stop_logging()
{
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard<std::mutex> lock(logger_mutex());
        logger = my_logger();
    }
    if (logger)
        logger->flush();
    return true;
}

void set_logging_level(spdlog::level::level_enum level)
{
    std::shared_ptr<spdlog::logger> logger;
    {
        std::lock_guard<std::mutex> lock(logger_mutex());
        logger = my_logger();
    }
    if (logger) {
        logger->set_level(level);
        current_level = level;
    }
}

bool logging_at(spdlog::level::level_enum level)
{
    return level >= current_level.load(std::memory_order_relaxed);
}

void close_logging_registry()
{
    // The flag is read under this lock: a use of the registry either ended
    // before, or sees it.
    std::lock_guard<std::mutex> lock(logger_mutex());
}

void write_logs_through()
{
    // Set first: a line that misses it is in a buffer written out below.
    writing_through = true;
    std::lock_guard<std::mutex> lock(sinks_mutex());
    // Our sinks alone, not the loggers: a host's sink on them may wait.
    for (LogFileSink* sink : live_sinks())
        sink->flush();
}

void logging_in_forked_child()
{
    int null_fd = -1;
    for (LogDescriptor* slot = log_descriptors.load(); slot != nullptr; slot = slot->next) {
        const int fd = slot->fd.load();
        if (fd < 0)
            continue;
        if (null_fd < 0) {
            null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            if (null_fd < 0)
                return;
        }
        ::dup3(null_fd, fd, O_CLOEXEC);
    }
    if (null_fd >= 0)
        ::close(null_fd);
}

namespace ZVF {

std::string log_file_name(const std::tm& local_time)
{
    std::ostringstream name;
    name.imbue(std::locale::classic());
    name << std::put_time(&local_time, "debug_network_%a_%b_%d_%H_%M_%S.log");
    return name.str();
}

std::string exception_text(const std::exception& e)
{
    using json = nlohmann::json;
    namespace pt = boost::property_tree;
    if (const auto* read = dynamic_cast<const json::exception*>(&e)) {
        const char* kind = dynamic_cast<const json::parse_error*>(&e)        ? "parse_error"
                           : dynamic_cast<const json::type_error*>(&e)       ? "type_error"
                           : dynamic_cast<const json::out_of_range*>(&e)     ? "out_of_range"
                           : dynamic_cast<const json::invalid_iterator*>(&e) ? "invalid_iterator"
                                                                              : "other_error";
        std::string text = std::string(kind) + "." + std::to_string(read->id);
        // Byte 0 is a place the library does not know.
        if (const auto* parse = dynamic_cast<const json::parse_error*>(&e); parse && parse->byte != 0)
            text += " at byte " + std::to_string(parse->byte);
        return text;
    }
    if (const auto* file = dynamic_cast<const pt::file_parser_error*>(&e)) {
        const char* kind =
            dynamic_cast<const pt::json_parser::json_parser_error*>(&e) ? "json_parser_error" : "file_parser_error";
        return std::string(kind) + " at line " + std::to_string(file->line());
    }
    if (dynamic_cast<const pt::ptree_bad_data*>(&e))
        return "ptree_bad_data";
    if (dynamic_cast<const pt::ptree_bad_path*>(&e))
        return "ptree_bad_path";
    if (dynamic_cast<const pt::ptree_error*>(&e))
        return "ptree_error";
    return e.what();
}

} // namespace ZVF
