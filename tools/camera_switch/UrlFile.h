#pragma once

// The URL file a switchable camera source ("zelvo:///camera/<file>")
// follows, written as another process would write it: one line.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace zvf_tools {

enum class UrlWrite {
    atomic,   // a new file beside it renamed over it: readers see the old line or the new one
    in_place, // truncated and rewritten, as a shell redirection or an editor does
};

// Writes line and a line break into file; false on failure.
inline bool write_url_file(const std::string& file, const std::string& line, UrlWrite how = UrlWrite::atomic)
{
    const std::string text = line + "\n";
    std::string temporary;
    int fd = -1;
    if (how == UrlWrite::atomic) {
        temporary = file + ".XXXXXX";
        fd = ::mkstemp(temporary.data());
    } else {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    const bool written = ::close(fd) == 0 && done == text.size();
    if (how == UrlWrite::in_place)
        return written;
    if (!written || std::rename(temporary.c_str(), file.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace zvf_tools
