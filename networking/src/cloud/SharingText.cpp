/*
 * Pure text helpers behind the sharing requests; none of them makes a request. They cover the
 * region test, deriving the portal address, parsing and checking the storage configuration, and
 * building the pieces of a signed picture upload. put_rating_picture_oss uses them in order:
 * read_storage_config, is_usable_storage_config, picture_extension, model_segment, md5_lower_hex
 * and http_date, then picture_string_to_sign. The checks in the anonymous namespace accept only
 * small ASCII sets, so a value cannot break out of a host or header line.
 */
#include "cloud/SharingText.h"

#include <openssl/evp.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "core/Http.h"

namespace ZVF::sharing {

namespace {

// The portal's hosts. A test environment's API host "api-<env>.<domain>"
// has its portal at "<prefix>-<env>.<domain>"; the main API host's portal
// is the platform's own domain.
constexpr const char* kTestPortalPrefix = "share";
constexpr const char* kMainApiHost = "api.zelvoforge.com";
constexpr const char* kPlatformDomain = "share.zelvoforge.com";

// Replaces only the first occurrence; text without it is left unchanged.
void replace_first(std::string& text, const std::string& what, const std::string& with)
{
    const size_t at = text.find(what);
    if (at != std::string::npos)
        text.replace(at, what.size(), with);
}

bool is_control_byte(char c)
{
    // The cast keeps bytes of 0x80 and above from turning negative, so UTF-8 bytes pass and only
    // bytes below space and DEL count.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

bool free_of_control_bytes(const std::string& text)
{
    for (char c : text) {
        if (is_control_byte(c))
            return false;
    }
    return true;
}

bool is_alnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Checks the length and each character on its own, not where dots or hyphens fall.
bool is_usable_bucket(const std::string& bucket)
{
    if (bucket.size() < 3 || bucket.size() > 63)
        return false;
    for (char c : bucket) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    }
    return true;
}

// A host name (letters, digits, "-" and ".", neither first nor last a
// separator) with an optional ":port" of 1 to 65535.
bool is_usable_endpoint(const std::string& endpoint)
{
    // For example, "host.x:8443" gives host "host.x" and port "8443". A second colon puts ":" into
    // the port, and a bracketed address fails the host check, so both are refused.
    const size_t colon = endpoint.find(':');
    const std::string host = endpoint.substr(0, colon);
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.' || host.back() == '-')
        return false;
    for (char c : host) {
        if (!is_alnum(c) && c != '-' && c != '.')
            return false;
    }
    if (colon == std::string::npos)
        return true;
    const std::string port = endpoint.substr(colon + 1);
    // At most five digits keeps stol in range; "0" and "99999" then fail the range test, while
    // "00080" passes as 80.
    if (port.empty() || port.size() > 5)
        return false;
    for (char c : port) {
        if (c < '0' || c > '9')
            return false;
    }
    const long number = std::stol(port);
    return number >= 1 && number <= 65535;
}

} // namespace

bool is_cn_family(const std::string& country_code)
{
    // An exact, case-sensitive match, so "cn" is not in the family.
    return country_code == "CN" || country_code == "ENV_CN_PRE" || country_code == "ENV_CN_QA" ||
           country_code == "ENV_CN_DEV";
}

std::string portal_base(std::string api_base)
{
    if (api_base.empty())
        return api_base;
    replace_first(api_base, "api-", std::string(kTestPortalPrefix) + "-");
    replace_first(api_base, kMainApiHost, kPlatformDomain);
    replace_first(api_base, "/v1", "");
    return api_base;
}

std::optional<StorageConfig> read_storage_config(const std::string& text)
{
    const nlohmann::json config = nlohmann::json::parse(text, nullptr, false);
    if (!config.is_object())
        return std::nullopt;
    StorageConfig out;
    const std::pair<const char*, std::string*> fields[] = {
        {"endpoint", &out.endpoint},       {"accessKeyId", &out.access_key_id},
        {"accessKeySecret", &out.access_key_secret}, {"securityToken", &out.security_token},
        {"expiration", &out.expiration},   {"bucketName", &out.bucket},
        {"cdnUrl", &out.cdn_url}};
    // All seven keys must be present as strings, or the result is none. Extra keys are ignored,
    // and empty strings are accepted here; the bucket and endpoint are refused later. Expiration
    // is read but never checked.
    for (const auto& [key, field] : fields) {
        const auto it = config.find(key);
        if (it == config.end() || !it->is_string())
            return std::nullopt;
        *field = it->get<std::string>();
    }
    return out;
}

bool is_usable_storage_config(const StorageConfig& config, std::string& why)
{
    // Only these four values are checked, in this order; why is left untouched when all pass.
    if (!is_usable_bucket(config.bucket))
        why = "bucketName";
    else if (!is_usable_endpoint(config.endpoint))
        why = "endpoint";
    else if (!free_of_control_bytes(config.access_key_id))
        why = "accessKeyId";
    else if (!free_of_control_bytes(config.security_token))
        why = "securityToken";
    else
        return true;
    return false;
}

std::optional<std::string> picture_extension(const std::string& path)
{
    // For example, "/p/a.PNG" gives "PNG" (case is kept, so the content type is "image/PNG"), and
    // "/p/v1.2/photo" gives "2/photo", which is refused for its "/".
    const size_t dot = path.find_last_of('.');
    std::string extension = dot == std::string::npos ? path : path.substr(dot + 1);
    if (extension.empty() || extension.size() > 8)
        return std::nullopt;
    for (char c : extension) {
        if (!is_alnum(c))
            return std::nullopt;
    }
    return extension;
}

std::string model_segment(std::string model_id)
{
    // Spaces are turned into "_" before encoding, so they never become "%20".
    for (char& c : model_id) {
        if (c == ' ')
            c = '_';
    }
    std::string segment = Http::url_encode(model_id);
    // "." and ".." would be dot segments that the client resolves away.
    if (segment == "." || segment == "..") {
        std::string encoded;
        // One "%2E" per character: "." gives "%2E" and ".." gives "%2E%2E".
        for (size_t i = 0; i < segment.size(); ++i)
            encoded += "%2E";
        return encoded;
    }
    return segment;
}

std::string md5_lower_hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // One-shot digest; a failure gives an empty string. MD5's 16 bytes become 32 digits, each pair
    // fitting the 3-byte buffer with its terminator.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return {};
    std::string hex;
    char byte[3];
    for (unsigned int i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof(byte), "%02x", digest[i]);
        hex += byte;
    }
    return hex;
}

std::string http_date(std::time_t when)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    // gmtime_r writes into the local struct instead of shared storage. Day and month names come
    // from the fixed tables, and the modulo keeps each index inside its table.
    if (!gmtime_r(&when, &utc))
        return {};
    char text[64];
    std::snprintf(text, sizeof(text), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday % 7], utc.tm_mday,
                  kMonths[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string picture_string_to_sign(const std::string& content_type, const std::string& date,
                                   const std::string& token_header, const std::string& token,
                                   const std::string& bucket, const std::string& object_key)
{
    // The result is "PUT\n\n<type>\n<date>\n<token header>:<token>\n/<bucket><key>". The type and
    // date must match the headers sent, and the key's leading "/" makes the resource
    // "/<bucket>/...".
    return "PUT\n\n" + content_type + "\n" + date + "\n" + token_header + ":" + token + "\n/" + bucket + object_key;
}

} // namespace ZVF::sharing
