/*
 * Gives tests a scratch directory that lives for one scope, plus small helpers to read, write and
 * split files, to find the one log file under a config directory and to count the process's
 * threads. TempDir makes the directory in its constructor and removes it with everything inside in
 * its destructor; copying is deleted because two copies would remove the same directory.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zvf_test {

// A fresh directory under /tmp, removed with its content at the end of scope.
class TempDir {
public:
    TempDir()
    {
        std::string templ = (std::filesystem::temp_directory_path() / "zvf_test.XXXXXX").string();
        // mkdtemp replaces the trailing six X's in place in templ's buffer, so afterwards templ
        // holds the path that was created.
        if (!mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        m_path = templ;
    }
    ~TempDir()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::string str() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

inline std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // The stream is not checked, so a missing or unreadable file yields empty text.
    out << in.rdbuf();
    return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    // getline drops each line feed, and a last line without one is still kept.
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The single log file the plug-in wrote under config_dir/log.
inline std::filesystem::path only_log_file(const std::filesystem::path& config_dir)
{
    std::filesystem::path found;
    // Throws as soon as a second entry turns up, so the directory must hold exactly one;
    // directory_iterator itself throws when config_dir/log does not exist.
    for (const auto& entry : std::filesystem::directory_iterator(config_dir / "log")) {
        if (!found.empty())
            throw std::runtime_error("more than one log file");
        found = entry.path();
    }
    if (found.empty())
        throw std::runtime_error("no log file");
    return found;
}

inline int count_threads()
{
    int n = 0;
    // Each entry under /proc/self/task is one thread of this process, the calling one included.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

} // namespace zvf_test
