// The plug-in's loggers as a reader of its log and a host that logs through
// the same logging library meet them: one line per event in a file that
// stays text, and no logger of the host taken over. Which loggers the
// plug-in uses is settled once per process, so each case runs in a process
// of its own (a death test's child), which tells what went wrong on its
// standard error.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include "PipedChild.h"
#include "TempDir.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "core/ProcessEnd.h"
#include "zelvo_networking.h"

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

// The host logs through the same library, under the common names that the
// plug-in's loggers once had, before the plug-in writes its first line.
[[noreturn]] void log_beside_a_host_holding_common_names(const std::string& secret)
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
    if (spdlog::get(ZVF::kFileLoggerName) != get_logger())
        problems += "our file logger is not registered under its name\n";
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

std::string mode_text(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The descriptors of this process that lead to `file`.
std::vector<int> descriptors_of(const std::filesystem::path& file)
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == file)
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

// The log's folder and file, as init_log makes them: private whatever the
// umask, and never reached through a name that someone else may have
// planted. Where the folder or the file's name is refused, the lines go on
// to standard output, the first of them saying why.
struct FolderCase {
    const char* what;
    mode_t umask;
    // Readies the configuration folder, before the agent's init_log.
    std::function<void(const std::filesystem::path& config)> prepare;
    // The reason shown on standard output; null where the log starts.
    const char* refused_because = nullptr;
    // Checks what was planted, once init_log has run: the problems.
    std::function<std::string(const std::filesystem::path& config)> untouched = nullptr;
};

// The log names init_log may pick from now on, for a minute: what the test
// plants there is met whatever its pace.
std::vector<std::string> next_log_names()
{
    std::vector<std::string> names;
    const std::time_t now = std::time(nullptr);
    for (std::time_t t = now; t < now + 60; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        names.push_back(ZVF::log_file_name(local));
    }
    return names;
}

[[noreturn]] void start_the_log_in(const FolderCase& c)
{
    zvf_test::TempDir dir;
    const std::filesystem::path config = dir.path() / "config";
    std::filesystem::create_directory(config);
    c.prepare(config);
    ::umask(c.umask);
    // A pipe planted under the name would hold the open for ever.
    ::alarm(30);
    int started = -2;
    void* agent = nullptr;
    {
        StdoutToFile out(dir.path() / "stdout");
        agent = zelvo_network_create_agent();
        zelvo_network_set_config_dir(agent, config.string());
        started = zelvo_network_init_log(agent);
        zelvo_network_set_cert_file(agent, "/certs", "after-init-log.cer");
    }
    ::alarm(0);
    const std::filesystem::path log_dir = config / "log";
    std::string problems;
    const std::string out = zvf_test::read_file(dir.path() / "stdout");
    if (c.refused_because == nullptr) {
        struct stat folder {};
        if (started != 0 || ::lstat(log_dir.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
            problems += "no log folder; standard output:\n" + out;
            finish(problems);
        }
        if ((folder.st_mode & 07777) != 0700)
            problems += "the folder is " + mode_text(folder.st_mode) + "\n";
        const std::filesystem::path file = zvf_test::only_log_file(config);
        struct stat status {};
        ::stat(file.c_str(), &status);
        if ((status.st_mode & 07777) != 0600)
            problems += "the file is " + mode_text(status.st_mode) + "\n";
        const std::vector<int> fds = descriptors_of(file);
        if (fds.size() != 1 || (::fcntl(fds[0], F_GETFD) & FD_CLOEXEC) == 0)
            problems += "the file's descriptor crosses an exec\n";
        zelvo_network_destroy_agent(agent);
        if (zvf_test::read_file(file).find("after-init-log.cer") == std::string::npos)
            problems += "the line after init_log is not in the file\n";
    } else {
        const size_t told = out.find("zelvo_network_init_log exception=log not started: ");
        const std::string line = told == std::string::npos ? "" : out.substr(told, out.find('\n', told) - told);
        if (started != -1 || line.find(c.refused_because) == std::string::npos)
            problems += "init_log gave " + std::to_string(started) + ", standard output:\n" + out;
        if (out.find("after-init-log.cer") == std::string::npos)
            problems += "the line after init_log is not on standard output\n";
        problems += c.untouched(config);
        zelvo_network_destroy_agent(agent);
    }
    finish(problems);
}

// Two file loggers alive, the replaced one still held by a thread that
// logs into it, as a process forks: the child's copies of both files'
// descriptors lead nowhere, so that what it writes, or what it writes
// again of the parent's buffered lines, never reaches either file.
[[noreturn]] void fork_with_two_file_loggers_alive()
{
    ZVF::process_end::agent_made();
    zvf_test::TempDir dir;
    const std::filesystem::path first = dir.path() / "first.log";
    const std::filesystem::path second = dir.path() / "second.log";
    start_logging(first.string());
    const std::shared_ptr<spdlog::logger> old = get_logger();
    start_logging(second.string());
    old->info("a line into the replaced log");
    get_logger()->info("a line into the new log");

    std::string problems;
    const pid_t child = ::fork();
    if (child == 0) {
        const bool held = !descriptors_of(first).empty() || !descriptors_of(second).empty();
        old->info("the child's line");
        old->flush();
        get_logger()->flush();
        std::_Exit(held ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        problems += "the child held a log file's descriptor\n";
    old->flush();
    stop_logging();
    for (const auto& [file, line] :
         {std::pair{first, std::string("a line into the replaced log")}, {second, "a line into the new log"}}) {
        const std::string text = zvf_test::read_file(file);
        const size_t at = text.find(line);
        if (at == std::string::npos || text.find(line, at + 1) != std::string::npos)
            problems += file.filename().string() + ":\n" + text;
        if (text.find("the child's line") != std::string::npos)
            problems += file.filename().string() + " has the child's line\n";
    }
    finish(problems);
}

} // namespace

TEST(Logging, TheLogFolderAndFileArePrivateAndNeverReachedThroughAPlantedName)
{
    namespace fs = std::filesystem;
    const auto target_of = [](const fs::path& config) { return config.parent_path() / "target"; };
    const FolderCase cases[] = {
        {"umask 000", 000, [](const fs::path&) {}},
        {"umask 022", 022, [](const fs::path&) {}},
        {"an existing folder of the user's that anyone may write", 022,
         [](const fs::path& config) {
             fs::create_directory(config / "log");
             fs::permissions(config / "log", fs::perms::all);
         }},
        {"a link in place of the log folder", 022,
         [target_of](const fs::path& config) {
             fs::create_directory(target_of(config));
             fs::create_directory_symlink(target_of(config), config / "log");
         },
         "is a symbolic link",
         [target_of](const fs::path& config) {
             return fs::is_empty(target_of(config)) ? std::string() : "the linked folder was written\n";
         }},
        {"another user's folder", 022,
         [](const fs::path& config) {
             fs::create_directory(config / "log");
             ::chown((config / "log").c_str(), 65534, 65534);
         },
         "is not the user's own",
         [](const fs::path& config) {
             struct stat status {};
             ::stat((config / "log").c_str(), &status);
             return fs::is_empty(config / "log") && status.st_uid == 65534
                        ? std::string()
                        : "the other user's folder was changed\n";
         }},
        {"links under the log's next names in a folder that anyone may write", 022,
         [target_of](const fs::path& config) {
             zvf_test::write_file(target_of(config), "the target's own text");
             fs::create_directory(config / "log");
             fs::permissions(config / "log", fs::perms::all);
             for (const std::string& name : next_log_names())
                 fs::create_symlink(target_of(config), config / "log" / name);
         },
         "is a symbolic link",
         [target_of](const fs::path& config) {
             return zvf_test::read_file(target_of(config)) == "the target's own text" ? std::string()
                                                                                      : "the target was written\n";
         }},
        {"pipes under the log's next names", 022,
         [](const fs::path& config) {
             fs::create_directory(config / "log");
             for (const std::string& name : next_log_names())
                 ::mkfifo((config / "log" / name).c_str(), 0666);
         },
         "is not a plain file", [](const fs::path&) { return std::string(); }},
    };
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(start_the_log_in(c), ::testing::ExitedWithCode(0), "");
    }
}

TEST(Logging, AForkedChildHoldsNoDescriptorOfAnyLogStillAlive)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fork_with_two_file_loggers_alive(), ::testing::ExitedWithCode(0), "");
}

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

TEST(Logging, AHostsLoggersOfCommonNamesKeepTheirNamesAndPatternAndGetNoLineOfOurs)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_beside_a_host_holding_common_names("foreign-test-secret-0077"), ::testing::ExitedWithCode(0),
                "");
}

// A host linked with the same logging library makes its loggers under the
// library's usual names, before the plug-in's and after them. Each order is
// a fresh host process, which loads the plug-in with dlopen.
TEST(Logging, AHostsLoggersAndOursShareTheRegistryInEitherOrder)
{
    for (const char* order : {"ours-first", "host-first"}) {
        SCOPED_TRACE(order);
        zvf_test::TempDir dir;
        const zvf_test::FinishedChild host =
            zvf_test::run_piped({ZVF_SPDLOG_HOST, ZVF_PLUGIN_PATH, dir.str(), order}, dir.path() / "stderr");
        EXPECT_TRUE(host.succeeded) << zvf_test::read_file(dir.path() / "stderr");
    }
}

TEST(Logging, ALineThatCannotBeMaskedForWantOfMemoryIsReplacedAndTheCallerGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(log_a_line_that_cannot_be_masked(), ::testing::ExitedWithCode(0), "");
}
