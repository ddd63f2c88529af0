// Cost of keeping secrets out of the log, all measured in this run:
// - masking ordinary lines, per byte for growing lengths (the cost must
//   grow with the length, not faster), with an empty memory and with one
//   as full as a long session leaves it (4,096 credentials, short numeric
//   passwords among them, and 256 values of one request);
// - the worst cases, which the cloud may choose: long values alike but for
//   their ends against a line or a trace chunk that starts each of them at
//   every byte; 254 short values that share a first byte and differ in the
//   second, against a line that steps into that node again and again; and
//   lines built against the URL and name rules (URLs nested in URLs among
//   them) and the merging of what each rule and the decoded text add, and
//   JSON arrays of remembered numbers;
// - forms of a login that only decoding base64 or reading a URL wherever it
//   starts finds, from 64 KB doubled up to 8 MB: at most 2.5 ms at 64 KB,
//   and at most 2.5 times the cost a doubling;
// - every masking figure beside its goal, at most 10 ms per 64 KB of a line
//   (10 ms for a shorter one): a row that misses it says so;
// - remembering: the first values of a process, a new value into a full
//   memory (one of one request, and a camera's key and password), a value
//   again, and replies of presigned URLs, one by one and as one batch.
//
//   bench_log_mask [rounds] [worst-case rounds]

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Base64.h"
#include "FullMemory.h"
#include "LogMask.h"

using Clock = std::chrono::steady_clock;

namespace {

double us_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

std::string token(int i)
{
    std::string value = "eyJhbGciOiJIUzI1NiJ9." + std::to_string(100000 + i) + ".";
    while (value.size() < 180)
        value += static_cast<char>('A' + (value.size() * 7 + i) % 26);
    return value;
}

// A presigned URL as object storage writes it.
std::string presigned_url(int i)
{
    std::string signature;
    for (int k = 0; k < 64; ++k)
        signature += "0123456789abcdef"[(i * 31 + k * 7 + k * k) % 16];
    return "https://bucket.s3.example.com/models/" + std::to_string(i) +
           ".3mf?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIDEXAMPLE%2F20260101%2Fus-east-1%2Fs3"
           "&X-Amz-Date=20260101T000000Z&X-Amz-Expires=900&X-Amz-Signature=" +
           signature + std::to_string(1000000 + i);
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

std::string repeated(const std::string& piece, size_t bytes)
{
    std::string text;
    while (text.size() + piece.size() <= bytes)
        text += piece;
    return text;
}

// The best of `rounds`, or of as many as fit in about a second.
template <typename Mask>
double best_ms(const std::string& text, int rounds, Mask mask)
{
    double best = 1e300;
    const auto begin = Clock::now();
    for (int i = 0; i < rounds && (i == 0 || us_since(begin) < 1e6); ++i) {
        const auto start = Clock::now();
        if (mask(text).empty())
            std::abort();
        best = std::min(best, us_since(start) / 1000);
    }
    return best;
}

double line_ms(const std::string& text, int rounds)
{
    return best_ms(text, rounds, [](const std::string& t) { return logmask::mask_line(t); });
}

double ns_per_byte(const std::string& text, int rounds)
{
    size_t kept = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        kept += logmask::mask_line(text).size();
    const double ns = us_since(start) * 1000;
    if (kept == 0)
        std::abort();
    return ns / rounds / static_cast<double>(text.size());
}

struct Cost {
    double mean_us;
    double most_us;
};

// Remembers each value in turn (by `remember`), timing each.
template <typename Remember>
Cost remember_each(int count, Remember remember)
{
    double total = 0;
    double most = 0;
    for (int i = 0; i < count; ++i) {
        const auto start = Clock::now();
        remember(i);
        const double us = us_since(start);
        total += us;
        most = std::max(most, us);
    }
    return {total / count, most};
}

// The goal of every layout: masking costs at most 10 ms per 64 KB of a
// line, and at most 10 ms for a shorter one.
constexpr double kGoalMs = 10;
constexpr size_t kGoalBytes = 64 * 1024;

double goal_ms(size_t bytes)
{
    return kGoalMs * static_cast<double>(std::max(bytes, kGoalBytes)) / kGoalBytes;
}

// What a row adds after its figure: nothing when it meets its goal.
std::string against_goal(double ms, size_t bytes)
{
    if (ms <= goal_ms(bytes))
        return "";
    char text[96];
    std::snprintf(text, sizeof(text), "  MISSES its goal of %.1f ms, %.1f times over", goal_ms(bytes),
                  ms / goal_ms(bytes));
    return text;
}

// Lines that only the URL and name rules, or the merging of the spans each
// rule and each decoding finds, make costly: a piece repeated, over half
// the line when another follows it.
struct RuleCase {
    const char* why;
    const char* piece;
    const char* then;
    size_t bytes;
};
constexpr RuleCase kRuleCases[] = {
    {"\"//\" without a scheme", "a//", nullptr, 64 * 1024},
    {"\"://\" without a scheme", "1://", nullptr, 64 * 1024},
    {"a URL with a port, then \"@\" that no host follows", "https://h:1/a@[", nullptr, 64 * 1024},
    {"quoted credential names in a tag that never ends", "name='pwd' ", nullptr, 64 * 1024},
    {"a credential by name, again once decoded", "pwd=a&%70wd=b&", nullptr, 64 * 1024},
    {"a credential by name, again once decoded", "pwd=a&%70wd=b&", nullptr, 256 * 1024},
    {"credentials by name, then URL logins", "pwd=a ", "ftp://u:p@h ", 64 * 1024},
    {"credentials by name, then URL logins", "pwd=a ", "ftp://u:p@h ", 256 * 1024},
    {"URLs nested in URLs' queries, each with a port", "https://h:1/?r=", nullptr, 64 * 1024},
    {"URLs nested in URLs' queries, each with a port", "https://h:1/?r=", nullptr, 256 * 1024},
    {"the same, percent-encoded, after a login and \"@\"", "https%3A%2F%2Fh%3A1%2F%3Fr%3D", "u:p@h/", 64 * 1024},
    {"URLs nested with logins, one slash, three and \"\\\"", "a:/u:p\\@h?b:///v:q@h#//w:r@h?", nullptr,
     64 * 1024},
};

std::string rule_line(const RuleCase& c)
{
    if (c.then == nullptr)
        return repeated(c.piece, c.bytes);
    return repeated(c.piece, c.bytes / 2) + repeated(c.then, c.bytes - c.bytes / 2);
}

// Forms of a login that only decoding base64 or reading URLs wherever they
// start finds, and runs that decode to nothing remembered: a piece
// repeated. `code` is a remembered access code.
struct FormCase {
    const char* why;
    std::string piece;
};

std::vector<FormCase> form_cases(const std::string& code)
{
    const std::string login = zvf_test::base64("viewer:" + code);
    return {
        {"base64 logins of a remembered code, bare", "retry at echo " + login + " "},
        {"the same after \"Basic\" and a tab, and in JSON",
         "Basic\t" + login + R"( {"scheme":"Basic","value":")" + login + "\"} "},
        {"base64 runs just long enough to be decoded", "QmVuY2h5IHB "},
        {"one base64 run that holds nothing remembered", "QmVuY2h5IHBsYXRl"},
        {"URLs in URLs' paths, each with a port", "https://h:1/"},
        {"URLs in paths, percent-encoded, with logins", "https://h/https%3A%2F%2Fu%3Ap%40h%2F"},
        {"URLs in queries, percent-encoded twice", "https://h/?r=https%253A%252F%252Fu%253Ap%2540h%252F%253Fr%253D"},
        {"URLs in paths, one slash, JSON-escaped", R"(https:\/\/h\/https:\/u:p@h\/)"},
        {"URLs after \";\", as HTML named references", "a;https&colon;&sol;&sol;u:p&commat;h&sol;"},
    };
}

// Each form's line grows from 64 KB to 8 MB, doubled at each step: its cost
// must grow with its length, at most 2.5 times a step, and stay within
// 2.5 ms at 64 KB.
constexpr double kFormGoalMs = 2.5;
constexpr double kMostGrowth = 2.5;
constexpr size_t kLongestFormLine = 8 * 1024 * 1024;

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int worst_rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // Credentials go once the memory is full: the line that says so is the
    // library's, counted here.
    static size_t notices = 0;
    logmask::set_forgetting_notice([](const char*) { ++notices; });
    const size_t sizes[] = {100, 1000, 4000, 16000, 64000};

    // The first values of a process, into an empty memory.
    const Cost first = remember_each(static_cast<int>(logmask::kKeptValues),
                                     [](int i) { logmask::remember(token(i)); });
    logmask::forget_remembered();

    std::printf("mask_line of ordinary text, ns per byte (%d rounds; goal: at most %.0f)\n", rounds,
                kGoalMs * 1e6 / kGoalBytes);
    std::printf("%10s %14s %14s\n", "bytes", "empty memory", "full memory");
    double empty[std::size(sizes)];
    for (size_t row = 0; row < std::size(sizes); ++row)
        empty[row] = ns_per_byte(body_of(sizes[row]), rounds * 4000 / static_cast<int>(sizes[row]) + 1);
    const zvf_test::SessionSecrets secrets = zvf_test::session_secrets();
    zvf_test::fill_memory(secrets);
    for (size_t row = 0; row < std::size(sizes); ++row) {
        const double full = ns_per_byte(body_of(sizes[row]), rounds * 4000 / static_cast<int>(sizes[row]) + 1);
        std::printf("%10zu %14.2f %14.2f%s\n", sizes[row], empty[row], full,
                    against_goal(std::max(empty[row], full) * kGoalBytes / 1e6, kGoalBytes).c_str());
    }
    std::printf("(full: %zu credentials and %zu values of one request)\n", logmask::remembered_credentials(),
                logmask::remembered_count());

    // Remembering into that full memory: each new value makes one go.
    const Cost passing = remember_each(1000, [](int i) { logmask::remember(token(1000 + i)); });
    const Cost camera = remember_each(500, [](int i) {
        logmask::Batch batch;
        batch.remember_credential("K" + std::to_string(2000000 + i));
        batch.remember_credential(std::to_string(300000 + i));
    });
    Clock::time_point start = Clock::now();
    for (int i = 0; i < 10000; ++i)
        logmask::remember(token(1000 + 999 - i % 200));
    const double again_us = us_since(start) / 10000;
    start = Clock::now();
    for (int i = 0; i < 1000; ++i)
        logmask::remember_url(presigned_url(i));
    const double urls_one_by_one_ms = us_since(start) / 1000;
    for (const int count : {1000, 5000}) {
        std::vector<std::string> urls;
        for (int i = 0; i < count; ++i)
            urls.push_back(presigned_url(10000 + count + i));
        start = Clock::now();
        logmask::Batch batch;
        for (const std::string& url : urls)
            batch.remember_url(url);
        batch.commit();
        std::printf("a reply of %d presigned URLs remembered as one batch: %.2f ms\n", count, us_since(start) / 1000);
    }
    std::printf("the same 1000 remembered one by one: %.2f ms\n", urls_one_by_one_ms);
    std::printf("remember, us per value: the first %zu of a process %.1f (most %.0f); into a full memory, a value "
                "of one request %.1f (most %.0f), a camera's key and password %.1f a pair (most %.0f); a value "
                "again %.2f\n",
                logmask::kKeptValues, first.mean_us, first.most_us, passing.mean_us, passing.most_us,
                camera.mean_us, camera.most_us, again_us);

    // Every position starts like a remembered value and fails late.
    const std::string near(logmask::kLongestValue - 1, 'a');
    logmask::remember(near + "b");
    const double near_ns = ns_per_byte(std::string(16000, 'a'), 20);
    std::printf("near matches at every byte of 16000: %.2f ns per byte%s\n", near_ns,
                against_goal(near_ns * kGoalBytes / 1e6, kGoalBytes).c_str());

    std::printf("worst cases (goal: at most %.0f ms per %zu KB, and for a shorter line):\n", kGoalMs,
                kGoalBytes / 1024);
    // One node with an edge for 254 bytes, stepped into every five bytes
    // and left by the last edge.
    for (int second = 1; second < 256; ++second) {
        if (second != 'x')
            logmask::remember_credential(std::string("Q") + static_cast<char>(second) + "7w2E9r");
    }
    const std::string edges_line = repeated("Q\xff" "7w2", 64 * 1024);
    const double edges_ms = line_ms(edges_line, worst_rounds);
    std::printf("  254 values of 8 bytes that differ in their second: mask_line of 64 KB %.2f ms%s\n", edges_ms,
                against_goal(edges_ms, edges_line.size()).c_str());
    for (const bool blanks : {false, true}) {
        for (int i = 0; i < static_cast<int>(logmask::kKeptValues); ++i)
            logmask::remember(near_twin(i, blanks));
        const std::string line = repeated(blanks ? "a " : "aa", 64 * 1024);
        // Escapes within escapes: the line is searched decoded three times.
        const std::string nested = "%25252541 " + line.substr(10);
        const double line_cost = line_ms(line, worst_rounds);
        const double nested_cost = line_ms(nested, worst_rounds);
        const std::string piece = line.substr(0, 4096);
        const double piece_cost =
            best_ms(piece, worst_rounds, [](const std::string& t) { return logmask::mask_text_piece(t); });
        std::printf("  %zu values of %zu bytes alike but for their ends%s: mask_line of 64 KB %.2f ms%s, escaped "
                    "three deep %.2f ms%s; mask_text_piece of 4 KB %.2f ms%s\n",
                    logmask::kKeptValues, logmask::kLongestValue, blanks ? ", with blanks" : "", line_cost,
                    against_goal(line_cost, line.size()).c_str(), nested_cost,
                    against_goal(nested_cost, nested.size()).c_str(), piece_cost,
                    against_goal(piece_cost, piece.size()).c_str());
    }
    for (const RuleCase& c : kRuleCases) {
        const std::string line = rule_line(c);
        const double ms = line_ms(line, worst_rounds);
        std::printf("  %-50s %4zu KB: %8.2f ms%s\n", c.why, c.bytes / 1024, ms, against_goal(ms, line.size()).c_str());
    }
    std::printf("forms of a login, %zu KB doubled up to %zu MB (goal: at most %.1f ms at %zu KB, at most %.1f "
                "times a doubling):\n",
                kGoalBytes / 1024, kLongestFormLine >> 20, kFormGoalMs, kGoalBytes / 1024, kMostGrowth);
    const std::string code = "63018274";
    logmask::remember_credential(code);
    for (const FormCase& c : form_cases(code)) {
        std::vector<std::string> lines = {repeated(c.piece, kGoalBytes)};
        while (lines.back().size() * 2 <= kLongestFormLine)
            lines.push_back(lines.back() + lines.back());
        // Each length in turn, round after round (at least five, and as
        // many as fit in 3 s), the best of each: a moment the machine is
        // busy slows one round of every length, not every round of one.
        std::vector<double> best(lines.size(), 1e300);
        const auto begin = Clock::now();
        for (int round = 0; round < 5 || us_since(begin) < 3e6; ++round) {
            for (size_t i = 0; i < lines.size(); ++i) {
                const auto start = Clock::now();
                if (logmask::mask_line(lines[i]).empty())
                    std::abort();
                best[i] = std::min(best[i], us_since(start) / 1000);
            }
        }
        std::string growth;
        std::string misses;
        if (best[0] > kFormGoalMs)
            misses += " MISSES its goal at 64 KB";
        for (size_t i = 1; i < best.size(); ++i) {
            char step[16];
            std::snprintf(step, sizeof(step), " %.2f", best[i] / best[i - 1]);
            growth += step;
            if (best[i] > kMostGrowth * best[i - 1] && misses.find("doubling") == std::string::npos)
                misses += " MISSES its goal at a doubling";
        }
        std::printf("  %-50s %8.2f ms, %8.2f ms at 8 MB; each doubling x%s%s\n", c.why, best.front(), best.back(),
                    growth.c_str(), misses.c_str());
    }
    // Remembered numbers in JSON arrays, each quoted where it stands: read
    // back over the elements before it, numbers or strings with escaped
    // quotes, in JSON inside a JSON string.
    logmask::remember_credential("40981327");
    const std::pair<const char*, std::string> arrays[] = {
        {"remembered numbers in a JSON array", R"({"codes":[)" + repeated("40981327,7,", 64 * 1024 - 16) + "1]}"},
        {"the same after strings, in JSON in a string",
         R"({"r":"{\"codes\":[)" + repeated(R"(\"a\\\"b,\",)", 32 * 1024) +
             repeated("40981327,", 32 * 1024 - 32) + R"(1]}"})"},
    };
    for (const auto& [why, line] : arrays) {
        const double ms = line_ms(line, worst_rounds);
        std::printf("  %-50s %4zu KB: %8.2f ms%s\n", why, line.size() / 1024, ms, against_goal(ms, line.size()).c_str());
    }
    std::printf("values kept: %zu credentials of at most %zu, %zu of one request of at most %zu; lines telling of "
                "credentials forgotten: %zu\n",
                logmask::remembered_credentials(), logmask::kKeptCredentials, logmask::remembered_count(),
                logmask::kKeptValues, notices);
    return 0;
}
