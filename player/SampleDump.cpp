#include "SampleDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zelvo_sample_dump {

constexpr size_t kIndexSuffixLength = 5; // ".info"

// A name for a new file directly inside the dump directory.
bool bare_name(const char* name)
{
    return std::strlen(name) >= kIndexSuffixLength && std::strchr(name, '/') == nullptr &&
           std::strstr(name, "..") == nullptr;
}

// Creates the file; never follows a link and never opens an existing file.
std::FILE* create_in(int dir, const char* name)
{
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        ::close(fd);
        unlinkat(dir, name, 0);
    }
    return file;
}

// A stream handle written in hexadecimal, or null.
std::FILE* stream_handle(const char* text)
{
    if (text == nullptr || *text == '\0')
        return nullptr;
    char* end = nullptr;
    const uintmax_t value = std::strtoumax(text, &end, 16);
    return *end == '\0' ? reinterpret_cast<std::FILE*>(static_cast<uintptr_t>(value)) : nullptr;
}

} // namespace zelvo_sample_dump

const char* SampleDump::setup(char* dump, const char* dump_h264, const char* dump_info)
{
    using namespace zelvo_sample_dump;
    if (dump == nullptr && dump_h264 == nullptr && dump_info == nullptr)
        return nullptr;
    const char* dir_path = std::getenv(ZELVO_SOURCE_DUMP_DIR_ENV);
    if (dir_path == nullptr || *dir_path == '\0')
        return "[ZelvoTunnel::set_path_query] dump keys ignored: no dump directory is set";
    if (dump == nullptr) {
        m_dump = stream_handle(dump_h264);
        m_index = stream_handle(dump_info);
        if (m_index == nullptr)
            m_index = m_dump;
        return nullptr;
    }
    if (!bare_name(dump))
        return "[ZelvoTunnel::set_path_query] dump refused: not a bare file name of five or more characters";
    const int dir = ::open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return "[ZelvoTunnel::set_path_query] dump refused: the dump directory cannot be opened";
    const char* refusal = nullptr;
    const std::string dump_name = dump;
    std::memcpy(dump + std::strlen(dump) - kIndexSuffixLength, ".info", kIndexSuffixLength);
    if (dump_name == dump) {
        refusal = "[ZelvoTunnel::set_path_query] dump refused: its index file would be the dump file";
    } else if ((m_dump = create_in(dir, dump_name.c_str())) == nullptr) {
        refusal = "[ZelvoTunnel::set_path_query] dump refused: the file exists or cannot be created";
    } else if ((m_index = create_in(dir, dump)) == nullptr) {
        refusal = "[ZelvoTunnel::set_path_query] dump refused: the index file exists or cannot be created";
        std::fclose(m_dump);
        m_dump = nullptr;
        unlinkat(dir, dump_name.c_str(), 0);
    }
    ::close(dir);
    return refusal;
}

void SampleDump::write(const __Zelvo_Sample& sample)
{
    if (!active())
        return;
    std::fprintf(m_index, "%c %ld %d\n", (sample.flags & 1) ? 'I' : 'P', std::ftell(m_dump), sample.size);
    std::fflush(m_index);
    if (sample.size > 0 && sample.buffer != nullptr)
        std::fwrite(sample.buffer, 1, static_cast<size_t>(sample.size), m_dump);
    std::fflush(m_dump);
}

void SampleDump::close()
{
    if (m_dump == nullptr) {
        m_index = nullptr;
        return;
    }
    if (m_index != nullptr && m_index != m_dump)
        std::fclose(m_index);
    std::fclose(m_dump);
    m_dump = m_index = nullptr;
}
