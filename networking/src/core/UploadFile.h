#pragma once

// A local file that a transfer uploads, read through libcurl's read
// callback. Its descriptor is close-on-exec from its first instant: one
// opened by std::ifstream or fopen is not, and would reach every child that
// the host starts while the file is read (system(), popen(), posix_spawn).

#include <cstdint>
#include <string>

#include <curl/curl.h>

namespace ZVF {

class UploadFile {
public:
    // Opens a regular file for reading; anything else (missing, a
    // directory, a device or pipe, unreadable) leaves it closed.
    explicit UploadFile(const std::string& path);
    ~UploadFile();
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;

    bool is_open() const { return m_fd >= 0; }
    // The size when opened; 0 when closed.
    uint64_t size() const { return m_size; }
    // The whole file from where it was read last; false on a read error.
    bool read_rest(std::string& out);

    // libcurl's read callback over an UploadFile (read data, a form stream
    // or a MIME part): the next bytes, 0 at the end, an abort on a read
    // error or a file that is not open.
    static size_t read(char* buffer, size_t size, size_t count, void* file);
    // libcurl's seek callback of a MIME part over an UploadFile.
    static int seek(void* file, curl_off_t offset, int origin);
    // libcurl's free callback of a MIME part that owns its UploadFile.
    static void discard(void* file);

private:
    int m_fd = -1;
    uint64_t m_size = 0;
};

} // namespace ZVF
