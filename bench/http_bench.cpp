// The HTTP client against the local test server, side by side with plain
// libcurl and the curl and md5sum tools in the same run.
//
//   bench_http [gets] [put MiB] [md5 MiB]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include <curl/curl.h>

#include "CloudServer.h"
#include "TempDir.h"
#include "core/Helpers.h"
#include "core/Http.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// libcurl treats a return below size * n as an error and aborts, so all bytes are reported as
// taken and the body is dropped.
size_t discard(void*, size_t size, size_t n, void*)
{
    return size * n;
}

// Writes mib copies of a 1 MiB block whose byte i is i * 13 cut to a char: byte 20 gives 260,
// stored as 4.
void make_file(const std::filesystem::path& path, size_t mib)
{
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 13);
    FILE* f = std::fopen(path.c_str(), "wb");
    for (size_t i = 0; i < mib; ++i)
        std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
}

} // namespace

int main(int argc, char** argv)
{
    // Defaults are 1000 GETs, a 256 MiB PUT and a 1024 MiB MD5.
    const int gets = argc > 1 ? std::atoi(argv[1]) : 1000;
    const size_t put_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
    const size_t md5_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024;

    zvf_test::CloudServer server;
    server.reply("GET", "/small", zvf_test::Reply::json(R"({"message":"success"})"));
    server.object_storage("/bucket/big");
    const std::string small = server.base_url() + "/small";

    // Alternate the two loops in rounds so that warm-up and noise hit both alike.
    double ours = 0;
    double plain = 0;
    // Each round makes gets / rounds requests per loop, 100 each with the defaults; integer
    // division drops any remainder.
    const int rounds = 10;
    for (int round = 0; round < rounds; ++round) {
        auto t0 = Clock::now();
        for (int i = 0; i < gets / rounds; ++i)
            ZVF::Http::get(small).on_complete([](std::string, unsigned) {}).perform_sync();
        ours += seconds_since(t0);

        t0 = Clock::now();
        for (int i = 0; i < gets / rounds; ++i) {
            // A fresh easy handle per request, with only the URL and the discard callback set,
            // matching one perform_sync per request.
            CURL* curl = curl_easy_init();
            curl_easy_setopt(curl, CURLOPT_URL, small.c_str());
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
            curl_easy_perform(curl);
            curl_easy_cleanup(curl);
        }
        plain += seconds_since(t0);
    }
    std::printf("%d GETs: perform_sync %.3f s, plain libcurl %.3f s; perform_sync/libcurl time %.2fx (lower is "
                "better; goal <= 1.2x)\n",
                gets, ours, plain, ours / plain);

    zvf_test::TempDir dir;
    const auto big = dir.path() / "big";
    make_file(big, put_mib);
    auto t0 = Clock::now();
    // The PUT body is streamed from the file to the server's object storage path; curl -T then
    // puts the same file to the same path.
    ZVF::Http::put2(server.base_url() + "/bucket/big").set_put_body(big.string()).perform_sync();
    const double put_ours = seconds_since(t0);
    t0 = Clock::now();
    const std::string cmd = "curl -s -o /dev/null -T " + big.string() + " " + server.base_url() + "/bucket/big";
    if (std::system(cmd.c_str()) != 0)
        std::printf("curl -T failed\n");
    const double put_curl = seconds_since(t0);
    // put_curl / put_ours equals the Http rate over the curl rate, since both moved put_mib.
    std::printf("%zu MiB PUT: Http %.1f MiB/s, curl -T %.1f MiB/s; Http/curl rate %.2fx (higher is better; goal >= "
                "0.9x)\n",
                put_mib, put_mib / put_ours, put_mib / put_curl, put_curl / put_ours);
    std::filesystem::remove(big);

    const auto md5_file = dir.path() / "md5";
    make_file(md5_file, md5_mib);
    std::string digest;
    t0 = Clock::now();
    zvf_calc_md5(md5_file.string(), digest);
    const double md5_ours = seconds_since(t0);
    t0 = Clock::now();
    // md5sum runs through the shell, so its time includes starting the shell and md5sum.
    if (std::system(("md5sum " + md5_file.string() + " >/dev/null").c_str()) != 0)
        std::printf("md5sum failed\n");
    const double md5_tool = seconds_since(t0);
    std::printf("%zu MiB MD5: zvf_calc_md5 %.1f MiB/s, md5sum %.1f MiB/s; zvf_calc_md5/md5sum rate %.2fx (higher is "
                "better; goal >= 0.9x)\n",
                md5_mib, md5_mib / md5_ours, md5_mib / md5_tool, md5_tool / md5_ours);
    return 0;
}
