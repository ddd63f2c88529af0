// Whole-buffer encryption with ciphers named by text.

#include <cstdlib>
#include <new>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/Cipher.h"

namespace {

// Set on a thread, its allocations of a working buffer's size fail.
thread_local bool t_fail_large_allocations = false;

} // namespace

// The program's allocator, every form of it (a sanitizer brings its own
// for each), so that a failed allocation can be shown.
namespace {

// Refuses only requests of 4096 bytes or more while the thread's flag is set, so small allocations
// by the test framework still succeed. A zero-size request asks malloc for one byte so that new
// never returns null for size 0.
void* allocate(std::size_t size)
{
    if (t_fail_large_allocations && size >= 4096)
        return nullptr;
    return std::malloc(size ? size : 1);
}

// Throwing forms of new must report failure with std::bad_alloc instead of returning null.
void* allocate_or_throw(std::size_t size)
{
    if (void* p = allocate(size))
        return p;
    throw std::bad_alloc();
}

} // namespace

// These global replacements route every allocation form through allocate, so the failure switch
// reaches the code under test.
void* operator new(std::size_t size)
{
    return allocate_or_throw(size);
}
void* operator new[](std::size_t size)
{
    return allocate_or_throw(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
// Each delete form pairs with the malloc in allocate and releases with std::free.
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

namespace {

// Builds a fixed, repeatable pattern. The values wrap modulo 256 through the unsigned char cast,
// so no randomness enters the tests.
std::vector<unsigned char> bytes(size_t n, unsigned char seed)
{
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(seed + i * 31);
    return v;
}

// The reference: one EVP call over the whole input.
std::vector<unsigned char> one_shot(const std::vector<unsigned char>& key, const std::vector<unsigned char>& iv,
                                    const std::vector<unsigned char>& in)
{
    // CBC padding adds at most one 16-byte block, so 32 spare bytes are enough. The vector is then
    // trimmed to the bytes actually written.
    std::vector<unsigned char> out(in.size() + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    int m = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n + m));
    return out;
}

} // namespace

TEST(Cipher, PaddedLength)
{
    // A whole block is always added, so 16 becomes 32 while 15 becomes 16. Zero and negative
    // lengths give 0.
    const std::vector<std::pair<int, int>> cases = {{-5, 0}, {0, 0}, {1, 16}, {15, 16}, {16, 32}, {17, 32}};
    for (const auto& [n, padded] : cases)
        EXPECT_EQ(cipher_length_with_padding(n), padded) << n;
}

TEST(Cipher, PiecewiseEncryptionEqualsOneShotAndRoundTrips)
{
    const auto key = bytes(32, 1);
    const auto iv = bytes(16, 2);
    // The sizes fall on both sides of 4096 and well past it. Each result must match the one-shot
    // reference byte for byte and decrypt back to the input.
    for (const size_t size : {size_t(16), size_t(4096), size_t(4097), size_t(10000)}) {
        const auto in = bytes(size, 3);
        std::vector<unsigned char> out(static_cast<size_t>(cipher_length_with_padding(static_cast<int>(size))));
        int outlen = static_cast<int>(out.size());
        ASSERT_EQ(encrypt_data("aes-256-cbc", key.data(), 32, iv.data(), 16, in.data(), static_cast<int>(size),
                               out.data(), &outlen),
                  0);
        out.resize(static_cast<size_t>(outlen));
        EXPECT_EQ(out, one_shot(key, iv, in)) << size;

        std::vector<unsigned char> plain(out.size());
        int plainlen = static_cast<int>(plain.size());
        ASSERT_EQ(decrypt_data("aes-256-cbc", key.data(), 32, iv.data(), 16, out.data(), outlen, plain.data(),
                               &plainlen),
                  0);
        plain.resize(static_cast<size_t>(plainlen));
        EXPECT_EQ(plain, in) << size;
    }
}

TEST(Cipher, BadArgumentsGiveTheirCodes)
{
    const auto key = bytes(40, 1);
    const auto iv = bytes(16, 2);
    const auto in = bytes(16, 3);
    std::vector<unsigned char> out(64);

    // 31 is one below the 32 bytes that 16 bytes of input need after padding, so the call is
    // refused.
    int outlen = 31;
    EXPECT_EQ(encrypt_data("aes-256-cbc", key.data(), 32, iv.data(), 16, in.data(), 16, out.data(), &outlen), -1);

    testing::internal::CaptureStdout();
    outlen = 64;
    EXPECT_EQ(encrypt_data("xyz", key.data(), 32, iv.data(), 16, in.data(), 16, out.data(), &outlen), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "xyz is not a known cipher.\n");

    outlen = 64;
    // The calls fail with -1 for a 16-byte key, a zero-length input and a null length pointer.
    EXPECT_EQ(encrypt_data("aes-256-cbc", key.data(), 16, iv.data(), 16, in.data(), 16, out.data(), &outlen), -1);
    EXPECT_EQ(encrypt_data("aes-256-cbc", key.data(), 32, iv.data(), 16, in.data(), 0, out.data(), &outlen), -1);
    EXPECT_EQ(encrypt_data("aes-256-cbc", key.data(), 32, iv.data(), 16, in.data(), 16, out.data(), nullptr), -1);

    // A longer key is accepted with a warning; only its first 32 bytes count.
    testing::internal::CaptureStdout();
    outlen = 64;
    ASSERT_EQ(encrypt_data("aes-256-cbc", key.data(), 40, iv.data(), 16, in.data(), 16, out.data(), &outlen), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("encrypt_data:83: input invalid key length"),
              std::string::npos);
    out.resize(static_cast<size_t>(outlen));
    EXPECT_EQ(out, one_shot(std::vector<unsigned char>(key.begin(), key.begin() + 32), iv, in));
}

TEST(Cipher, DecryptReportsFailuresAndGuardsItsOutput)
{
    const auto key = bytes(32, 1);
    const auto iv = bytes(16, 2);
    const auto in = bytes(100, 3);
    // 100 bytes padded to the next block give 112 bytes of cipher text.
    std::vector<unsigned char> cipher(112);
    int cipherlen = 112;
    ASSERT_EQ(encrypt_data("aes-256-cbc", key.data(), 32, iv.data(), 16, in.data(), 100, cipher.data(), &cipherlen),
              0);

    // An output smaller than the cipher text is refused, not overrun.
    std::vector<unsigned char> small(100);
    int smalllen = 100;
    EXPECT_EQ(decrypt_data("aes-256-cbc", key.data(), 32, iv.data(), 16, cipher.data(), cipherlen, small.data(),
                           &smalllen),
              -1);

    // The wrong key fails at the padding check instead of passing as success.
    const auto wrong = bytes(32, 9);
    std::vector<unsigned char> plain(112);
    int plainlen = 112;
    EXPECT_EQ(decrypt_data("aes-256-cbc", wrong.data(), 32, iv.data(), 16, cipher.data(), cipherlen, plain.data(),
                           &plainlen),
              -6);
    EXPECT_EQ(decrypt_data("aes-256-cbc", key.data(), 32, iv.data(), 16, cipher.data(), cipherlen, plain.data(),
                           nullptr),
              -1);
}

// With large allocations refused, both directions must return -1 and print the message instead of
// throwing. An escaped exception is turned into 1 so that the expectation fails.
TEST(Cipher, NoWorkingBufferGivesAFailureCodeAndNoException)
{
    const auto key = bytes(32, 1);
    const auto iv = bytes(16, 2);
    const auto in = bytes(100, 3);
    std::vector<unsigned char> out(112);
    for (bool encrypt : {true, false}) {
        int outlen = 112;
        testing::internal::CaptureStdout();
        int rc = 0;
        t_fail_large_allocations = true;
        try {
            // The inputs are only 96 bytes, so the refused allocation must be a working buffer of
            // at least 4096 bytes.
            rc = (encrypt ? encrypt_data : decrypt_data)("aes-256-cbc", key.data(), 32, iv.data(), 16, in.data(), 96,
                                                         out.data(), &outlen);
        } catch (...) {
            rc = 1;
        }
        // The flag is cleared before the checks run, so the framework's own large allocations
        // succeed.
        t_fail_large_allocations = false;
        EXPECT_EQ(rc, -1) << (encrypt ? "encrypt" : "decrypt");
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_NE(printed.find("malloc outbuf failed."), std::string::npos) << printed;
    }
}
