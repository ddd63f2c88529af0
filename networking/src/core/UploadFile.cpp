/*
 * Opens an upload's source file once and serves it to libcurl through static read, seek and free
 * callbacks that take the UploadFile as their opaque pointer. The descriptor and size are fixed by
 * the constructor, and read_rest drains what is left through the same read callback.
 */
#include "core/UploadFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ZVF {

UploadFile::UploadFile(const std::string& path)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; the flag
    // does nothing to a regular file's reads.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat info {};
    // fstat on the open descriptor tests the file that was actually opened, so a path replaced
    // after the open cannot pass the regular-file check.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return;
    }
    m_fd = fd;
    m_size = static_cast<uint64_t>(info.st_size);
}

UploadFile::~UploadFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool UploadFile::read_rest(std::string& out)
{
    if (m_fd < 0)
        return false;
    char buffer[65536];
    for (;;) {
        // A size of 1 makes count the byte limit; the abort value is tested first because it is
        // not a byte count.
        const size_t n = read(buffer, 1, sizeof(buffer), this);
        if (n == CURL_READFUNC_ABORT)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, n);
    }
}

size_t UploadFile::read(char* buffer, size_t size, size_t count, void* file)
{
    const auto* self = static_cast<const UploadFile*>(file);
    if (!self || self->m_fd < 0)
        return CURL_READFUNC_ABORT;
    for (;;) {
        const ssize_t n = ::read(self->m_fd, buffer, size * count);
        if (n >= 0)
            return static_cast<size_t>(n);
        // Only an interrupted read is retried; any other error aborts the transfer.
        if (errno != EINTR)
            return CURL_READFUNC_ABORT;
    }
}

int UploadFile::seek(void* file, curl_off_t offset, int origin)
{
    const auto* self = static_cast<const UploadFile*>(file);
    if (!self || self->m_fd < 0)
        return CURL_SEEKFUNC_CANTSEEK;
    return ::lseek(self->m_fd, static_cast<off_t>(offset), origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

void UploadFile::discard(void* file)
{
    // Deleting runs the destructor, which closes the descriptor.
    delete static_cast<UploadFile*>(file);
}

} // namespace ZVF
