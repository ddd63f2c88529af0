// Object-storage uploads and the cloud print against the local HTTPS print
// cloud (served by a child process, so that this process's peak memory is
// the plug-in's alone), side by side with the curl and md5sum tools on the
// same files in the same run; and a reply of 5,000 presigned URLs, each
// with a signature of its own, read and remembered on the job's thread.
// Runs as root: the process trusts a test certificate authority in a
// private mount namespace.
//
//   bench_object_storage [upload MiB (default 1 GiB - 1 byte)] [print MiB (256)]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "PrintCloud.h"
#include "TempDir.h"
#include "TrustedCa.h"
#include "UploadBench.h"
#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/Logging.h"

namespace {

using zvf_bench::Clock;
using zvf_bench::make_file;
using zvf_bench::median;
using zvf_bench::seconds_since;
using zvf_bench::timed_system;

constexpr int kRounds = 3;
constexpr const char* kManyUrlsName = "bench-many.3mf";
constexpr int kManyUrls = 5000;

long peak_rss_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The print cloud in a child process; its base URL comes back through a pipe.
pid_t start_cloud(std::string& base_url)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        zvf_test::PrintCloud cloud(zvf_test::trusted_certs());
        // Asked for kManyUrlsName, the upload route answers with kManyUrls
        // presigned URLs (a query naming as many would pass the server's
        // length); asked for others, as the print cloud does, for a job.
        const std::string storage = cloud.base_url();
        cloud.server().on("GET", zvf_test::PrintCloud::kUploadPath,
                          [&cloud, storage](const zvf_test::RecordedRequest& request) {
                              nlohmann::json urls = nlohmann::json::array();
                              const int count = request.query == std::string("models=") + kManyUrlsName ? kManyUrls : 1;
                              const std::string name = request.query.substr(request.query.find('=') + 1);
                              for (int i = 0; i < count; ++i) {
                                  const std::string path = zvf_test::PrintCloud::kObjectDir + std::to_string(i) + name;
                                  cloud.server().object_storage(path);
                                  urls.push_back({{"url", storage + path + "?AWSAccessKeyId=AKIDBENCH&Expires="
                                                                  "1999999999&Signature=sig" +
                                                              std::to_string(100000000 + i) + "%2Bv2%3D"}});
                              }
                              return zvf_test::Reply::json(
                                  nlohmann::json{{"message", "success"}, {"urls", urls}}.dump());
                          });
        const std::string url = cloud.base_url();
        if (write(fds[1], url.data(), url.size()) < 0)
            _exit(1);
        close(fds[1]);
        pause(); // until the parent ends us
        _exit(0);
    }
    close(fds[1]);
    char buffer[256] = {};
    const ssize_t n = read(fds[0], buffer, sizeof(buffer) - 1);
    close(fds[0]);
    base_url.assign(buffer, n > 0 ? static_cast<size_t>(n) : 0);
    return child;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t upload_bytes =
        argc > 1 ? std::strtoull(argv[1], nullptr, 10) << 20 : (uint64_t(1) << 30) - 1;
    const uint64_t print_bytes = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256) << 20;

    get_logger()->set_level(spdlog::level::warn); // the job's info lines would drown the figures
    // The store holds the system's authorities too, as on a user's machine:
    // each request reads them all.
    const std::string error = zvf_test::trust_test_ca(true);
    if (!error.empty()) {
        std::fprintf(stderr, "cannot trust the test certificate authority: %s\n", error.c_str());
        return 1;
    }
    std::string base;
    const pid_t cloud = start_cloud(base);
    if (cloud <= 0 || base.empty()) {
        std::fprintf(stderr, "cannot start the print cloud\n");
        return 1;
    }
    const std::string ca = zvf_test::trusted_certs().ca_cert.string();
    zvf_test::TempDir dir;

    {
        ZVF::AccountManager manager;
        manager.set_host(base + "/v1");

        // MD5 of the file, then the PUT with the expected digest.
        const auto file = dir.path() / "upload.3mf";
        make_file(file.string(), upload_bytes);
        const double mib = upload_bytes / 1048576.0;
        std::string md5;
        auto t0 = Clock::now();
        zvf_calc_md5(file.string(), md5);
        const double md5_ours = seconds_since(t0);
        const double md5_tool = timed_system("md5sum " + file.string() + " >/dev/null");

        // Rounds alternate so that noise from the machine hits both alike;
        // the medians are compared.
        const long rss_before = peak_rss_kib();
        int rc = 0;
        std::vector<double> ours;
        std::vector<double> curl;
        for (int round = 0; round < kRounds; ++round) {
            unsigned code = 0;
            std::string text;
            t0 = Clock::now();
            rc |= manager.upload_file_to_oss(base + zvf_test::PrintCloud::kConfigObjectPath + "?x=1", file.string(),
                                             md5, code, text, nullptr);
            ours.push_back(seconds_since(t0));
            curl.push_back(timed_system("curl -s -o /dev/null --cacert " + ca + " -T " + file.string() + " " + base +
                                        zvf_test::PrintCloud::kConfigObjectPath));
        }
        const long rss_after = peak_rss_kib();
        const double put_ours = median(ours);
        const double put_curl = median(curl);
        std::printf("%llu-byte file\n", static_cast<unsigned long long>(upload_bytes));
        std::printf("%.0f MiB PUT, median of %d (result %d): upload_file_to_oss %.1f MiB/s, curl -T %.1f MiB/s; "
                    "upload_file_to_oss/curl rate %.2fx (higher is better; goal >= 0.9x)\n",
                    mib, kRounds, rc, mib / put_ours, mib / put_curl, put_curl / put_ours);
        std::printf("%.0f MiB MD5 pass before the PUT: zvf_calc_md5 %.1f MiB/s, md5sum %.1f MiB/s; "
                    "zvf_calc_md5/md5sum rate %.2fx (higher is better; goal >= 0.9x)\n",
                    mib, mib / md5_ours, mib / md5_tool, md5_tool / md5_ours);
        std::printf("peak resident memory: %.1f MiB before the PUT, %.1f MiB after, growth %.1f MiB "
                    "(goal: under 32 MiB)\n",
                    rss_before / 1024.0, rss_after / 1024.0, (rss_after - rss_before) / 1024.0);
        std::filesystem::remove(file);

        // A whole cloud print, without its countdown.
        ZVF::PrintParams params;
        params.dev_id = "DEV-01";
        params.project_name = "bench";
        params.plate_index = 1;
        params.config_3mf_path = (dir.path() / "config.3mf").string();
        params.gcode_3mf_path = (dir.path() / "plate.gcode.3mf").string();
        make_file(params.config_3mf_path, 64 << 10);
        make_file(params.gcode_3mf_path, print_bytes);
        Clock::time_point countdown;
        long reports = 0;
        t0 = Clock::now();
        const int printed = manager.start_print(
            params,
            [&](int stage, int, std::string text) {
                ++reports;
                if (stage == 5 && text == "3")
                    countdown = Clock::now();
            },
            nullptr);
        const double print_ours = std::chrono::duration<double>(countdown - t0).count();
        double tools = timed_system("curl -s -o /dev/null --cacert " + ca + " -T " + params.config_3mf_path + " " +
                                    base + zvf_test::PrintCloud::kConfigObjectPath);
        tools += timed_system("curl -s -o /dev/null --cacert " + ca + " -T " + params.gcode_3mf_path + " " + base +
                              zvf_test::PrintCloud::kConfigObjectPath);
        tools += timed_system("md5sum " + params.gcode_3mf_path + " >/dev/null");
        std::printf("cloud print of %.0f MiB (result %d, %ld reports): %.2f s without the countdown; two curl -T "
                    "and one md5sum %.2f s; whole job/tools time %.2fx (lower is better; not the same work: the "
                    "job also asks for the project and an upload URL, waits for the cloud's notification, patches the "
                    "project and posts the task)\n",
                    print_bytes / 1048576.0, printed, reports, print_ours, tools, print_ours / tools);

        // The upload URLs of a reply, read and their secrets remembered
        // before the job goes on: the plug-in asks for one name and gets
        // them all, so it answers -1 (not as many URLs as names).
        std::vector<double> many;
        for (int round = 0; round < kRounds; ++round) {
            std::vector<std::string> urls;
            t0 = Clock::now();
            manager.get_user_upload({kManyUrlsName}, urls);
            many.push_back(seconds_since(t0));
            if (urls.size() != static_cast<size_t>(kManyUrls))
                std::printf("the reply of %d URLs gave %zu\n", kManyUrls, urls.size());
        }
        std::printf("a reply of %d presigned URLs, each with its own signature, through get_user_upload, median of "
                    "%d: %.3f s (lower is better)\n",
                    kManyUrls, kRounds, median(many));
    }
    kill(cloud, SIGTERM);
    waitpid(cloud, nullptr, 0);
    return 0;
}
