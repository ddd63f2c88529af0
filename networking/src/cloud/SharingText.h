#pragma once

// The texts of the model-sharing platform that need no request: the region
// family, the web portal's base, the storage configuration the cloud hands
// out for rating pictures and the pieces of a picture's signed upload.

#include <ctime>
#include <optional>
#include <string>

namespace ZVF::sharing {

// The mainland regions (their live and test environments) keep rating
// pictures in the storage that signs with "OSS "; every other code, the
// empty one included, in the one that signs with "AWS ".
bool is_cn_family(const std::string& country_code);

// The web portal of the platform, derived from the API base: a test
// environment's "api-" host becomes the portal's, the main API host the
// platform's domain, and "/v1" goes. Empty for an empty base.
std::string portal_base(std::string api_base);

// The storage configuration of a rating picture upload: seven texts.
struct StorageConfig {
    std::string endpoint;
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;
    std::string expiration;
    std::string bucket;
    std::string cdn_url;
};

// None unless the text is a JSON object holding all seven keys as texts.
std::optional<StorageConfig> read_storage_config(const std::string& text);

// Whether the values that become the upload's host and header lines can
// only do that: a bucket of [a-z0-9.-]{3,63}, an endpoint that is a host
// name with an optional port, and a key id and token free of control
// bytes. `why` names the first value refused.
bool is_usable_storage_config(const StorageConfig& config, std::string& why);

// The picture's extension: the text after the last "." of the path (the
// whole path without one); none unless it is 1 to 8 letters or digits, so
// a path whose last "." lies before its file name gives none.
std::optional<std::string> picture_extension(const std::string& path);

// The model id as one segment of the object key: spaces become "_", then
// it is percent-encoded, dot segments included, so that it can neither add
// segments nor be resolved away.
std::string model_segment(std::string model_id);

// The MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string md5_lower_hex(const std::string& data);

// The time as an HTTP date in UTC with English names, whatever the
// process's locale: "Tue, 03 Jun 2025 08:05:09 GMT".
std::string http_date(std::time_t when);

// The text a picture upload signs: method, empty digest, content type, date,
// the token header line and the bucket's resource, one per line.
std::string picture_string_to_sign(const std::string& content_type, const std::string& date,
                                   const std::string& token_header, const std::string& token,
                                   const std::string& bucket, const std::string& object_key);

} // namespace ZVF::sharing
