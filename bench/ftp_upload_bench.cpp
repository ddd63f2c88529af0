// The FTP uploader against Debian's vsftpd on loopback, side by side with
// the curl tool on the same file and server in the same run, over implicit
// FTPS and plain FTP: throughput and CPU time per GiB. Then one LAN print of
// the same file through the agent, with mosquitto as the printer's broker:
// the time from the end of the upload to the print command's arrival (the
// job reads the file a second time for its MD5 in between). Runs as root
// (vsftpd); needs vsftpd, mosquitto and curl.
//
//   bench_ftp_upload [file MiB (default 1 GiB - 1 byte)]

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "CpuTime.h"
#include "UploadBench.h"
#include "FtpServer.h"
#include "Mosquitto.h"
#include "MqttPeer.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "core/Helpers.h"
#include "core/ZelvoNetworkAgent.h"
#include "jobs/Sftp.h"
#include "zelvo_networking.h"

namespace {

using zvf_bench::Clock;
using zvf_bench::median;
using zvf_bench::seconds_since;

// Five rounds; each runs the uploader and then curl on the same file, and every printed figure is
// the median over the rounds.
constexpr int kRounds = 5;

// RUSAGE_CHILDREN covers only children that have ended and been waited for. std::system waits, so
// the delta taken around it holds the shell and curl, and no more.
double children_cpu()
{
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return zvf_bench::cpu_seconds(u);
}

// A seconds value of -1 marks a failed upload.
struct Run {
    double seconds = 0;
    double cpu = 0;
};

// Runs the upload synchronously in this process and times it with the process's CPU clock. ok
// turns true only in on_complete, so an upload that reports no completion gets seconds -1 even if
// it took time.
Run upload_with_uploader(const zvf_test::FtpServer& ftp, bool tls, const std::string& file, const std::string& ca)
{
    const double cpu0 = zvf_bench::process_cpu();
    const auto t0 = Clock::now();
    bool ok = false;
    ZVF::Sftp request = ZVF::Sftp::upload(ftp.address(), tls, file, "ours.bin", ftp.options().user,
                                          ftp.options().password);
    // The CA file is given only for implicit FTPS; plain FTP has no certificate to check.
    if (tls)
        request.ca_file(ca);
    request.on_complete([&](std::string) { ok = true; })
        .on_error([&](int code, std::string text) { std::printf("uploader failed: %d %s\n", code, text.c_str()); })
        .perform_sync();
    Run run{seconds_since(t0), zvf_bench::process_cpu() - cpu0};
    if (!ok)
        run.seconds = -1;
    // The uploaded file is removed, so every round writes a new file rather than overwriting one
    // left on the server.
    std::filesystem::remove(ftp.root() / "ours.bin");
    return run;
}

// Builds a shell command line for curl. For TLS, --ssl-reqd insists on encryption and -k stops
// curl from verifying the server certificate, so curl does no verification work that the uploader
// might do.
Run upload_with_curl(const zvf_test::FtpServer& ftp, bool tls, const std::string& file, const std::string& ca)
{
    const std::string url = std::string(tls ? "ftps" : "ftp") + "://127.0.0.1:" + std::to_string(ftp.port()) +
                            "/curl.bin";
    const std::string command = "curl -sS " + std::string(tls ? "--ssl-reqd --cacert " + ca + " -k " : "") +
                                "--user '" + ftp.options().user + ":" + ftp.options().password + "' -T " + file + " " +
                                url;
    const double cpu0 = children_cpu();
    const auto t0 = Clock::now();
    // std::system gives a non-zero result when the shell or curl fails, and that marks the run as
    // failed.
    const int rc = std::system(command.c_str());
    Run run{seconds_since(t0), children_cpu() - cpu0};
    if (rc != 0) {
        std::printf("curl failed: %d\n", rc);
        run.seconds = -1;
    }
    std::filesystem::remove(ftp.root() / "curl.bin");
    return run;
}

// Uploader and curl alternate within each round, so slow phases of the machine hit both. Each
// round's ratio is curl seconds over uploader seconds, which equals the uploader's rate over
// curl's: 10 s against 8 s gives 1.25x.
void compare(const char* mode, const zvf_test::FtpServer& ftp, bool tls, const std::string& file, uint64_t bytes,
             const std::string& ca)
{
    std::vector<double> ours_s, curl_s, ours_cpu, curl_cpu, ratios;
    for (int round = 0; round < kRounds; ++round) {
        const Run ours = upload_with_uploader(ftp, tls, file, ca);
        const Run theirs = upload_with_curl(ftp, tls, file, ca);
        ours_s.push_back(ours.seconds);
        curl_s.push_back(theirs.seconds);
        ours_cpu.push_back(ours.cpu);
        curl_cpu.push_back(theirs.cpu);
        ratios.push_back(theirs.seconds / ours.seconds);
        std::printf("  %s round %d: uploader %.2f s, curl %.2f s\n", mode, round + 1, ours.seconds, theirs.seconds);
    }
    // With the default 2^30 - 1 bytes, mib is about 1024.0 and gib about 1.0, so the CPU per GiB
    // barely differs from the CPU per run.
    const double mib = static_cast<double>(bytes) / (1 << 20);
    const double gib = static_cast<double>(bytes) / (1u << 30);
    // The rate is MiB over the median seconds: 1024 MiB with a 4 s median gives 256 MiB/s.
    const double ours = mib / median(ours_s);
    const double theirs = mib / median(curl_s);
    // The two runs of a round meet the same load on a shared machine: the
    // median of the rounds' ratios is the steadier figure.
    std::printf("%s: uploader %.1f MiB/s, curl %.1f MiB/s (medians); uploader/curl rate, median of the rounds' "
                "ratios %.2fx (higher is better; goal >= 0.95x)\n",
                mode, ours, theirs, median(ratios));
    std::printf("%s: CPU per GiB: uploader %.2f s, curl %.2f s\n", mode, median(ours_cpu) / gib,
                median(curl_cpu) / gib);
}

// One LAN print through the agent: seconds from the upload's last progress
// report to the print command's arrival at the printer's broker.
double upload_end_to_publish(const zvf_test::FtpServer& ftp, const std::filesystem::path& work,
                             const std::filesystem::path& cert_dir, const std::string& file)
{
    // A mosquitto broker with a plain listener plays the printer's broker. MqttPeer subscribes to
    // the request topic, so the print command can be seen as it arrives.
    std::filesystem::create_directories(work / "broker");
    std::filesystem::create_directories(work / "config");
    zvf_test::Mosquitto::Options options;
    options.plain_listener = true;
    options.quiet = true;
    zvf_test::Mosquitto broker(work / "broker", options);
    const std::string address = "127.0.0.1:" + std::to_string(broker.plain_port());
    zvf_test::MqttPeer printer("tcp://" + address, "", "");
    printer.subscribe("device/BENCH-1/request");

    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, (work / "config").string());
    // main copied the CA into cert_dir as printer.cer; the file named here is passed as given.
    zelvo_network_set_cert_file(agent, cert_dir.string(), "cloud.cer");
    std::mutex mutex;
    bool connected = false;
    // The callback runs on the agent's side, hence the mutex. connected latches, so a later
    // non-zero state does not clear it.
    zelvo_network_set_on_local_connect_fn(agent, [&](int state, std::string, std::string) {
        std::lock_guard<std::mutex> lock(mutex);
        connected = connected || state == 0;
    });
    zelvo_network_connect_printer(agent, "BENCH-1", address, "", "", false);
    // Polls for at most 500 × 10 ms = 5 s, then goes on even if unconnected; a failed print is
    // then reported below.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (connected)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    ZVF::PrintParams params;
    params.dev_id = "BENCH-1";
    params.project_name = "bench";
    params.plate_index = 1;
    params.gcode_3mf_path = file;
    params.file_origin = "from_normal";
    params.dev_ip = ftp.address();
    params.ftp_use_tls = true;
    params.ftp_user = ftp.options().user;
    params.ftp_password = ftp.options().password;
    // Times are kept as raw tick counts in atomics because update runs on the job's thread.
    // upload_end keeps the first stage 1 report of 100; command_built keeps the last stage 2
    // report.
    std::atomic<int64_t> upload_end{0};
    std::atomic<int64_t> command_built{0};
    auto update = [&](int stage, int code, std::string) {
        if (stage == 1 && code == 100 && upload_end == 0)
            upload_end = Clock::now().time_since_epoch().count();
        if (stage == 2)
            command_built = Clock::now().time_since_epoch().count();
    };
    // The job counts down after the publish: the arrival is timed here.
    int result = -1;
    // start_local_print blocks until the job ends, so it runs on its own thread while this thread
    // waits up to 600 s for the command.
    std::thread job([&] { result = zelvo_network_start_local_print(agent, params, update, nullptr); });
    const auto message = printer.next(std::chrono::seconds(600));
    // The arrival is stamped before join, because the job goes on after publishing.
    const auto arrived = Clock::now();
    job.join();
    double seconds = -1;
    if (result == 0 && message && upload_end != 0) {
        // Rebuilds steady_clock time points from the stored tick counts.
        const Clock::time_point end(Clock::duration(upload_end.load()));
        const Clock::time_point built(Clock::duration(command_built.load()));
        // The gap covers the server's answer, the second read of the file for its MD5, building
        // the command and delivering it.
        seconds = std::chrono::duration<double>(arrived - end).count();
        std::printf("  upload's last progress report to the command built (server's answer, MD5): %.2f s\n",
                    std::chrono::duration<double>(built - end).count());
        std::printf("  command built to received by the printer's broker peer: %.3f s\n",
                    std::chrono::duration<double>(arrived - built).count());
    } else
        std::printf("LAN print failed: %d\n", result);
    // The agent is destroyed while the broker object is still alive; the broker goes only when the
    // function returns.
    zelvo_network_destroy_agent(agent);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    // The argument is in MiB: 512 becomes 512 << 20 = 536870912 bytes.
    const uint64_t bytes = argc > 1 ? std::stoull(argv[1]) << 20 : (1ull << 30) - 1;
    zvf_test::TempDir work;
    const std::filesystem::path file = work.path() / "job.bin";
    zvf_bench::make_file(file.string(), bytes);
    std::filesystem::create_directories(work.path() / "certs");
    std::filesystem::create_directories(work.path() / "cert_dir");
    const zvf_test::TestCerts certs = zvf_test::TestCerts::make(work.path() / "certs");
    // The test CA is placed as printer.cer in the directory given to the agent as its certificate
    // directory.
    std::filesystem::copy_file(certs.ca_cert, work.path() / "cert_dir" / "printer.cer");
    const std::string ca = certs.ca_cert.string();

    std::printf("file: %llu bytes, %d rounds each, uploader and curl alternating\n",
                static_cast<unsigned long long>(bytes), kRounds);
    std::filesystem::create_directories(work.path() / "ftps");
    std::filesystem::create_directories(work.path() / "ftp");
    zvf_test::FtpServer::Options tls_options;
    tls_options.certs = &certs;
    // The server with certificates serves implicit FTPS; the one with default options serves plain
    // FTP.
    zvf_test::FtpServer ftps(work.path() / "ftps", tls_options);
    zvf_test::FtpServer ftp(work.path() / "ftp", zvf_test::FtpServer::Options());
    compare("implicit FTPS", ftps, true, file.string(), bytes, ca);
    compare("plain FTP", ftp, false, file.string(), bytes, ca);

    // Hashing the file alone gives the share of the LAN-print gap that the MD5 read accounts for.
    const auto md5_start = Clock::now();
    std::string md5;
    zvf_calc_md5(file.string(), md5);
    std::printf("MD5 of the file alone: %.2f s\n", seconds_since(md5_start));
    const double gap = upload_end_to_publish(ftps, work.path() / "lan", work.path() / "cert_dir", file.string());
    std::printf("LAN print over FTPS: upload end to print command received: %.2f s\n", gap);
    return 0;
}
