// Publishing a 3MF against the local HTTPS cloud (project, upload with its
// ETag check, notification), beside curl -T of the same file to the same
// storage in the same run. The job's upload step reads the file twice (MD5,
// then the PUT): the MD5 pass is timed on its own and taken off the step's
// time to give its upload rate. Runs as root: the process trusts a test
// certificate authority in a private mount namespace.
//
//   bench_publish [MiB (default 64)] [rounds (default 5)]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "PrintCloud.h"
#include "TempDir.h"
#include "TrustedCa.h"
#include "UploadBench.h"
#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/Logging.h"
#include "jobs/NetworkProjectTask.h"

using zvf_bench::Clock;
using zvf_bench::seconds_since;

int main(int argc, char** argv)
{
    const uint64_t bytes = (argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 64) << 20;
    const int rounds = std::max(1, argc > 2 ? std::atoi(argv[2]) : 5);
    get_logger()->set_level(spdlog::level::warn); // the job's info lines would drown the figures
    // The store holds the system's authorities too, as on a user's machine:
    // each request reads them all.
    const std::string error = zvf_test::trust_test_ca(true);
    if (!error.empty()) {
        std::fprintf(stderr, "cannot trust the test certificate authority: %s\n", error.c_str());
        return 1;
    }
    zvf_test::PrintCloud cloud(zvf_test::trusted_certs());
    const std::string ca = zvf_test::trusted_certs().ca_cert.string();
    zvf_test::TempDir dir;
    const std::string file = (dir.path() / "model.3mf").string();
    zvf_bench::make_file(file, bytes);
    const double mib = bytes / 1048576.0;

    ZVF::AccountManager manager;
    manager.set_host(cloud.api_base());

    std::vector<double> md5_ours;
    std::vector<double> md5_tool;
    std::vector<double> publish;
    std::vector<double> upload_step;
    std::vector<double> curl;
    int failures = 0;
    // Rounds alternate so that the machine's noise hits both alike; medians are compared.
    for (int round = 0; round < rounds; ++round) {
        std::string md5;
        auto t0 = Clock::now();
        zvf_calc_md5(file, md5);
        md5_ours.push_back(seconds_since(t0));
        md5_tool.push_back(zvf_bench::timed_system("md5sum " + file + " >/dev/null"));

        ZVF::PublishParams params;
        params.project_name = "bench";
        params.project_3mf_path = file;
        params.profile_name = "bench";
        std::string jump;
        t0 = Clock::now();
        failures += manager.start_publish(params, nullptr, nullptr, &jump) != 0;
        publish.push_back(seconds_since(t0));

        // The job's upload step alone: its MD5 pass, then the PUT with the ETag check.
        ZVF::ZVFProject project("bench");
        project.file_path = file;
        ZVF::ZVFProfile profile(&project);
        unsigned code = 0;
        std::string text;
        failures += manager.request_project_profile_id(&project, &profile, code, text) != 0;
        t0 = Clock::now();
        failures += manager.upload_3mf_to_oss(&profile, code, text, nullptr) != 0;
        upload_step.push_back(seconds_since(t0));
        curl.push_back(zvf_bench::timed_system("curl -s -o /dev/null --cacert " + ca + " -T " + file + " " + cloud.base_url() +
                                 zvf_test::PrintCloud::kConfigObjectPath));
    }
    const double md5 = zvf_bench::median(md5_ours);
    const double job = zvf_bench::median(publish);
    const double upload = zvf_bench::median(upload_step) - md5;
    const double tool = zvf_bench::median(curl);
    std::printf("publish of a %.0f MiB 3MF, median of %d rounds (%d failed):\n", mib, rounds, failures);
    std::printf("  whole job %.3f s (project, MD5 pass, PUT, notification; no countdown); curl -T alone %.3f s\n",
                job, tool);
    std::printf("  MD5 pass: zvf_calc_md5 %.1f MiB/s, md5sum %.1f MiB/s\n", mib / md5,
                mib / zvf_bench::median(md5_tool));
    std::printf("  upload step less its MD5 pass %.1f MiB/s, curl -T %.1f MiB/s; upload/curl rate %.2fx (higher is "
                "better; goal >= 0.9x)\n",
                mib / upload, mib / tool, tool / upload);
    return failures == 0 ? 0 : 1;
}
