#pragma once

#include <cstdint>

namespace ZVF {

// AES-128-ECB over whole 16-byte blocks under the configuration key; the
// caller supplies ceil(in_len / 16) * 16 readable and writable bytes.
int aes_encrypt(const unsigned char* in, uint32_t in_len, unsigned char* out, uint32_t& out_len);
int aes_decrypt(const unsigned char* in, uint32_t in_len, unsigned char*& out, uint32_t& out_len);

} // namespace ZVF
