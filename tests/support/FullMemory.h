#pragma once

// A memory of secrets as full as a long session leaves it: as many
// credentials as are kept, most of them the key and password a camera URL
// brings each time (short numeric passwords among them), with printers'
// access codes and session tokens, and the ring full of values of one
// request (signatures, tickets). The same values in every run.

#include <cstdint>
#include <string>
#include <vector>

#include "LogMask.h"

namespace zvf_test {

struct SessionSecrets {
    std::vector<std::string> credentials;
    std::vector<std::string> passing;
};

inline SessionSecrets session_secrets(uint32_t seed = 1)
{
    static const char kAlnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint32_t state = seed;
    auto next = [&state](uint32_t below) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % below;
    };
    auto text = [&](const char* alphabet, uint32_t size, size_t length) {
        std::string out;
        for (size_t i = 0; i < length; ++i)
            out += alphabet[next(size)];
        return out;
    };
    SessionSecrets s;
    for (int i = 0; i < 4; ++i)
        s.credentials.push_back("eyJhbGciOiJIUzI1NiJ9." + text(kAlnum, 62, 120) + "." + text(kAlnum, 62, 43));
    for (int i = 0; i < 12; ++i)
        s.credentials.push_back(std::to_string(10000000 + next(90000000))); // access codes
    while (s.credentials.size() < logmask::kKeptCredentials) {
        s.credentials.push_back(text(kAlnum, 62, 8)); // a camera's key
        // Its password: six or eight digits, or ten letters and digits.
        switch (next(3)) {
        case 0:
            s.credentials.push_back(std::to_string(100000 + next(900000)));
            break;
        case 1:
            s.credentials.push_back(std::to_string(10000000 + next(90000000)));
            break;
        default:
            s.credentials.push_back(text(kAlnum, 62, 10));
        }
    }
    s.credentials.resize(logmask::kKeptCredentials);
    while (s.passing.size() < logmask::kKeptValues) {
        s.passing.push_back(text(kBase64, 64, 27) + "="); // a signature
        s.passing.push_back("T-" + text(kAlnum, 62, 22)); // a ticket
    }
    return s;
}

// Remembers them, as one batch.
inline void fill_memory(const SessionSecrets& secrets)
{
    logmask::Batch batch;
    for (const std::string& value : secrets.credentials)
        batch.remember_credential(value);
    for (const std::string& value : secrets.passing)
        batch.remember(value);
}

} // namespace zvf_test
