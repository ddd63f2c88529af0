#include "Logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <iomanip>
#include <locale>
#include <mutex>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "LogEscape.h"
#include "LogMask.h"
#include "core/ProcessEnd.h"

namespace {

constexpr const char* kFileLoggerName = "file_logger";
constexpr const char* kConsoleLoggerName = "console";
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
// Loggers replaced once the process's end had begun, kept for good. Under
// logger_mutex().
std::vector<std::shared_ptr<spdlog::logger>>& kept_at_the_end()
{
    static auto* loggers = new std::vector<std::shared_ptr<spdlog::logger>>;
    return *loggers;
}
// The level of the logger that get_logger() returns (both start at info).
std::atomic<int> current_level{spdlog::level::info};
// The descriptor of my_logger()'s file, and of the file it replaced until
// that one is flushed: what a forked child must not write to. Written under
// logger_mutex(), read by a forked child's handler without it.
std::atomic<int> file_logger_fd{-1};
std::atomic<int> replaced_fd{-1};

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

// The logging library's registry is the process's: a host that logs through
// the same library may hold a logger of the same common name. Ours then
// stays out of the registry, and the host keeps its logger under its name.
// The registry is one of the library's statics, destroyed as the process
// ends once our handler has run: a logger made from then on stays out too.
// Called under logger_mutex(), as every use of the registry of ours is.
void register_unless_taken(const std::shared_ptr<spdlog::logger>& logger)
{
    if (ZVF::process_end::begun())
        return;
    try {
        spdlog::register_logger(logger);
    } catch (const spdlog::spdlog_ex&) {
        // The name was taken.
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
    auto opened_fd = std::make_shared<int>(-1);
    spdlog::file_event_handlers events;
    events.after_open = [opened_fd](const spdlog::filename_t&, std::FILE* file) { *opened_fd = fileno(file); };
    auto logger = std::make_shared<MaskingLogger>(
        kFileLoggerName, std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true, events));
    std::shared_ptr<spdlog::logger> console;
    std::shared_ptr<spdlog::logger> old;
    int old_fd = -1;
    {
        std::lock_guard<std::mutex> lock(logger_mutex());
        // An agent created after a destroy starts logging again: the new
        // file takes the place of our old one in the registry.
        old = my_logger();
        if (old && !ZVF::process_end::begun() && spdlog::get(kFileLoggerName) == old)
            spdlog::drop(kFileLoggerName);
        register_unless_taken(logger);
        my_logger() = logger;
        old_fd = file_logger_fd.exchange(*opened_fd);
        replaced_fd = old_fd;
        console = console_logger();
    }
    // The old logger is flushed with no lock of ours held: a host's sink on
    // it may take its time, or wait for a thread that calls us. Its file's
    // descriptor stays in replaced_fd until then, and leaves it before the
    // file may close.
    if (old)
        old->flush();
    if (old_fd >= 0)
        replaced_fd.compare_exchange_strong(old_fd, -1);
    // Once the process ends the old logger stays in the registry, which the
    // exiting thread destroys at any moment: it is kept, never destroyed,
    // rather than left to the registry while this thread was in its sink.
    if (old && ZVF::process_end::begun()) {
        std::lock_guard<std::mutex> lock(logger_mutex());
        try {
            kept_at_the_end().push_back(std::move(old));
        } catch (const std::bad_alloc&) {
            // Left to the registry, as before the end.
        }
    }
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

void logging_in_forked_child()
{
    for (const int fd : {file_logger_fd.load(), replaced_fd.load()}) {
        if (fd < 0)
            continue;
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0)
            return;
        ::dup3(null_fd, fd, O_CLOEXEC);
        ::close(null_fd);
    }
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
