/*
 * Builds deflated zip archives, either on disk through minizip's own file I/O or in a growing
 * string through the memory file functions below, and can also open a disk archive for reading. A
 * caller opens with open_zip or open_zip_in_memory, adds entries with add_zip_entry, then calls
 * close_zip; only after that close does zip_bytes hand back the in-memory bytes. Each failure is
 * recorded in last_error. An allocation failure inside the memory writer sets a flag that
 * close_zip turns into CloseFailed, and it also empties the buffer.
 */
#include "cloud/TrackingZip.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <minizip/unzip.h>
#include <minizip/zip.h>

namespace ZVF {

// A growing buffer that minizip writes into through its file functions,
// seeking back to fill in each entry's sizes and checksum.
struct ZipArchive::Memory {
    std::string data;
    // Can lie past the end of data after a seek; the next write fills the gap with zero bytes
    // through resize.
    size_t pos = 0;
    // Stays set until the next open, so one failed write spoils the whole archive.
    bool failed = false;
};

namespace tracking_zip {

constexpr int kLevel = 6;
constexpr int kMemLevel = 8;
constexpr uint16_t kUtf8NameFlag = 1u << 11;
// Each write is at most 1 MiB so that its length fits the unsigned count that zipWriteInFileInZip
// takes.
constexpr size_t kWritePiece = 1u << 20;

using Memory = ZipArchive::Memory;

voidpf ZCALLBACK memory_open(voidpf opaque, const void*, int mode)
{
    auto* memory = static_cast<Memory*>(opaque);
    // Only a create clears the buffer; any other mode keeps its bytes and starts again at position
    // zero.
    if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        memory->data.clear();
    memory->pos = 0;
    memory->failed = false;
    return memory;
}

uLong ZCALLBACK memory_read(voidpf, voidpf stream, void* buf, uLong size)
{
    auto* memory = static_cast<Memory*>(stream);
    // A read at or past the end returns zero bytes: with pos 10 and a size of 8, n is 0.
    const size_t n = memory->pos < memory->data.size() ? std::min<size_t>(size, memory->data.size() - memory->pos) : 0;
    std::memcpy(buf, memory->data.data() + memory->pos, n);
    memory->pos += n;
    return static_cast<uLong>(n);
}

uLong ZCALLBACK memory_write(voidpf, voidpf stream, const void* buf, uLong size)
{
    auto* memory = static_cast<Memory*>(stream);
    try {
        // minizip seeks back to patch sizes and checksums, so a write may overwrite bytes in
        // place; the buffer grows only past its end (pos 100, size 30, length 110 gives 130).
        if (memory->pos + size > memory->data.size())
            memory->data.resize(memory->pos + size);
    } catch (const std::bad_alloc&) {
        memory->failed = true;
        return 0;
    }
    std::memcpy(memory->data.data() + memory->pos, buf, size);
    memory->pos += size;
    return size;
}

ZPOS64_T ZCALLBACK memory_tell(voidpf, voidpf stream)
{
    return static_cast<Memory*>(stream)->pos;
}

long ZCALLBACK memory_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin)
{
    auto* memory = static_cast<Memory*>(stream);
    size_t base = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_SET:
        break;
    case ZLIB_FILEFUNC_SEEK_CUR:
        base = memory->pos;
        break;
    case ZLIB_FILEFUNC_SEEK_END:
        base = memory->data.size();
        break;
    default:
        return -1;
    }
    memory->pos = base + offset;
    return 0;
}

int ZCALLBACK memory_close(voidpf, voidpf)
{
    // The buffer belongs to the archive and outlives the handle, so closing frees nothing.
    return 0;
}

int ZCALLBACK memory_error(voidpf, voidpf stream)
{
    return static_cast<Memory*>(stream)->failed ? 1 : 0;
}

tm_zip dos_time(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    tm_zip out{};
    out.tm_sec = static_cast<uInt>(local.tm_sec);
    out.tm_min = static_cast<uInt>(local.tm_min);
    out.tm_hour = static_cast<uInt>(local.tm_hour);
    out.tm_mday = static_cast<uInt>(local.tm_mday);
    // tm_mon stays zero-based and tm_year below is a full year, which is how minizip's tm_zip
    // takes them.
    out.tm_mon = static_cast<uInt>(local.tm_mon);
    // The format counts years from 1980; a clock set earlier still gives a
    // valid date.
    out.tm_year = static_cast<uInt>(std::max(local.tm_year + 1900, 1980));
    return out;
}

bool is_ascii(const std::string& text)
{
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; });
}

} // namespace tracking_zip

ZipArchive::ZipArchive() = default;

ZipArchive::~ZipArchive()
{
    if (!handle)
        return;
    // Whichever side opened the handle must also close it; the destructor ignores the status.
    if (reading)
        unzClose(handle);
    else
        zipClose(handle, nullptr);
}

bool open_zip(ZipArchive* archive, const char* path, bool read)
{
    // Refuses to reopen an archive that still holds a handle, and leaves last_error untouched when
    // it refuses.
    if (!archive || !path || archive->handle)
        return false;
    archive->reading = read;
    // A disk archive drops any earlier buffer, so zip_bytes gives an empty string for it.
    archive->memory.reset();
    archive->handle = read ? unzOpen64(path) : zipOpen64(path, APPEND_STATUS_CREATE);
    archive->last_error = archive->handle ? ZipError::None : ZipError::FileOpenFailed;
    return archive->handle != nullptr;
}

bool open_zip_in_memory(ZipArchive* archive)
{
    if (!archive || archive->handle)
        return false;
    archive->reading = false;
    archive->memory = std::make_unique<ZipArchive::Memory>();
    zlib_filefunc64_def functions{};
    functions.zopen64_file = tracking_zip::memory_open;
    functions.zread_file = tracking_zip::memory_read;
    functions.zwrite_file = tracking_zip::memory_write;
    functions.ztell64_file = tracking_zip::memory_tell;
    functions.zseek64_file = tracking_zip::memory_seek;
    functions.zclose_file = tracking_zip::memory_close;
    functions.zerror_file = tracking_zip::memory_error;
    functions.opaque = archive->memory.get();
    // minizip copies the functions; the name only has to be non-null.
    archive->handle = zipOpen2_64("memory", APPEND_STATUS_CREATE, nullptr, &functions);
    archive->last_error = archive->handle ? ZipError::None : ZipError::FileOpenFailed;
    return archive->handle != nullptr;
}

bool add_zip_entry(ZipArchive* archive, const std::string& name, const std::string& data, std::time_t when)
{
    if (!archive || !archive->handle || archive->reading) {
        if (archive)
            archive->last_error = ZipError::NotOpen;
        return false;
    }
    zip_fileinfo info{};
    info.tmz_date = tracking_zip::dos_time(when);
    // Names with any non-ASCII byte carry the UTF-8 flag so that readers decode them as UTF-8.
    const uLong flags = tracking_zip::is_ascii(name) ? 0 : tracking_zip::kUtf8NameFlag;
    // A negative window size writes raw deflate data with no zlib header, which is how zip entries
    // are stored; there is no password and no extra field.
    if (zipOpenNewFileInZip4_64(archive->handle, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                tracking_zip::kLevel, 0, -MAX_WBITS, tracking_zip::kMemLevel, Z_DEFAULT_STRATEGY,
                                nullptr, 0, 0, flags, 0) != ZIP_OK) {
        archive->last_error = ZipError::EntryFailed;
        return false;
    }
    bool written = true;
    // Stops at the first failed piece. Empty data writes nothing, but the entry is still created.
    for (size_t at = 0; written && at < data.size(); at += tracking_zip::kWritePiece) {
        const size_t n = std::min(tracking_zip::kWritePiece, data.size() - at);
        written = zipWriteInFileInZip(archive->handle, data.data() + at, static_cast<unsigned>(n)) == ZIP_OK;
    }
    // The entry is closed even after a failed write, so that the archive can take further entries.
    const bool closed = zipCloseFileInZip(archive->handle) == ZIP_OK;
    if (!written || !closed) {
        archive->last_error = ZipError::EntryFailed;
        return false;
    }
    return true;
}

bool close_zip(ZipArchive* archive, bool read)
{
    if (!archive)
        return false;
    if (!archive->handle || archive->reading != read) {
        archive->last_error = ZipError::NotOpen;
        return false;
    }
    void* handle = archive->handle;
    // Cleared before the close so that the destructor never closes the handle twice, even when the
    // close fails.
    archive->handle = nullptr;
    const bool ended = read ? unzClose(handle) == UNZ_OK : zipClose(handle, nullptr) == ZIP_OK;
    // zipClose may report success over bytes that the memory writer could not store.
    const bool memory_ok = !archive->memory || !archive->memory->failed;
    if (!ended || !memory_ok) {
        archive->last_error = ZipError::CloseFailed;
        if (archive->memory)
            archive->memory->data.clear();
        return false;
    }
    return true;
}

const std::string& zip_bytes(const ZipArchive& archive)
{
    static const auto* none = new const std::string;
    // The bytes are complete only after the close; any reference returned points into the archive.
    if (!archive.memory || archive.handle)
        return *none;
    return archive.memory->data;
}

} // namespace ZVF
