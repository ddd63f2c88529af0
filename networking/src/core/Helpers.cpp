/*
 * Small helpers used across the networking code: the texts for failed HTTP and FTP steps, a file's
 * MD5 read in 64 KiB chunks through OpenSSL's EVP interface, a Base64 HMAC-SHA1, and JSON and
 * comma-splitting utilities. No function keeps state between calls. The digest and number helpers
 * return false on failure and write their output argument only on success.
 */
#include "core/Helpers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <unistd.h>
#include <vector>

#include <boost/format.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace ZVF {

std::string format_http_result(unsigned int status, std::string reason)
{
    return (boost::format("[http code]: %1%\n[reason]: %2%") % status % reason).str();
}

std::string format_ftp_result(std::string code, std::string reason)
{
    return (boost::format("[ftp code]: %1%\n[reason]: %2%") % code % reason).str();
}

} // namespace ZVF

bool zvf_calc_md5(const std::string& path, std::string& digest)
{
    // Close-on-exec from the open: a child the host spawns meanwhile must not
    // inherit the file being uploaded.
    struct File {
        int fd;
        // Closes the descriptor on every return below, early failures included; a failed open
        // leaves a negative fd, which is skipped.
        ~File()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } const file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
    const int fd = file.fd;
    if (fd < 0)
        return false;
    // The context is freed by unique_ptr on each return; a failed allocation or initialisation
    // gives false.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1)
        return false;
    std::vector<char> buffer(65536);
    for (;;) {
        // A read may return fewer bytes than asked, so the loop runs until read gives 0 at end of
        // file; an interrupted read is retried.
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false; // a read error must not pass as the digest of a shorter file
        if (n == 0)
            break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) != 1)
            return false;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1)
        return false;
    std::string hex;
    char byte[3];
    // Each byte becomes two upper-case hex digits, and byte holds both plus the terminator: MD5's
    // 16 bytes give 32 characters.
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(byte, sizeof(byte), "%02X", md[i]);
        hex += byte;
    }
    digest = hex;
    return true;
}

std::string hmac_sha1_to_base64_encode(const std::string& key, const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), md, &len);
    // The 20-byte SHA-1 result encodes to 28 Base64 characters plus a NUL; n counts the characters
    // without the NUL.
    unsigned char encoded[64] = {};
    const int n = EVP_EncodeBlock(encoded, md, static_cast<int>(len));
    return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

bool is_valid_property(const nlohmann::json& value, std::string key)
{
    return value.is_object() && value.contains(key) && !value.at(key).is_null();
}

bool json_number_to_int(const nlohmann::json& value, int& out)
{
    // Checked before the signed case, since a non-negative JSON integer may be stored unsigned:
    // 3000000000 exceeds INT_MAX and gives false.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number > static_cast<uint64_t>(std::numeric_limits<int>::max()))
            return false;
        out = static_cast<int>(number);
        return true;
    }
    if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max())
            return false;
        out = static_cast<int>(number);
        return true;
    }
    if (value.is_number_float()) {
        // Truncates toward zero, so -2.7 gives -2; NaN fails both comparisons and is refused by
        // the negated test.
        const double number = std::trunc(value.get<double>());
        if (!(number >= std::numeric_limits<int>::min() && number <= std::numeric_limits<int>::max()))
            return false;
        out = static_cast<int>(number);
        return true;
    }
    return false;
}

void split_string(std::string input, std::vector<std::string>& parts)
{
    std::string piece;
    for (char c : input) {
        if (c == ',') {
            parts.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The last piece is always added: "a,,b" gives "a", "", "b"; "a," gives "a", ""; an empty
    // input gives one empty piece.
    parts.push_back(piece);
}
