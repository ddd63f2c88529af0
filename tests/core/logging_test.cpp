// The plug-in's loggers as a reader of its log and a host that logs through
// the same logging library meet them: one line per event in a file that
// stays text, and no logger of the host taken over. Which loggers the
// plug-in uses is settled once per process, so each case runs in a process
// of its own (a death test's child), which tells what went wrong on its
// standard error.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "TempDir.h"
#include "core/LogText.h"
#include "core/Logging.h"

namespace {
// Allocations of this size or more fail while set.
std::atomic<size_t> g_refuse_from{SIZE_MAX};
} // namespace

// Every allocation of the process's C++ code passes through here on its way
// to the one it replaces.
void* operator new(std::size_t size)
{
    if (size >= g_refuse_from.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    using Allocate = void* (*)(std::size_t);
    static const auto next = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "_Znwm"));
    return next(size);
}

namespace {

// Standard output goes to the file until the end of scope.
class StdoutToFile {
public:
    explicit StdoutToFile(const std::filesystem::path& file)
    {
        std::fflush(stdout);
        m_saved = dup(1);
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutToFile()
    {
        std::fflush(stdout);
        dup2(m_saved, 1);
        close(m_saved);
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;

private:
    int m_saved = -1;
};

// Ends the child: 0 when nothing went wrong, else 1 with what did.
[[noreturn]] void finish(const std::string& problems)
{
    std::fputs(problems.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(problems.empty() ? 0 : 1);
}

size_t count_lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct EscapeCase {
    const char* what;
    std::string text;
    std::string shown;
};

// Logs each text on the console, then in the file.
[[noreturn]] void log_texts_in_both_phases(const std::vector<EscapeCase>& cases)
{
    zvf_test::TempDir dir;
    {
        StdoutToFile out(dir.path() / "stdout");
        for (const EscapeCase& c : cases)
            get_logger()->info("{}", c.text);
    }
    start_logging((dir.path() / "file.log").string());
    for (const EscapeCase& c : cases)
        get_logger()->info("{}", c.text);
    stop_logging();

    std::string problems;
    const std::pair<std::string, std::string> logs[] = {{"console", zvf_test::read_file(dir.path() / "stdout")},
                                                        {"file", zvf_test::read_file(dir.path() / "file.log")}};
    for (const auto& [name, text] : logs) {
        // The file's first line is "init log".
        const size_t lines = cases.size() + (name == "file" ? 1 : 0);
        if (count_lines(text) != lines)
            problems += name + ": " + std::to_string(count_lines(text)) + " lines\n";
        for (const char c : text) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) {
                problems += name + ": a control byte\n";
                break;
            }
        }
        for (const EscapeCase& c : cases) {
            if (text.find(c.shown + "\n") == std::string::npos)
                problems += name + ", " + c.what + ": not shown as " + c.shown + "\n";
        }
    }
    finish(problems);
}

// The host logs through the same library, under the plug-in's logger
// names, before the plug-in writes its first line.
[[noreturn]] void log_beside_a_host_holding_our_names(const std::string& secret)
{
    std::ostringstream host_out;
    auto host_sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(host_out);
    auto host_console = std::make_shared<spdlog::logger>("console", host_sink);
    auto host_file = std::make_shared<spdlog::logger>("file_logger", host_sink);
    for (const auto& logger : {host_console, host_file}) {
        logger->set_pattern("host %n: %v");
        spdlog::register_logger(logger);
    }
    ZVF::remember_secret(secret);

    zvf_test::TempDir dir;
    {
        StdoutToFile out(dir.path() / "stdout");
        get_logger()->info("early line, token {}", secret);
    }
    start_logging((dir.path() / "file.log").string());
    get_logger()->info("late line, token {}", secret);
    stop_logging();
    host_console->info("the host's line");
    host_file->info("the host's other line");

    std::string problems;
    if (host_out.str() != "host console: the host's line\nhost file_logger: the host's other line\n")
        problems += "the host's loggers wrote:\n" + host_out.str();
    if (spdlog::get("console") != host_console || spdlog::get("file_logger") != host_file)
        problems += "a name of the host's was taken\n";
    const std::string early = zvf_test::read_file(dir.path() / "stdout");
    if (early.find("early line, token <redacted>\n") == std::string::npos)
        problems += "standard output: " + early;
    const std::vector<std::string> lines = zvf_test::read_lines(dir.path() / "file.log");
    const std::regex pattern(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} [+-]\d\d:?\d\d\] \[I\] \[T \d+\]: )");
    const bool ours = lines.size() == 2 && std::regex_search(lines[0], pattern) &&
                      lines[0].find("]: init log") != std::string::npos &&
                      lines[1].find("]: late line, token <redacted>") != std::string::npos;
    if (!ours) {
        problems += "the log file:\n";
        for (const std::string& line : lines)
            problems += line + "\n";
    }
    finish(problems);
}

// A line as long as a large payload, while memory for a copy of it runs
// out: the caller goes on, and the file shows that a line went missing,
// never the line unmasked.
[[noreturn]] void log_a_line_that_cannot_be_masked()
{
    zvf_test::TempDir dir;
    start_logging((dir.path() / "file.log").string());
    const std::string line(1 << 20, 'x');
    g_refuse_from = line.size() / 2;
    std::string problems;
    try {
        get_logger()->info(std::string_view(line));
    } catch (const std::exception& e) {
        problems += std::string("the caller got ") + e.what() + "\n";
    }
    g_refuse_from = SIZE_MAX;
    get_logger()->info("the next line");
    stop_logging();
    const std::string text = zvf_test::read_file(dir.path() / "file.log");
    if (text.find("]: line not logged\n") == std::string::npos || text.find("]: the next line\n") == std::string::npos)
        problems += "the file: " + text.substr(0, 2000) + "\n";
    if (text.find("xxxxxxxx") != std::string::npos)
        problems += "the line was written\n";
    finish(problems);
}

} // namespace

TEST(Logging, ControlCharactersAreWrittenEscapedOnTheConsoleAndInTheFile)
{
    const std::vector<EscapeCase> cases = {
        {"a payload's framing NUL", std::string("{\"print\":{}}\0", 13), "{\"print\":{}}\\0"},
        {"a line feed that would forge the next line", "ok\n[2001-01-01 00:00:00.000000 +00:00] [I] [T 1]: forged",
         "ok\\n[2001-01-01 00:00:00.000000 +00:00] [I] [T 1]: forged"},
        {"a carriage return, a tab, a terminal escape, DEL", "a\rb\tc\x1b[2Jd\x7f", "a\\rb\\tc\\x1b[2Jd\\x7f"},
        {"UTF-8 and a backslash stand", "Zo\xc3\xab a\\b", "Zo\xc3\xab a\\b"},
        {"what ends or turns a line in a viewer", "a\u2028b\u0085c\x9b" "d\u202egnp\u2069",
         "a\\u2028b\\u0085c\\x9bd\\u202egnp\\u2069"},
        {"invalid UTF-8", "lone \xc3(, overlong \xc0\xaf", "lone \\xc3(, overlong \\xc0\\xaf"},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_texts_in_both_phases(cases), ::testing::ExitedWithCode(0), "");
}

TEST(Logging, AHostsLoggersOfOurNamesKeepTheirNamesAndPatternAndGetNoLineOfOurs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_beside_a_host_holding_our_names("foreign-test-secret-0077"), ::testing::ExitedWithCode(0), "");
}

TEST(Logging, ALineThatCannotBeMaskedForWantOfMemoryIsReplacedAndTheCallerGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_a_line_that_cannot_be_masked(), ::testing::ExitedWithCode(0), "");
}
