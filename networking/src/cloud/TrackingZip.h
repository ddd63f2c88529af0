#pragma once

// Zip archives of tracking batches, over minizip. A batch is archived in
// memory, so its clear text never reaches the disk; archives on files are
// there for reading and for tools.

#include <ctime>
#include <memory>
#include <string>

namespace ZVF {

enum class ZipError {
    None,
    FileOpenFailed, // the file could not be opened or created
    NotOpen,        // no archive is open for this operation
    EntryFailed,    // an entry could not be added
    CloseFailed,    // the archive could not be finished
};

// One archive being written or read.
struct ZipArchive {
    struct Memory; // the bytes of an archive written in memory

    ZipArchive();
    ~ZipArchive(); // an archive still open is abandoned
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    void* handle = nullptr; // minizip's writer or reader
    bool reading = false;
    ZipError last_error = ZipError::None;
    std::unique_ptr<Memory> memory;
};

// Opens a writer (read false: the file is created or truncated) or a reader
// on the file. False without an archive or when the file cannot be opened
// (last error FileOpenFailed).
bool open_zip(ZipArchive* archive, const char* path, bool read);
// Opens a writer whose archive stays in memory (see zip_bytes).
bool open_zip_in_memory(ZipArchive* archive);
// Adds one entry, deflated at level 6, dated with the local time of `when`.
bool add_zip_entry(ZipArchive* archive, const std::string& name, const std::string& data, std::time_t when);
// Finishes a writer (or ends a reader) and closes its file; true when the
// archive was finished. False without an archive.
bool close_zip(ZipArchive* archive, bool read);
// The whole archive written in memory, once closed; empty otherwise.
const std::string& zip_bytes(const ZipArchive& archive);

} // namespace ZVF
