#pragma once

// Whole-buffer encryption with any cipher OpenSSL knows by name, in pieces of
// 4096 bytes with the cipher's standard padding. Problems are printed on
// standard output and reported by the result.

extern "C" {

// The size PKCS#7 padding gives for 16-byte blocks: 0 below 1, else n - n % 16 + 16.
int cipher_length_with_padding(int len);

// 0 on success with *outlen the bytes written; -1 bad arguments, unknown
// cipher, short key, vector or output; -2 cipher; -3 key and vector; -4/-5
// update; -6 final.
int encrypt_data(const char* alg, const unsigned char* key, int klen, const unsigned char* iv, int ilen,
                 const unsigned char* in, int inlen, unsigned char* out, int* outlen);
// The same codes; the output must hold at least inlen bytes.
int decrypt_data(const char* alg, const unsigned char* key, int klen, const unsigned char* iv, int ilen,
                 const unsigned char* in, int inlen, unsigned char* out, int* outlen);

void dump(const unsigned char* data, int len);
int encrypt_file();
int decrypt_file();

} // extern "C"
