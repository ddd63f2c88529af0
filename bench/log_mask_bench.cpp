// Cost of keeping secrets out of the log: masking a line with a full
// memory of secrets against an empty one, per byte for lines of growing
// length (the cost must grow with the length, not faster), a text built to
// make every position a near match, the worst case (a full memory of long
// values that differ only at their ends, which the cloud may choose, and a
// line or a trace chunk that starts each of them at every byte), and the
// cost of remembering a secret, new or again; beside each, the figure of
// the same case before the cost was bounded.
//
//   bench_log_mask [rounds] [worst-case rounds]

#include <algorithm>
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

// Long values alike but for their ends: with blanks, none of them is one
// run of token characters.
std::string near_twin(int i, bool blanks)
{
    std::string value;
    while (value.size() < logmask::kLongestValue - 8)
        value += blanks ? "a " : "aa";
    value.resize(logmask::kLongestValue - 8);
    return value + "#" + std::to_string(1000000 + i);
}

std::string run_of(size_t bytes, bool blanks)
{
    std::string text;
    while (text.size() < bytes)
        text += blanks ? "a " : "aa";
    text.resize(bytes);
    return text;
}

template <typename Mask>
double best_ms(const std::string& text, int rounds, Mask mask)
{
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (mask(text).empty())
            std::abort();
        best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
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

// The same cases before the cost of masking was bounded, as this program
// measured them on the project's build machine (RelWithDebInfo, one core).
struct Before {
    double no_secrets;
    double secrets;
};
constexpr Before kBeforeOrdinary[] = {{3.86, 5.28}, {3.40, 4.32}, {3.40, 4.24}, {3.35, 4.24}, {3.37, 4.15}};
constexpr double kBeforeLineMs[2] = {3125, 726};
constexpr double kBeforeNestedMs[2] = {3082, 738};
constexpr double kBeforePieceMs[2] = {86, 36};
constexpr double kBeforeRememberUs[2] = {18.0, 0.38};

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    std::printf("mask_line, ns per byte (%d rounds)\n", rounds);
    std::printf("%10s %14s %14s %14s %14s\n", "bytes", "no secrets", "256 secrets", "before: none", "before: 256");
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
        std::printf("%10zu %14.2f %14.2f %14.2f %14.2f\n", bytes, empty[row], full, kBeforeOrdinary[row].no_secrets,
                    kBeforeOrdinary[row].secrets);
        ++row;
    }
    // Every position starts like a remembered value and fails late.
    std::string near(logmask::kLongestValue - 1, 'a');
    logmask::remember(near + "b");
    const std::string worst(16000, 'a');
    std::printf("near matches at every byte of 16000: %.2f ns per byte\n", ns_per_byte(worst, 20));
    // The worst case, run last: it replaces the memory's values.
    const int worst_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    for (const bool blanks : {false, true}) {
        for (int i = 0; i < static_cast<int>(logmask::kKeptValues); ++i)
            logmask::remember(near_twin(i, blanks));
        const std::string line = run_of(64 * 1024, blanks);
        // Escapes within escapes: the line is searched decoded three times.
        const std::string nested = "%25252541 " + line.substr(10);
        std::printf("worst case, %zu values of %zu bytes alike but for their ends%s:\n", logmask::kKeptValues,
                    logmask::kLongestValue, blanks ? ", with blanks" : "");
        std::printf("  mask_line of 64 KB: %.2f ms (before: %.0f ms), escaped three deep: %.2f ms (before: %.0f ms); "
                    "goal: at most 10 ms\n",
                    best_ms(line, worst_rounds, [](const std::string& t) { return logmask::mask_line(t); }),
                    kBeforeLineMs[blanks],
                    best_ms(nested, worst_rounds, [](const std::string& t) { return logmask::mask_line(t); }),
                    kBeforeNestedMs[blanks]);
        std::printf("  mask_text_piece of 4 KB: %.2f ms (before: %.0f ms)\n",
                    best_ms(line.substr(0, 4096), worst_rounds,
                            [](const std::string& t) { return logmask::mask_text_piece(t); }),
                    kBeforePieceMs[blanks]);
    }
    std::printf("remember: %.1f us a new value (memory full), %.2f us a value again (before: %.1f us, %.2f us)\n",
                new_us, again_us, kBeforeRememberUs[0], kBeforeRememberUs[1]);
    std::printf("values kept: %zu of at most %zu\n", logmask::remembered_count(), logmask::kKeptValues);
    return 0;
}
