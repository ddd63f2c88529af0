#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace ZVF {

// "[http code]: <status>\n[reason]: <reason>", the text jobs report a failed HTTP step with.
std::string format_http_result(unsigned int status, std::string reason);
// "[ftp code]: <code>\n[reason]: <reason>".
std::string format_ftp_result(std::string code, std::string reason);

} // namespace ZVF

// The file's MD5 as 32 upper-case hexadecimal digits. False, with the digest
// untouched, when the file cannot be read.
bool zvf_calc_md5(const std::string& path, std::string& digest);
// Base64 of HMAC-SHA1(key, data): 28 characters.
std::string hmac_sha1_to_base64_encode(const std::string& key, const std::string& data);
// The value is an object holding the key with a non-null value.
bool is_valid_property(const nlohmann::json& value, std::string key);
// A JSON number as an int: an integer, or the whole part of another number,
// that an int can hold. False, with out untouched, for anything else.
bool json_number_to_int(const nlohmann::json& value, int& out);
// Splits at every comma; empty pieces are kept. Appends to parts.
void split_string(std::string input, std::vector<std::string>& parts);
