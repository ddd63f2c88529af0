// Cost of keeping secrets out of the log: masking a line with a full
// memory of secrets against an empty one, per byte for lines of growing
// length (the cost must grow with the length, not faster), a text built to
// make every position a near match, and the cost of remembering a secret,
// new or again.
//
//   bench_log_mask [rounds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "LogMask.h"

using Clock = std::chrono::steady_clock;

namespace {

std::string token(int i)
{
    std::string value = "eyJhbGciOiJIUzI1NiJ9." + std::to_string(100000 + i) + ".";
    while (value.size() < 180)
        value += static_cast<char>('A' + (value.size() * 7 + i) % 26);
    return value;
}

// A reply body like the failure lines show: JSON with ids, texts and a URL.
std::string body_of(size_t bytes)
{
    std::string body = R"({"message":"failed","code":403,"url":"https://h/oss/f.3mf","items":[)";
    while (body.size() < bytes)
        body += R"({"id":1234567,"name":"Benchy plate 2","status":"RUNNING"},)";
    return body + "]}";
}

double ns_per_byte(const std::string& text, int rounds)
{
    size_t kept = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        kept += logmask::mask_line(text).size();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (kept == 0)
        std::abort();
    return ns / rounds / static_cast<double>(text.size());
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::printf("mask_line, ns per byte (%d rounds)\n", rounds);
    std::printf("%10s %14s %14s\n", "bytes", "no secrets", "256 secrets");
    double empty[5];
    int row = 0;
    for (const size_t bytes : {100, 1000, 4000, 16000, 64000})
        empty[row++] = ns_per_byte(body_of(bytes), rounds * 4000 / static_cast<int>(bytes) + 1);

    const auto remember_start = Clock::now();
    for (int i = 0; i < static_cast<int>(logmask::kKeptValues); ++i)
        logmask::remember(token(i));
    const double new_us =
        std::chrono::duration<double, std::micro>(Clock::now() - remember_start).count() / logmask::kKeptValues;
    const auto again_start = Clock::now();
    for (int i = 0; i < 10000; ++i)
        logmask::remember(token(i % static_cast<int>(logmask::kKeptValues)));
    const double again_us = std::chrono::duration<double, std::micro>(Clock::now() - again_start).count() / 10000;

    row = 0;
    for (const size_t bytes : {100, 1000, 4000, 16000, 64000}) {
        const double full = ns_per_byte(body_of(bytes), rounds * 4000 / static_cast<int>(bytes) + 1);
        std::printf("%10zu %14.2f %14.2f\n", bytes, empty[row++], full);
    }
    // Every position starts like a remembered value and fails late.
    std::string near(logmask::kLongestValue - 1, 'a');
    logmask::remember(near + "b");
    const std::string worst(16000, 'a');
    std::printf("near matches at every byte of 16000: %.2f ns per byte\n", ns_per_byte(worst, 20));
    std::printf("remember: %.1f us a new value (memory full), %.2f us a value again\n", new_us, again_us);
    std::printf("values kept: %zu of at most %zu\n", logmask::remembered_count(), logmask::kKeptValues);
    return 0;
}
