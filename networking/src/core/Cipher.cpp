/*
 * Encrypts or decrypts one whole buffer with an OpenSSL cipher chosen by name, behind C entry
 * points. Each entry point checks pointers and lengths, looks the cipher up, and refuses a key,
 * vector or output shorter than the cipher needs. It then hands over to run_cipher, which feeds
 * the input through one context in 4096-byte pieces and copies each piece's output into the
 * caller's buffer. *outlen is an in-out value: the output capacity on entry, and the bytes written
 * on success.
 */
#include "core/Cipher.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/evp.h>

namespace {

// This is the input size per update call. The staging buffer adds EVP_MAX_BLOCK_LENGTH because an
// update or the final step may emit up to one block more than it was given.
constexpr int kPiece = 4096;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The steps shared by both directions once the arguments are checked.
int run_cipher(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key, const unsigned char* iv,
               const unsigned char* in, int inlen, unsigned char* out, int* outlen)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) {
        std::printf("create new cipher ctx failed.");
        return -1;
    }
    EVP_CIPHER_CTX_reset(ctx.get());
    // No exception may leave these C functions: a failed allocation is a result.
    std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[kPiece + EVP_MAX_BLOCK_LENGTH]);
    if (!piece) {
        std::printf("malloc outbuf failed.");
        return -1;
    }

    // The cipher is set by a first init and the key and vector by a second init on the same
    // context, so the two failures get their own codes, -2 and -3.
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1) {
        std::printf("Error setting cipher %s\n", EVP_CIPHER_get0_name(cipher));
        return -2;
    }
    if (EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, iv, encrypt ? 1 : 0) != 1) {
        std::printf("Error setting cipher %s\n", EVP_CIPHER_get0_name(cipher));
        return -3;
    }

    // total counts the bytes already copied to out, and a failure from here on leaves *outlen at
    // 0. For inlen 10000, two full pieces cover 8192 bytes, the tail update takes 1808, and the
    // final step adds padding when encrypting or checks it when decrypting.
    int total = 0;
    *outlen = 0;
    int offset = 0;
    while (inlen - offset >= kPiece) {
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), piece.get(), &n, in + offset, kPiece) != 1)
            return -4;
        std::memcpy(out + total, piece.get(), static_cast<size_t>(n));
        total += n;
        offset += kPiece;
    }
    if (offset < inlen) {
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), piece.get(), &n, in + offset, inlen - offset) != 1)
            return -5;
        std::memcpy(out + total, piece.get(), static_cast<size_t>(n));
        total += n;
    }
    int n = 0;
    if (EVP_CipherFinal_ex(ctx.get(), piece.get(), &n) != 1)
        return -6;
    std::memcpy(out + total, piece.get(), static_cast<size_t>(n));
    total += n;
    *outlen = total;
    return 0;
}

bool params_ok(const char* fn, int line, const char* alg, const unsigned char* key, int klen, const unsigned char* iv,
               int ilen, const unsigned char* in, int inlen, unsigned char* out, int* outlen)
{
    // Every pointer must be set and every length positive, including the output capacity in
    // *outlen. Otherwise all the arguments are printed and the caller returns -1.
    if (alg && key && iv && in && out && outlen && klen > 0 && ilen > 0 && inlen > 0 && *outlen > 0)
        return true;
    std::printf("%s%d: invalid param: alg:%s, key:%p, klen:%d, iv:%p, ilen:%d, plaintext:%p, inlen:%d, "
                "ciphertext:%p, outlen:%d.\n",
                fn, line, alg ? alg : "(null)", static_cast<const void*>(key), klen, static_cast<const void*>(iv),
                ilen, static_cast<const void*>(in), inlen, static_cast<const void*>(out), outlen ? *outlen : 0);
    return false;
}

void warn_long_key(const char* fn, int key_line, int iv_line, const EVP_CIPHER* cipher, int klen, int ilen)
{
    if (klen > EVP_CIPHER_get_key_length(cipher))
        std::printf("%s:%d: input invalid key length, pls double check: klen:%d.\n", fn, key_line, klen);
    if (ilen > EVP_CIPHER_get_iv_length(cipher))
        std::printf("%s:%d: input invalid iv length, pls double check: ilen:%d.\n", fn, iv_line, ilen);
}

} // namespace

extern "C" {

int cipher_length_with_padding(int len)
{
    // For example, 20 gives 32, and 16 also gives 32: a whole block of padding is added when the
    // length is already a multiple of 16.
    if (len < 1)
        return 0;
    return len / 16 * 16 + 16;
}

int encrypt_data(const char* alg, const unsigned char* key, int klen, const unsigned char* iv, int ilen,
                 const unsigned char* in, int inlen, unsigned char* out, int* outlen)
{
    if (!params_ok("encrypt_data", 54, alg, key, klen, iv, ilen, in, inlen, out, outlen))
        return -1;
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(alg);
    if (!cipher) {
        std::printf("%s is not a known cipher.\n", alg);
        return -1;
    }
    // The capacity must reach cipher_length_with_padding(inlen), which is sized for 16-byte
    // blocks.
    if (klen < EVP_CIPHER_get_key_length(cipher) || ilen < EVP_CIPHER_get_iv_length(cipher) ||
        *outlen < cipher_length_with_padding(inlen)) {
        std::printf("%s:%d: invalid param value: klen:%d, ilen:%d, outlen:%d.\n", "encrypt_data", 77, klen, ilen,
                    *outlen);
        return -1;
    }
    // A key or vector longer than the cipher's own length is only warned about; the call still
    // goes ahead.
    warn_long_key("encrypt_data", 83, 90, cipher, klen, ilen);
    return run_cipher(cipher, true, key, iv, in, inlen, out, outlen);
}

int decrypt_data(const char* alg, const unsigned char* key, int klen, const unsigned char* iv, int ilen,
                 const unsigned char* in, int inlen, unsigned char* out, int* outlen)
{
    if (!params_ok("decrypt_data", 222, alg, key, klen, iv, ilen, in, inlen, out, outlen))
        return -1;
    const EVP_CIPHER* cipher = EVP_get_cipherbyname(alg);
    if (!cipher) {
        std::printf("%s is not a known cipher.\n", alg);
        return -1;
    }
    // The plain text is never longer than the cipher text: an output that
    // cannot hold inlen bytes could overflow.
    if (klen < EVP_CIPHER_get_key_length(cipher) || ilen < EVP_CIPHER_get_iv_length(cipher) || *outlen < inlen) {
        std::printf("%s:%d: invalid param value: klen:%d, ilen:%d.\n", "decrypt_data", 238, klen, ilen);
        return -1;
    }
    warn_long_key("decrypt_data", 244, 251, cipher, klen, ilen);
    return run_cipher(cipher, false, key, iv, in, inlen, out, outlen);
}

void dump(const unsigned char* data, int len)
{
    // Prints eight bytes per line, and each line is opened by a newline.
    for (int i = 0; i < len; ++i) {
        if (i % 8 == 0)
            std::printf("\n");
        std::printf("0x%02x ", data[i]);
    }
    std::printf("\n");
}

int encrypt_file()
{
    return 0;
}

int decrypt_file()
{
    return 0;
}

} // extern "C"
