#pragma once

#include <ctime>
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

namespace ZVF {
// The log file name for a moment in local time, always in ASCII.
std::string log_file_name(const std::tm& local_time);
} // namespace ZVF
