// Tracking files: a batch of events becomes one zip archive, encrypted with
// the cloud's key and stored under "track" in the configuration directory;
// stored files are uploaded to object storage one at a time.
//
// No clear text reaches the disk and no batch is lost to a failed step: the
// archive is built and encrypted in memory, written under a temporary name
// that the listing never takes, synced and only then given its final name,
// which is never overwritten. Until that rename the events stay pending.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <regex>

#include <boost/filesystem.hpp>

#include "cloud/TrackingManager.h"
#include "cloud/TrackingZip.h"
#include "core/AccountManager.h"
#include "core/AgentLife.h"
#include "core/Cipher.h"
#include "core/Logging.h"
#include "core/Version.h"

namespace ZVF {

namespace tracking_files {

namespace fs = boost::filesystem;

constexpr const char* kFolderName = "track";
// Files being written; a crash can leave one, which the next start removes.
constexpr const char* kTempPrefix = ".store-";
constexpr const char* kCipher = "aes-256-cbc";
constexpr size_t kKeyBytes = 32;
constexpr size_t kIvBytes = 16;

// What an earlier run may have stored: <user id>_track_<version>_<time>_<tag>.zip.enc.
bool is_tracking_file_name(const std::string& name)
{
    static const auto* pattern =
        new const std::regex("[A-Za-z0-9_-]*_track_[0-9]+(\\.[0-9]+)*_[0-9]{14}_[A-Za-z0-9_-]+\\.zip\\.enc");
    return std::regex_match(name, *pattern);
}

std::string extension(bool zip, bool encrypt)
{
    if (zip)
        return encrypt ? ".zip.enc" : ".zip";
    return encrypt ? ".enc" : ".json";
}

std::string local_time_text(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "_%Y%m%d%H%M%S_", &local);
    return text;
}

// The folder, made owner-only when it is created. Empty on failure.
fs::path tracking_folder(const std::string& config_dir)
{
    const fs::path folder = fs::path(config_dir) / kFolderName;
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        get_logger()->error("Track: cannot create {}, error={}", folder.string(), std::strerror(errno));
        return {};
    }
    boost::system::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        get_logger()->error("Track: {} is not a directory", folder.string());
        return {};
    }
    return folder;
}

bool write_all(int fd, const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

enum class Placed { Yes, NameTaken, Failed, Superseded };

// Gives the file its final name unless that name exists: renaming without
// replacing where the file system can, else by a hard link.
Placed place_without_replacing(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return Placed::Yes;
    if (errno == EEXIST)
        return Placed::NameTaken;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return Placed::Failed;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return Placed::Yes;
    }
    if (errno == EEXIST)
        return Placed::NameTaken;
    // Neither: a file system without links; nothing else writes this folder's
    // names but this thread.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return Placed::NameTaken;
    return ::rename(from.c_str(), to.c_str()) == 0 ? Placed::Yes : Placed::Failed;
}

void sync_folder(const fs::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

// Writes the bytes as a new owner-only file of that name, completely or not
// at all; not at all once an agent newer than `life` exists.
Placed write_new_file(const fs::path& folder, const fs::path& target, const std::string& bytes,
                      const AgentLife* life)
{
    std::string temp = (folder / (std::string(kTempPrefix) + "XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        get_logger()->error("Track: cannot create a file in {}, error={}", folder.string(), std::strerror(errno));
        return Placed::Failed;
    }
    bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
    const int write_errno = errno;
    if (::close(fd) != 0)
        ok = false;
    if (!ok) {
        get_logger()->error("Track: cannot write {}, error={}", temp, std::strerror(write_errno));
        ::unlink(temp.c_str());
        return Placed::Failed;
    }
    Placed placed = Placed::Superseded;
    {
        // The folder belongs to the newest agent: a tracking thread of an
        // older one that outlived its destroy names nothing there, and the
        // newer agent's start may remove this unnamed file any time.
        std::lock_guard<std::mutex> era(AgentLife::era_mutex());
        if (life == nullptr || !life->superseded())
            placed = place_without_replacing(temp, target.string());
    }
    if (placed != Placed::Yes) {
        if (placed == Placed::Failed)
            get_logger()->error("Track: cannot name {}, error={}", target.string(), std::strerror(errno));
        ::unlink(temp.c_str());
        return placed;
    }
    sync_folder(folder);
    return Placed::Yes;
}

// The batch as the file holds it: JSON lines, zipped and encrypted as asked.
// Empty on failure, with the trace line of the failing step.
std::string encode_batch(const std::string& lines, const std::string& base, std::time_t when, const EncryptKey& key,
                         bool zip, bool encrypt)
{
    std::string bytes;
    if (zip) {
        ZipArchive archive;
        if (!open_zip_in_memory(&archive)) {
            get_logger()->trace("Track: create zip file failed");
            return "";
        }
        if (!add_zip_entry(&archive, base + ".json", lines, when)) {
            close_zip(&archive, false);
            return "";
        }
        if (!close_zip(&archive, false)) {
            get_logger()->trace("Track: close zip file failed");
            return "";
        }
        bytes = zip_bytes(archive);
    } else {
        bytes = lines;
    }
    if (!encrypt)
        return bytes;
    if (bytes.empty() || bytes.size() > static_cast<size_t>(INT_MAX - 16)) {
        get_logger()->trace("Track: encrypt failed");
        return "";
    }
    std::string cipher(static_cast<size_t>(cipher_length_with_padding(static_cast<int>(bytes.size()))), '\0');
    int length = static_cast<int>(cipher.size());
    if (encrypt_data(kCipher, reinterpret_cast<const unsigned char*>(key.secret.data()), static_cast<int>(kKeyBytes),
                     reinterpret_cast<const unsigned char*>(key.iv.data()), static_cast<int>(kIvBytes),
                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                     reinterpret_cast<unsigned char*>(cipher.data()), &length) != 0) {
        get_logger()->trace("Track: encrypt failed");
        return "";
    }
    get_logger()->trace("Track: encrypt data = {} success", length);
    cipher.resize(static_cast<size_t>(length));
    return cipher;
}

bool is_regular_file(const fs::path& path)
{
    boost::system::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::regular_file;
}

} // namespace tracking_files

bool TrackingManager::save_file(bool force, bool encrypt, bool zip)
{
    const Stored stored = save_batch(force, encrypt, zip);
    return stored == Stored::Yes || stored == Stored::NothingPending;
}

TrackingManager::Stored TrackingManager::save_batch(bool force, bool encrypt, bool zip)
{
    namespace tf = tracking_files;
    size_t pending = 0;
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
        pending = m_events.size();
    }
    if (pending == 0)
        return Stored::NothingPending;
    if (pending < kBatchEvents && !force)
        return Stored::NotYet;
    if (!force && std::chrono::steady_clock::now() < m_next_store)
        return Stored::NotYet;
    const std::string config_dir = m_owner.config_dir();
    if (config_dir.empty()) {
        get_logger()->trace("Track: config dir is empty");
        return Stored::NotYet;
    }
    const AgentLife* life = m_owner.life().get();
    if (life != nullptr && life->superseded()) {
        get_logger()->warn("Track: a newer agent owns the tracking folder, {} events are not stored", pending);
        return Stored::Superseded;
    }
    const EncryptKey key = current_key();
    if (key.tag.empty()) {
        get_logger()->trace("Track: tag is empty");
        return Stored::NotYet;
    }
    if (encrypt && (key.secret.size() < tf::kKeyBytes || key.iv.size() < tf::kIvBytes))
        return Stored::NotYet;

    const std::time_t now = std::time(nullptr);
    const std::string base = file_user_id() + "_track_" + kLibraryVersion + tf::local_time_text(now) + key.tag;
    const tf::fs::path folder = tf::tracking_folder(config_dir);
    if (folder.empty()) {
        m_next_store = backed_off(m_store_failures);
        return Stored::Failed;
    }
    const tf::fs::path target = folder / (base + tf::extension(zip, encrypt));
    boost::system::error_code ec;
    if (tf::fs::exists(tf::fs::symlink_status(target, ec))) {
        get_logger()->trace("Track: {} exists, the batch waits", target.string());
        return Stored::NameTaken;
    }
    get_logger()->trace("Track: save_file to {}", folder.string());

    std::deque<TrackingEvent> batch;
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
        batch.swap(m_events);
    }
    std::string lines;
    for (auto& event : batch) {
        try {
            lines += event.build_event();
            lines += '\n';
        } catch (const std::exception& e) {
            // One event that cannot be written must not hold back the batch.
            get_logger()->error("Track: event {} left out, exception={}", event.evt, exception_text(e));
        }
    }
    const std::string bytes = tf::encode_batch(lines, base, now, key, zip, encrypt);
    const tf::Placed placed = bytes.empty() ? tf::Placed::Failed : tf::write_new_file(folder, target, bytes, life);
    if (placed != tf::Placed::Yes) {
        const size_t count = batch.size();
        restore_events(std::move(batch));
        if (placed == tf::Placed::NameTaken)
            return Stored::NameTaken;
        if (placed == tf::Placed::Superseded) {
            get_logger()->warn("Track: a newer agent owns the tracking folder, {} events are not stored", count);
            return Stored::Superseded;
        }
        m_next_store = backed_off(m_store_failures);
        return Stored::Failed;
    }
    m_store_failures = 0;
    m_next_store = {};
    m_dropping = false;
    m_upload_files.push_back(target.string());
    return Stored::Yes;
}

void TrackingManager::restore_events(std::deque<TrackingEvent>&& batch)
{
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
        // The recorded-meanwhile events go behind the batch, in their order.
        for (auto& event : m_events)
            batch.push_back(std::move(event));
        m_events.swap(batch);
        dropped = trim_events_locked();
    }
    report_dropped(dropped);
}

void TrackingManager::parse_tracking_folder()
{
    namespace tf = tracking_files;
    const std::string config_dir = m_owner.config_dir();
    if (config_dir.empty())
        return;
    const tf::fs::path folder = tf::tracking_folder(config_dir);
    if (folder.empty())
        return;
    boost::system::error_code ec;
    for (tf::fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const tf::fs::path path = it->path();
        const std::string name = path.filename().string();
        get_logger()->trace("Tracking: parse local file = {}", path.string());
        if (!tf::is_regular_file(path)) {
            get_logger()->trace("Track: invalid file format, file = {}", name);
        } else if (tf::is_tracking_file_name(name)) {
            get_logger()->trace("Track: push file {}", path.string());
            m_upload_files.push_back(path.string());
        } else if (name.rfind(tf::kTempPrefix, 0) == 0) {
            // Cut short by a crash: its events were never taken off the list
            // of that run, and it is never uploaded.
            boost::system::error_code remove_error;
            tf::fs::remove(path, remove_error);
        } else {
            get_logger()->trace("Track: invalid file format, file = {}", name);
        }
    }
    if (ec)
        get_logger()->error("Track: cannot list {}, error={}", folder.string(), ec.message());
}

bool TrackingManager::upload_file()
{
    namespace tf = tracking_files;
    if (!m_upload_enabled)
        return false;
    if (m_upload_files.empty())
        return true;
    if (std::chrono::steady_clock::now() < m_next_upload)
        return false;
    const std::string path = m_upload_files.front();
    const std::string name = tf::fs::path(path).filename().string();
    if (!m_owner.is_user_login())
        return false;
    const auto stopping = [this] { return stop_requested(); };
    std::string url;
    if (m_owner.get_user_track_url(name, url, stopping) != 0 || url.empty()) {
        get_logger()->trace("Track: get_user_upload failed");
        upload_failed();
        return false;
    }
    if (!tf::is_regular_file(path)) {
        get_logger()->trace("Track: upload file is not exists, {}", path);
        get_logger()->trace("Track: pop file");
        m_upload_files.pop_front();
        return false;
    }
    unsigned int status = 0;
    std::string error_text;
    // Stopping cancels the transfer: sign-out and shut-down wait for no upload.
    const Http::ProgressFn progress = [stopping](Http::Progress, bool& cancel) {
        if (stopping())
            cancel = true;
    };
    if (m_owner.upload_file_to_oss(url, path, "", status, error_text, progress) != 0) {
        get_logger()->trace("Track: upload failed");
        upload_failed();
        return false;
    }
    boost::system::error_code ec;
    tf::fs::remove(path, ec);
    if (ec) {
        get_logger()->trace("Track: remove tracking failed");
        upload_failed();
        return false;
    }
    get_logger()->trace("Track: pop file");
    m_upload_files.pop_front();
    m_upload_failures = 0;
    m_next_upload = {};
    return true;
}

// A file that keeps failing waits longer each time and lets the others go first.
void TrackingManager::upload_failed()
{
    m_next_upload = backed_off(m_upload_failures);
    if (m_upload_files.size() > 1) {
        m_upload_files.push_back(m_upload_files.front());
        m_upload_files.pop_front();
    }
}

std::chrono::steady_clock::time_point TrackingManager::backed_off(int& failures)
{
    failures = std::min(failures + 1, kMaxBackoffExponent);
    return std::chrono::steady_clock::now() + kTick * (1 << failures);
}

} // namespace ZVF
