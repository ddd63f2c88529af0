/*
 * Writes each read sample's bytes to a dump file and a line of its kind, offset and size to an
 * index file, both created new inside the directory that the environment names. create_files opens
 * both files or neither. write does nothing unless both are open, and it flushes after each
 * sample. close can run more than once, since it nulls both handles.
 */
#include "SampleDump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zelvo_sample_dump {

constexpr size_t kIndexSuffixLength = 5; // ".info"

// A name for a new file directly inside the dump directory.
bool bare_name(const char* name)
{
    // Refusing any slash and any "..", this keeps the name inside the directory. The
    // five-character minimum keeps the in-place ".info" overwrite within the string.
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
        // Removes the file that was just created, so a retry with O_EXCL is not blocked by an
        // empty leftover.
        unlinkat(dir, name, 0);
    }
    return file;
}

// The switch is on only while it names an existing directory.
const char* dump_directory()
{
    const char* path = std::getenv(ZELVO_SOURCE_DUMP_DIR_ENV);
    struct stat st {};
    if (path == nullptr || *path == '\0' || stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
        return nullptr;
    return path;
}

} // namespace zelvo_sample_dump

SampleDump::Notes SampleDump::setup(char* dump, bool handle_keys)
{
    Notes notes;
    if (handle_keys)
        notes.warning = "[ZelvoTunnel::set_path_query] dump_h264 and dump_info ignored: a URL cannot name an open stream";
    if (dump != nullptr)
        notes.refusal = create_files(dump);
    return notes;
}

const char* SampleDump::create_files(char* dump)
{
    using namespace zelvo_sample_dump;
    const char* dir_path = dump_directory();
    if (dir_path == nullptr)
        return "[ZelvoTunnel::set_path_query] dump ignored: ZELVO_SOURCE_DUMP_DIR names no directory";
    if (!bare_name(dump))
        return "[ZelvoTunnel::set_path_query] dump refused: not a bare file name of five or more characters";
    const int dir = ::open(dir_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return "[ZelvoTunnel::set_path_query] dump refused: the dump directory cannot be opened";
    const char* refusal = nullptr;
    // The copy is taken before the suffix is overwritten: "cam1.h264" stays the dump file's name,
    // and dump becomes "cam1.info".
    const std::string dump_name = dump;
    std::memcpy(dump + std::strlen(dump) - kIndexSuffixLength, ".info", kIndexSuffixLength);
    // Equal only when the name already ends in ".info".
    if (dump_name == dump) {
        refusal = "[ZelvoTunnel::set_path_query] dump refused: its index file would be the dump file";
    } else if ((m_dump = create_in(dir, dump_name.c_str())) == nullptr) {
        refusal = "[ZelvoTunnel::set_path_query] dump refused: the file exists or cannot be created";
    } else if ((m_index = create_in(dir, dump)) == nullptr) {
        refusal = "[ZelvoTunnel::set_path_query] dump refused: the index file exists or cannot be created";
        std::fclose(m_dump);
        m_dump = nullptr;
        // Removes the dump file that was just created, so a refusal leaves neither file behind.
        unlinkat(dir, dump_name.c_str(), 0);
    }
    ::close(dir);
    return refusal;
}

void SampleDump::write(const __Zelvo_Sample& sample)
{
    if (!active())
        return;
    // ftell gives the dump file's length before this sample is written, which is where its bytes
    // start. Bit 1 of flags selects 'I'.
    std::fprintf(m_index, "%c %ld %d\n", (sample.flags & 1) ? 'I' : 'P', std::ftell(m_dump), sample.size);
    std::fflush(m_index);
    if (sample.size > 0 && sample.buffer != nullptr)
        std::fwrite(sample.buffer, 1, static_cast<size_t>(sample.size), m_dump);
    std::fflush(m_dump);
}

void SampleDump::close()
{
    if (m_index != nullptr)
        std::fclose(m_index);
    if (m_dump != nullptr)
        std::fclose(m_dump);
    // Nulled so the destructor's close after an explicit close does not close again.
    m_dump = m_index = nullptr;
}
