#pragma once

#include <ctime>
#include <exception>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

// The plug-in's one logger. Fetch it at every use: lines written before and
// after the file logger starts must reach the right sink.
std::shared_ptr<spdlog::logger> get_logger();

// Opens (truncating) the log file and makes it the logger returned by
// get_logger(); a second call replaces the earlier file logger. The path's
// folder is the log folder: made if missing (that one level), mode 0700,
// and opened without following a link. One of the user's own that others
// may write is made 0700; one that is not the user's, or is a link, is
// refused, as is a file name that is not a plain file (a link, a pipe).
// The file is made 0600 whatever the umask, close-on-exec. A refusal or a
// failure throws (its text says why) and leaves the loggers as they were.
bool start_logging(std::string path);
// Writes out what the file logger holds, if any.
bool stop_logging();
void set_logging_level(spdlog::level::level_enum level);
// Whether get_logger() would write a line of this level; takes no lock, for
// lines on paths that run thousands of times a second. Levels are changed
// through start_logging and set_logging_level only.
bool logging_at(spdlog::level::level_enum level);

// Called once the process's end has begun: from then on no logger of ours
// joins or leaves the logging library's registry, one of the library's
// statics, which the end destroys; a change under way is waited for.
void close_logging_registry();
// Called once the process's end has begun (nothing flushes our log files
// as the process ends): what they hold is written, and every line from
// then on is written at once.
void write_logs_through();

// In a forked child of a process where an agent was made (from its fork
// handler, with async-signal-safe steps only): the child's copies of our
// log files' descriptors, of every file logger still alive, lead to the
// null device, so that nothing the parent had buffered for them is written
// again by the child.
void logging_in_forked_child();

namespace ZVF {
// The names of our loggers in the logging library's registry, which the
// process shares with a host that logs through the same library: names of
// our own, so that the common ones stay the host's.
inline constexpr const char* kFileLoggerName = "zelvo_networking.file";
inline constexpr const char* kConsoleLoggerName = "zelvo_networking.console";

// The log file name for a moment in local time, always in ASCII.
std::string log_file_name(const std::tm& local_time);

// What a log line may tell of an exception caught while reading received or
// stored data: a parser's text quotes the bytes it stopped in (the JSON
// library's "last read: ..."), which may be a token of the configuration
// file or a ticket of a reply, read before it could be remembered as a
// secret. Of a parser's exception only its kind and place are told
// ("parse_error.101 at byte 57", "type_error.302", "json_parser_error at
// line 3", "ptree_bad_data"); any other exception gives its own text.
std::string exception_text(const std::exception& e);
} // namespace ZVF
