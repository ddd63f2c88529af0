// The configuration file and the restore of a stored session.
//
//   bench_session [runs]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "TempDir.h"
#include "core/AccountManager.h"
#include "zelvo_networking.h"

namespace {

// Times step runs times and returns the middle of the sorted times: with 200 runs, index 100.
double median_ms(int runs, const std::function<void()>& step)
{
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        step();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Builds a configuration with a stored user, then pads it with 'p' characters, counting the fixed
// fields as about 400 bytes. For 1024 the padding is 624 characters; a size of 400 or less gets no
// padding.
nlohmann::json document(size_t bytes)
{
    nlohmann::json doc = {{"user",
                           {{"account", "ann@example.org"},
                            {"token", "A1"},
                            {"expires_in", 4102444800},
                            {"refresh_token", "R1"},
                            {"refresh_expires_in", 4102444800},
                            {"user_id", "42"},
                            {"login_status", 0},
                            {"autotest_token", ""},
                            {"name", "Ann"},
                            {"avatar", ""}}},
                          {"country_code", "US"},
                          {"last_monitor_machine", "DEV1"}};
    doc["padding"] = std::string(bytes > 400 ? bytes - 400 : 0, 'p');
    return doc;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 200;
    zvf_test::TempDir dir;
    // Each size gets a fresh manager in the same directory, so the 100 KB save overwrites the 1 KB
    // file.
    for (const size_t size : {size_t(1024), size_t(100 * 1024)}) {
        ZVF::AccountManager am;
        am.set_config_dir(dir.str());
        am.m_config = document(size);
        const double save = median_ms(runs, [&] { am.save_config(); });
        // Load is timed after save, so every load reads the file that the last save wrote.
        const double load = median_ms(runs, [&] { am.load_config(); });
        std::printf("%zu KB document: save_config %.3f ms, load_config %.3f ms (goal < 1 ms at 1 KB)\n",
                    size / 1024, save, load);
    }
    {
        // Leaves a 1 KB configuration with a user on disk so that zelvo_network_start below has a
        // session to restore. The manager is destroyed before the agent is created.
        ZVF::AccountManager am;
        am.set_config_dir(dir.str());
        am.m_config = document(1024);
        am.save_config();
    }
    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, dir.str());
    // Every run calls start again on the same agent and the same stored file.
    const double start = median_ms(runs, [&] { zelvo_network_start(agent); });
    zelvo_network_destroy_agent(agent);
    std::printf("zelvo_network_start with a stored user: %.3f ms (goal < 1 ms)\n", start);
    return 0;
}
