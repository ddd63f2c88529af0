// The upload to a printer's storage through the exported function, against
// the printer's vsftpd: the verification upload, the normal upload with its
// reports and event, failures, and the names of failures.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "LanJobFixture.h"
#include "jobs/LanJobSteps.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::Report;
using zvf_test::Update;

namespace {

// Adds one helper to the shared LAN fixture, which supplies the server, agent, parameters,
// recorder and log used below.
class SendToStorage : public zvf_test::LanJobFixture {
protected:
    // Fails the test unless there is exactly one "start_send" event, returning null JSON when
    // there is none. link_state is removed so callers can compare the remaining fields whole.
    json only_event()
    {
        const auto found = events_named("start_send");
        EXPECT_EQ(found.size(), 1u);
        if (found.empty())
            return json();
        json event = found.front();
        event.erase("link_state");
        return event;
    }
};

// The project name "verify_job" makes a check upload. With the right login it returns 0 and the
// file is stored under that name; with a wrong one it returns -1, not the -5010 of a normal
// upload, and records no updates and no event.
TEST_F(SendToStorage, VerifyJobChecksTheLoginWithOneSilentUpload)
{
    start_ftp();
    PrintParams params = lan_params(4096);
    params.project_name = "verify_job";
    EXPECT_EQ(zelvo_network_start_send_gcode_to_sdcard(agent, params, recorder(), [] { return true; }), 0);
    EXPECT_TRUE(zvf_test::same_content(ftp->root() / "verify_job", params.gcode_3mf_path));

    params.ftp_password = "Wr0ng-Acc3ss-9";
    EXPECT_EQ(zelvo_network_start_send_gcode_to_sdcard(agent, params, recorder(), nullptr), -1);
    EXPECT_TRUE(updates.empty());
    EXPECT_TRUE(events_named("start_send").empty());

    // Any other spelling is a normal upload, which records its event.
    params.ftp_password = ftp->options().password;
    params.project_name = "Verify_Job";
    // Both callbacks may be null; the upload still stores the file and records its event.
    EXPECT_EQ(zelvo_network_start_send_gcode_to_sdcard(agent, params, nullptr, nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists(ftp->root() / "Verify_Job"));
    EXPECT_EQ(events_named("start_send").size(), 1u);

    // The log records both verify outcomes, the denied one with status 530, while neither the
    // wrong nor the right password ever appears in it.
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("send_job: verify ok, body = Transform complete"), std::string::npos);
    EXPECT_NE(log.find("send_job: verify failed, status=530, error="), std::string::npos);
    EXPECT_EQ(log.find("Wr0ng-Acc3ss-9"), std::string::npos);
    EXPECT_EQ(log.find(ftp->options().password), std::string::npos);
}

// A name with a space and a double extension is stored as is through a single STOR. Apart from
// progress there are three stage-5 reports counting "3", "2", "1". With the default file from
// lan_params, the last progress report is stage 1 at 100 with "3.0M/3.0M".
TEST_F(SendToStorage, StoresTheFileUnderTheProjectNameThenCountsDown)
{
    start_ftp();
    PrintParams params = lan_params();
    params.project_name = "a b.gcode.3mf";
    ASSERT_EQ(zelvo_network_start_send_gcode_to_sdcard(agent, params, recorder(), nullptr), 0);
    EXPECT_TRUE(zvf_test::same_content(ftp->root() / "a b.gcode.3mf", params.gcode_3mf_path));
    EXPECT_NE(ftp->log().find("\"STOR a b.gcode.3mf\""), std::string::npos);
    EXPECT_EQ(reports_without_progress(false), (std::vector<Report>{{5, 0, "3"}, {5, 0, "2"}, {5, 0, "1"}}));
    EXPECT_EQ(progress_reports(false).back(), (Report{1, 100, "3.0M/3.0M"}));
    EXPECT_EQ(only_event(), json({{"result", "success"}, {"stage", "ftp_upload"}, {"error_msg", ""}}));
}

// A denied login returns -5010. Exactly one update follows the progress reports: stage 6, code
// -5010, text opening with "[ftp code]: 67". The event names the failure through the
// classification tested at the end.
TEST_F(SendToStorage, AFailureIsReportedOnceAtStageSixAndNamedInTheEvent)
{
    start_ftp();
    PrintParams params = lan_params();
    params.ftp_password = "wrong";
    ASSERT_EQ(zelvo_network_start_send_gcode_to_sdcard(agent, params, recorder(), nullptr), -5010);
    ASSERT_EQ(updates.size(), 1u + progress_reports(false).size());
    const Update& failure = updates.back();
    EXPECT_EQ(failure.stage, 6);
    EXPECT_EQ(failure.code, -5010);
    EXPECT_EQ(failure.text.rfind("[ftp code]: 67\n[reason]: ", 0), 0u) << failure;
    EXPECT_EQ(only_event(),
              json({{"result", "failed"}, {"stage", "ftp_upload"}, {"error_msg", "ftp_upload login denied"}}));
}

// "../up/x" is stored as ".._up_x" because each slash becomes an underscore, so the root holds
// that one file and nothing lands outside it.
TEST_F(SendToStorage, NamesStayInTheLoginDirectory)
{
    start_ftp(/*plain=*/true);
    PrintParams params = lan_params(4096);
    params.project_name = "../up/x";
    ASSERT_EQ(zelvo_network_start_send_gcode_to_sdcard(agent, params, nullptr, nullptr), 0);
    EXPECT_TRUE(std::filesystem::exists(ftp->root() / ".._up_x"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ftp->root()), {}), 1);

    // A name that is no file at all is refused before any connection.
    const size_t connections = ftp->connections();
    // Each refused name gives -5010 and a single stage-6 update with ftp code 3, and the
    // connection count is checked unchanged after the loop.
    for (const char* name : {"..", ".", ""}) {
        SCOPED_TRACE(name);
        params.project_name = name;
        updates.clear();
        ASSERT_EQ(zelvo_network_start_send_gcode_to_sdcard(agent, params, recorder(), nullptr), -5010);
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].stage, 6);
        EXPECT_EQ(updates[0].text.rfind("[ftp code]: 3\n[reason]: ", 0), 0u) << updates[0];
    }
    EXPECT_EQ(ftp->connections(), connections);
}

// A child that the host starts while a plain upload runs, and that closes
// nothing (as system(), popen() and a fork and exec without a close loop
// do), holds no copy of the upload's connections: the printer sees the data
// connection's close, which ends a plain upload, and the job ends while the
// child still lives instead of when it exits.
TEST_F(SendToStorage, AChildTheHostStartsDuringAPlainUploadDoesNotHoldItOpen)
{
    struct Case {
        const char* name;
        const char* stored_as;
        std::function<pid_t(char**)> start;
    };
    const std::vector<Case> cases = {
        {"posix_spawnp", "child-spawn",
         [](char** argv) {
             pid_t pid = -1;
             return posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) == 0 ? pid : -1;
         }},
        {"fork and exec", "child-fork",
         [](char** argv) {
             const pid_t pid = fork();
             if (pid == 0) {
                 execvp(argv[0], argv);
                 _exit(127);
             }
             return pid;
         }},
    };
    // 16 MiB at 4 MiB/s: the upload lasts about four seconds.
    start_ftp(/*plain=*/true, 4 << 20);
    PrintParams params = lan_params(16 << 20);
    // Both cases share one server and one set of parameters; only the stored name changes, so each
    // case's file is checked separately.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        params.project_name = c.stored_as;
        const auto stored = ftp->root() / params.project_name;
        pid_t child = -1;
        // Waits until the stored file has bytes, that is, until data is flowing, before starting
        // "sleep 25". If that never happens the thread returns, child stays -1, and the assertion
        // below stops the case.
        std::thread host([&] {
            // Once the data connection is open and carrying the file.
            if (!zvf_test::eventually([&] {
                    std::error_code ec;
                    return std::filesystem::file_size(stored, ec) > 0 && !ec;
                }))
                return;
            char sleep[] = "sleep";
            char seconds[] = "25";
            char* argv[] = {sleep, seconds, nullptr};
            child = c.start(argv);
        });
        const auto started = std::chrono::steady_clock::now();
        const int result = zelvo_network_start_send_gcode_to_sdcard(agent, params, nullptr, nullptr);
        const auto took = std::chrono::steady_clock::now() - started;
        host.join();
        ASSERT_GT(child, 0);
        // WNOHANG returns 0 while the child still runs. The child is then killed and reaped
        // whatever the checks find, so no sleep outlives the test.
        const bool child_alive = waitpid(child, nullptr, WNOHANG) == 0;
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(zvf_test::same_content(stored, params.gcode_3mf_path));
        // Had the child kept a copy of the data connection, the upload would end only when sleep
        // exits after 25 seconds; the child would then be gone here and the message gives how long
        // the job took.
        EXPECT_TRUE(child_alive) << "the job ended with the child, after "
                                 << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

// The code text is matched exactly. Only "67", "6" and "23" get their own log line and name, while
// "7", "670", " 6" with its leading space, and "" fall to the generic line with the passed result,
// here -2130, in the message.
TEST(SendFailureNames, CurlCodesAreClassifiedExactly)
{
    struct Case {
        std::string code;
        std::string log_line;
        std::string error_msg;
    };
    const std::vector<Case> cases = {
        {"67", "send_job: uploading failed, login denied", "ftp_upload login denied"},
        {"6", "send_job: uploading failed, wrong ip address", "ftp_upload wrong ip"},
        {"23", "send_job: uploading failed, fail to write to file", "ftp_upload no space"},
        {"7", "send_job: uploading failed", "ftp_upload result=-2130"},
        {"670", "send_job: uploading failed", "ftp_upload result=-2130"},
        {" 6", "send_job: uploading failed", "ftp_upload result=-2130"},
        {"", "send_job: uploading failed", "ftp_upload result=-2130"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code part \"" + c.code + "\"");
        const jobs::SendFailure failure = jobs::classify_send_failure(c.code, -2130);
        EXPECT_EQ(failure.log_line, c.log_line);
        EXPECT_EQ(failure.error_msg, c.error_msg);
    }
}

} // namespace
