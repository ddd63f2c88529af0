// The example host end to end: it starts its own peers, drives the plug-in
// through every step and exits 0, showing what each step is about, and
// leaves no process or file of its own behind.

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "TempDir.h"

namespace {

struct ExampleRun {
    int status = -1;
    std::string output;
};

ExampleRun run_example()
{
    ExampleRun run;
    FILE* pipe = popen(ZVF_EXAMPLE_HOST " 2>&1", "r");
    if (!pipe)
        return run;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
        run.output.append(buffer, n);
    run.status = pclose(pipe);
    return run;
}

bool any_process_mentions(const std::string& text)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string cmdline = zvf_test::read_file(entry.path() / "cmdline");
        if (cmdline.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(ExampleHost, ShowsEveryStepAgainstItsOwnPeersAndLeavesNothingBehind)
{
    const ExampleRun run = run_example();
    ASSERT_TRUE(WIFEXITED(run.status)) << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.output;

    // Every step announced as "[i/n] title" ends with its "done".
    const std::regex header(R"(\[(\d+)/(\d+)\] .+)");
    int announced = 0;
    int done = 0;
    int total = 0;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, header)) {
            EXPECT_EQ(done, announced) << "step " << announced << " did not end before " << line;
            ++announced;
            EXPECT_EQ(std::stoi(m[1]), announced) << line;
            total = std::stoi(m[2]);
        } else if (line.rfind("  done in ", 0) == 0) {
            ++done;
        }
    }
    EXPECT_GT(total, 0);
    EXPECT_EQ(announced, total);
    EXPECT_EQ(done, total);

    // What each capability shows: the plug-in's calls reached the peers and
    // the peers' answers reached the host's callbacks.
    const char* const shown[] = {
        "cloud received: POST /v1/user-service/user/refreshtoken",
        "cloud received: GET /v1/user-service/my/profile",
        "callback: server connected (0, 0)",
        "callback: printer connected EXAMPLE-PRINTER-1",
        "callback: cloud message from EXAMPLE-PRINTER-1: {",
        "printer received on device/EXAMPLE-PRINTER-1/request: {\"command\"",
        "callback: printer heard {",
        "callback: LAN connect (0, EXAMPLE-PRINTER-1, ssl:)",
        "callback: LAN message from EXAMPLE-PRINTER-1: {",
        "\"command\":\"project_file\"",
        "the printer stores \"Desk hook.gcode.3mf\"",
        "cloud received: PUT /oss/files/",
        "cloud received: POST /v1/user-service/my/task",
        "zelvo_network_get_setting_list(\"01.07.01.04\", progress, cancel) -> 0",
        "zelvo_network_delete_setting(\"S9\") -> 0",
        "task_id = 7, printable = true",
        "job_id = 555, design_id = 77, profile_id = 300, model_id = \"M-77\"",
        "cloud received: GET /v1/iot-service/api/user/project/P-200?profile_id=F-300",
        "callback: staff picks {\"total\":1",
        "storage took /fabrovia/model/M1/1/ratings/",
        "jump_url = https://www.zelvoforge.com/my/profiles/",
        "cloud received: PUT /oss/track/42_track_",
        "100 \"example_event\"",
        "callback: camera URL zelvo:///EXAMPLE-PRINTER-1?authkey=***&passwd=***",
        "the printer was asked to start its camera",
        "callback: printer connected tunnel/EXAMPLE-PRINTER-1",
        "callback: cloud message from EXAMPLE-PRINTER-1: {\"report\":\"status\",\"state\":\"printing\",\"layer\":12}",
        "H.264 1280x720 at 25 fps",
        "Zelvo_ReadSample -> 0: \"reply:{\"cmdtype\":1}\"",
        "H.264 320x240 at 25 fps",
        "Motion JPEG 320x240",
        "switch url zelvo:///logo/camera_jpg",
        "zelvo_network_user_logout() -> 0",
        "zelvo_network_destroy_agent() -> 0",
    };
    for (const char* line : shown)
        EXPECT_NE(run.output.find(line), std::string::npos) << line;
    EXPECT_EQ(run.output.find("FAILED"), std::string::npos);
    // Neither the printer's LAN access code, its FTP password nor its camera
    // credentials are shown, by the example or by the libraries' logs it
    // prints; nor are the rating storage's key and token, the tracking key
    // or the tracking upload's signature.
    for (const char* secret : {"example-code-5813", "61827340", "902481", "example-lan-5290", "Pr1nter-Acc3ss",
                               "sk-test-7", "st-test-7", "0123456789abcdef0123456789abcdef", "track-s3cr3t"})
        EXPECT_EQ(run.output.find(secret), std::string::npos) << secret;

    // Its peers ran from one temporary directory: gone, and nothing running from it.
    std::smatch dir;
    ASSERT_TRUE(std::regex_search(run.output, dir, std::regex(R"re(set_config_dir\("([^"]+)/config"\))re")))
        << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir[1].str()));
    EXPECT_FALSE(any_process_mentions(dir[1].str()));
}

} // namespace
