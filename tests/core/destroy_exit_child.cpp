// A host that destroys the agent from the HTTP-error callback on the
// tracking thread and exits the moment destroy has returned, while the
// tracking thread is still on its way out:
//
//   destroy_exit_child CONFIG_DIR CLOUD_BASE_URL
//
// The cloud answers the tracking key request with an error. Exit 0 when
// destroy returned 0; a crash at exit ends the process by a signal (or, in
// the sanitizer builds, with the sanitizer's report and its exit code).

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "AgentFixture.h"
#include "core/AccountManager.h"
#include "core/ZelvoNetworkAgent.h"
#include "zelvo_networking.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: destroy_exit_child CONFIG_DIR CLOUD_BASE_URL\n");
        return 2;
    }
    void* agent = zelvo_network_create_agent();
    zelvo_network_set_config_dir(agent, argv[1]);
    zelvo_network_init_log(agent);
    zelvo_network_set_country_code(agent, "US");
    g_zelvo_network_agent->m_account_manager->set_host(std::string(argv[2]) + "/v1");
    zelvo_network_change_user(agent, zvf_test::sign_in_result("EXIT-TEST-TOKEN", "3600", "R1", "7200"));

    static std::atomic<int> destroyed{1};
    zelvo_network_set_on_http_error_fn(agent, [agent](unsigned, std::string) {
        if (destroyed == 1)
            destroyed = zelvo_network_destroy_agent(agent);
    });
    zelvo_network_track_enable(agent, true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (destroyed == 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // Straight out, as a host that quits right after its tear-down.
    std::exit(destroyed == 0 ? 0 : 3);
}
