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
// get_logger(); a second call replaces the earlier file logger.
bool start_logging(std::string path);
// Flushes the file logger, if any.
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

// In a forked child of a process where an agent was made (from its fork
// handler, with async-signal-safe steps only): the child's copies of our
// log files' descriptors lead to the null device, so that nothing the
// parent had buffered for them is written again as the child ends.
void logging_in_forked_child();

namespace ZVF {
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
