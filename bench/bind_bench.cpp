// Binding against a printer and a cloud that answer at once: wall time per
// stage, with the binding's own 1 s pause before it reads the printer's
// final report shown apart from the plug-in's own time; and the bind
// client's frame assembly when the printer writes one byte at a time (the
// fake printer writes each byte with a call of its own and no pause).
// Runs in a network namespace of its own (root needed): the bind port is
// fixed.
//
//   bench_bind [binds] [trickled frames]

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CloudServer.h"
#include "FakeBindPrinter.h"
#include "TempDir.h"
#include "core/AccountManager.h"
#include "core/Logging.h"
#include "netns.h"
#include "printer/LocalClient.h"

using Clock = std::chrono::steady_clock;
using zvf_test::FakeBindPrinter;

namespace {

constexpr double kReportPauseMs = 1000.0; // the binding's pause before each final-report poll

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void bench_bind(int runs)
{
    FakeBindPrinter printer;
    zvf_test::CloudServer cloud;
    cloud.reply("GET", "/v1/user-service/my/ticket/T123", zvf_test::Reply::json(R"({"isValid":true})"));
    cloud.reply("POST", "/v1/user-service/my/ticket/T123", zvf_test::Reply::json(R"({"message":"success"})"));

    zvf_test::TempDir config;
    ZVF::AccountManager am;
    am.set_config_dir(config.str());
    am.update_country_code("US");
    am.set_host(cloud.base_url() + "/v1");
    am.set_curr_user(nlohmann::json{{"code", 200},
                                    {"data",
                                     {{"token", "A1"},
                                      {"expires_in", "3600"},
                                      {"refresh_token", "R1"},
                                      {"refresh_expires_in", "7200"},
                                      {"user", {{"uid", "42"}, {"account", "a"}, {"name", "n"}, {"avatar", ""}}}}}}
                         .dump());

    // Stage entries 0..5 plus the return.
    std::vector<std::array<double, 6>> stages;
    std::vector<double> totals;
    for (int i = 0; i < runs; ++i) {
        std::array<Clock::time_point, 6> at{};
        const auto start = Clock::now();
        const int rc = am.start_bind("127.0.0.1", "DEV1", "", "UTC", false, [&](int stage, int code, std::string) {
            if (code == 0 && stage >= 0 && stage < 6)
                at[static_cast<size_t>(stage)] = Clock::now();
        });
        const auto end = Clock::now();
        if (rc != 0) {
            std::fprintf(stderr, "bench_bind: bind %d failed\n", i);
            return;
        }
        std::array<double, 6> row{};
        for (size_t s = 0; s < 5; ++s)
            row[s] = ms_between(at[s], at[s + 1]);
        row[5] = ms_between(at[5], end);
        stages.push_back(row);
        totals.push_back(ms_between(start, end));
    }
    const char* names[] = {"0 connect", "1 send login request", "2 wait for the ticket", "3 check and post the ticket",
                           "4 final report (with the 1000 ms pause)", "5 done to return"};
    std::printf("bind against an instant printer and cloud, median of %d runs:\n", runs);
    for (size_t s = 0; s < 6; ++s) {
        std::vector<double> column;
        for (const auto& row : stages)
            column.push_back(row[s]);
        std::printf("  stage %-42s %9.3f ms\n", names[s], median(column));
    }
    const double total = median(totals);
    std::printf("  total                                           %9.3f ms\n", total);
    std::printf("  the binding's own pause                         %9.3f ms\n", kReportPauseMs);
    std::printf("  the plug-in's own time (total - pause)          %9.3f ms\n", total - kReportPauseMs);
}

void bench_trickle(int frames)
{
    const std::string payload = FakeBindPrinter::login_report("wait_auth", std::string(64, 't'));
    const std::string frame = FakeBindPrinter::frame(payload);
    for (const bool trickle : {false, true}) {
        std::string all;
        for (int i = 0; i < frames; ++i)
            all += frame;
        FakeBindPrinter printer({"127.0.0.1", 0, "", ""});
        printer.set_script({FakeBindPrinter::send(all, trickle, std::chrono::milliseconds(0))});
        ZVF::LocalClient client(false);
        if (client.connect("127.0.0.1", printer.port()) != 0) {
            std::fprintf(stderr, "bench_bind: cannot reach the fake printer\n");
            return;
        }
        const auto start = Clock::now();
        int good = 0;
        for (int i = 0; i < frames; ++i) {
            std::string got;
            std::string error;
            if (client.recv(got, error) == 0 && got == payload)
                ++good;
        }
        const double seconds = ms_between(start, Clock::now()) / 1000.0;
        client.disconnect();
        std::printf("recv of %d frames of %zu bytes, %-30s %9.0f frames/s %9.0f bytes/s (%d assembled correctly)\n",
                    frames, frame.size(), trickle ? "one byte per write, no pause:" : "whole frames:", frames / seconds,
                    frames * frame.size() / seconds, good);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const int frames = argc > 2 ? std::atoi(argv[2]) : 2000;
    const std::string netns_error = zvf_tools::enter_private_netns();
    if (!netns_error.empty()) {
        std::fprintf(stderr, "bench_bind: %s\n", netns_error.c_str());
        return 1;
    }
    // The binding's log lines go to a file, as in a host, not between the figures.
    zvf_test::TempDir logs;
    start_logging((logs.path() / "bench_bind.log").string());
    bench_bind(runs > 0 ? runs : 1);
    bench_trickle(frames > 0 ? frames : 1);
    return 0;
}
