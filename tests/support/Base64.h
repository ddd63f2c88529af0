#pragma once

#include <string>

#include <openssl/evp.h>

namespace zvf_test {

// Standard base64 with padding, as an HTTP Basic login sends it.
inline std::string base64(const std::string &text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                      reinterpret_cast<const unsigned char *>(text.data()),
                      static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

} // namespace zvf_test
