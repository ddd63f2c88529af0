#include "core/ConfigFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include "core/AccountManager.h"
#include "core/Logging.h"
#include "core/ProcessEnd.h"

#ifndef ZVF_CONFIG_KEY
#error "ZVF_CONFIG_KEY must name the 16-character configuration key"
#endif

namespace ZVF {

namespace {

constexpr const char* kConfigFileName = "ZelvoNetworkEngine.conf";
constexpr size_t kMaxConfigRead = 131072;
constexpr size_t kBlock = 16;

const char NETWORK_KEY[] = ZVF_CONFIG_KEY;
static_assert(sizeof(NETWORK_KEY) == 17, "the configuration key has 16 characters");

// One pass of AES-128-ECB without padding over whole blocks.
void aes_blocks(bool encrypt, const unsigned char* in, uint32_t in_len, unsigned char* out, uint32_t& out_len)
{
    if (in_len == 0)
        return;
    const uint32_t total = static_cast<uint32_t>((in_len + kBlock - 1) / kBlock * kBlock);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    if (!ctx ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr,
                          reinterpret_cast<const unsigned char*>(NETWORK_KEY), nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), out, &len, in, static_cast<int>(total)) != 1)
        throw std::runtime_error("AES-128-ECB failed");
    out_len = total;
}

} // namespace

int aes_encrypt(const unsigned char* in, uint32_t in_len, unsigned char* out, uint32_t& out_len)
{
    aes_blocks(true, in, in_len, out, out_len);
    return 1;
}

int aes_decrypt(const unsigned char* in, uint32_t in_len, unsigned char*& out, uint32_t& out_len)
{
    aes_blocks(false, in, in_len, out, out_len);
    return 1;
}

void AccountManager::set_config_dir(std::string dir)
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_config_dir = std::move(dir);
}

std::string AccountManager::config_file_path() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    if (m_config_dir.empty())
        return kConfigFileName;
    return (boost::filesystem::path(m_config_dir) / kConfigFileName).string();
}

int AccountManager::save_config()
{
    get_logger()->info("Agent: save_config");
    // The process's end waits for a save under way, so that none leaves its
    // unfinished file behind. Once the end has begun, only the thread that
    // ends the process still saves (a destroy from a host's at-exit
    // handler); elsewhere the change is lost, as if the process had ended a
    // moment earlier. Counted first, then the end looked at: the end is
    // marked before it waits.
    Occupancy::Pass work(process_end::work());
    if (!process_end::may_start()) {
        get_logger()->warn("Agent: save_config skipped, the process is ending");
        return -1;
    }
    // A host that used OpenSSL before it loaded the plug-in has it cleaned
    // up at exit, possibly before a destroy from its own at-exit handler:
    // the file was written at the last change of user or printer anyway.
    if (!process_end::openssl_usable()) {
        get_logger()->warn("Agent: save_config skipped, OpenSSL has been cleaned up as the process ends");
        return -1;
    }
    // Writers are serialised so that the newest document is the one left on disk.
    std::lock_guard<std::mutex> file_lock(m_config_file_mutex);
    std::string text;
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        if (m_config_file_unreadable) {
            get_logger()->error("Agent: save_config refused, the stored file could not be read");
            return -1;
        }
        // Invalid UTF-8 is dropped rather than failing the whole save.
        text = m_config.dump(4, ' ', false, nlohmann::json::error_handler_t::ignore);
    }
    const std::string path = config_file_path();

    std::vector<unsigned char> plain(text.size() + kBlock, 0);
    std::vector<unsigned char> cipher(text.size() + kBlock, 0);
    std::memcpy(plain.data(), text.data(), text.size());
    uint32_t stored = 0;
    aes_encrypt(plain.data(), static_cast<uint32_t>(text.size()), cipher.data(), stored);

    // Write a sibling file and rename it over the old one: a crash or a full
    // disk never leaves a half-written session behind. mkostemp creates it
    // owner-only, as the tokens in it require, and close-on-exec from the
    // start: a child the host spawns meanwhile must not hold the session.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t done = 0;
    while (done < stored) {
        ssize_t n = ::write(fd, cipher.data() + done, stored - done);
        if (n <= 0) {
            ::close(fd);
            ::unlink(tmp.c_str());
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        ::unlink(tmp.c_str());
        return -1;
    }
    bool superseded = false;
    {
        // An agent destroyed while a call of it still ran (or whose
        // tear-down came late) never writes over the session of an agent
        // made after it, which owns the file now.
        std::lock_guard<std::mutex> era(AgentLife::era_mutex());
        superseded = m_life && m_life->superseded();
        if (superseded) {
            ::unlink(tmp.c_str());
        } else if (std::rename(tmp.c_str(), path.c_str()) != 0) {
            ::unlink(tmp.c_str());
            return -1;
        }
    }
    // Logged once the lock is released: a host's sink may take its time.
    if (superseded) {
        get_logger()->warn("Agent: save_config skipped, a newer agent owns the file");
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_config_file_known = true;
    return 0;
}

namespace {

enum class ReadResult { Read, Absent, Unreadable };

// The sibling files of saves that never reached their rename (a process
// killed, or ended, while it saved): the name mkostemp makes from the file's
// own, each a regular file. They hold a session and are never read.
void remove_stale_save_files(const std::string& path)
{
    namespace fs = boost::filesystem;
    const fs::path file(path);
    const std::string prefix = file.filename().string() + ".";
    boost::system::error_code ec;
    fs::directory_iterator it(file.has_parent_path() ? file.parent_path() : fs::path("."), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const bool sibling = name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0 &&
                             std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                         [](unsigned char c) { return std::isalnum(c); });
        boost::system::error_code status_ec;
        if (!sibling || !fs::is_regular_file(fs::symlink_status(it->path(), status_ec)) || status_ec)
            continue;
        if (::unlink(it->path().c_str()) == 0)
            get_logger()->info("Agent: load_config, removed the unfinished save {}", name);
    }
}

// Reads at most `limit` bytes of the stored file. Only a regular file is
// read, and the open never blocks: a FIFO or a device in the file's place
// must neither hang the host's start-up nor pass for a configuration.
ReadResult read_config_file(const std::string& path, size_t limit, std::vector<unsigned char>& data)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return ReadResult::Absent;
        get_logger()->error("Agent: load_config, cannot open the file, errno={}", errno);
        return ReadResult::Unreadable;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        get_logger()->error("Agent: load_config, the configuration is not a regular file");
        ::close(fd);
        return ReadResult::Unreadable;
    }
    // Sized to the file, not to the read limit: a session file is small, and
    // restoring it is on the host's start-up path.
    data.assign(std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), limit), 0);
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            get_logger()->error("Agent: load_config, cannot read the file, errno={}", errno);
            ::close(fd);
            return ReadResult::Unreadable;
        }
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(done);
    return ReadResult::Read;
}

} // namespace

int AccountManager::load_config()
{
    get_logger()->info("Agent: load_config");
    const std::string path = config_file_path();
    {
        std::lock_guard<std::mutex> file_lock(m_config_file_mutex);
        remove_stale_save_files(path);
    }
    std::vector<unsigned char> cipher;
    switch (read_config_file(path, kMaxConfigRead, cipher)) {
    case ReadResult::Absent: {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        m_config_file_known = true;
        m_config_file_unreadable = false;
        return 0;
    }
    case ReadResult::Unreadable: {
        // A stored session that was not read is never replaced: not by
        // tear-down, not by any later save of this process.
        std::lock_guard<std::mutex> lock(m_session_mutex);
        m_config_file_unreadable = true;
        return 0;
    }
    case ReadResult::Read:
        break;
    }
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        m_config_file_unreadable = false;
    }
    const auto n = static_cast<uint32_t>(cipher.size());
    cipher.resize(cipher.size() + kBlock, 0);
    std::vector<unsigned char> plain(n + kBlock + 1, 0);
    unsigned char* out = plain.data();
    uint32_t out_len = 0;
    aes_decrypt(cipher.data(), n, out, out_len);

    nlohmann::json doc;
    try {
        // The zero padding ends the text.
        doc = nlohmann::json::parse(reinterpret_cast<const char*>(plain.data()));
        // Every key lives in one object; any other document (an array, a
        // text, a number) cannot take them and is no configuration.
        if (!doc.is_object() && !doc.is_null())
            throw std::invalid_argument("the document is not an object");
    } catch (const std::exception& e) {
        get_logger()->error("Agent: load_config failed, exception={}", exception_text(e));
        return -1;
    }
    std::lock_guard<std::mutex> lock(m_session_mutex);
    m_config = std::move(doc);
    m_config_touched = true;
    m_config_file_known = true;
    try {
        if (m_config.is_object() && m_config.contains("last_monitor_machine"))
            m_monitor_machine = m_config["last_monitor_machine"].get<std::string>();
    } catch (const std::exception& e) {
        get_logger()->error("Agent: load_config failed, exception={}", exception_text(e));
        return -1;
    }
    return 0;
}

std::string AccountManager::get_config(std::string section, std::string key) const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    if (m_config.is_object() && m_config.contains(section) && m_config[section].is_object() &&
        m_config[section].contains(key))
        return m_config[section][key].get<std::string>();
    return "";
}

bool AccountManager::should_save_config_at_teardown() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    if (m_config_dir.empty() || !m_config_touched || m_config_file_unreadable)
        return false;
    if (m_config_file_known)
        return true;
    // Never overwrite a stored session this process has not read.
    boost::system::error_code ec;
    return !boost::filesystem::exists(boost::filesystem::path(m_config_dir) / kConfigFileName, ec) && !ec;
}

} // namespace ZVF
