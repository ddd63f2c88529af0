// What the three roads that upload to a printer by FTP share, each road in
// turn against the printer's vsftpd: a cancel while the printer hangs, a
// cancel or the agent's destruction while a printer that took the file
// stays silent, the agent destroyed during the upload, and FTPS without a
// certificate folder.

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "DestroyRace.h"
#include "LanJobFixture.h"

using namespace std::chrono_literals;
using namespace ZVF;

namespace {

struct Road {
    const char* name;
    int (*start)(void*, PrintParams, OnUpdateStatusFn, WasCancelledFn);
    // The code of a failed upload.
    int upload_failed;
    // The name of the job's file on the printer.
    const char* stored_as;
};

void PrintTo(const Road& road, std::ostream* os)
{
    *os << road.name;
}

double seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

const Road kRoads[] = {
    {"local_print", zelvo_network_start_local_print, -4020, "Benchy.gcode.3mf"},
    {"local_print_with_record", zelvo_network_start_local_print_with_record, -2130, "Benchy.gcode.3mf"},
    {"send_to_storage", zelvo_network_start_send_gcode_to_sdcard, -5010, "Benchy"},
};

class LanRoads : public zvf_test::LanJobFixture, public ::testing::WithParamInterface<Road> {
protected:
    // The printer reads 256 KiB a second: 8 MiB would take half a minute,
    // 2 MiB fit into the sockets' buffers long before the printer has them.
    static constexpr long kSlowRate = 256 << 10;
    static constexpr uint64_t kLargeFile = 8u << 20;
    static constexpr uint64_t kBufferedFile = 2u << 20;
    // Within the server's first receive window: all of it has reached the
    // server when the uploader closes the data connection. (A larger file
    // may still wait in the plug-in's socket then, and over TLS 1.3 the
    // server's late session tickets meet a closed socket, whose reset loses
    // it: "426 Failure reading network stream".)
    static constexpr uint64_t kSmallFile = 16u << 10;

    // The upload's last percentage.
    std::atomic<int> sent{0};

    // Remembers the upload's progress; safe from the job's thread.
    OnUpdateStatusFn progress_counter()
    {
        return [this](int stage, int code, std::string) {
            if (stage == 1 && code > 0)
                sent = code;
        };
    }

    int run_road(const PrintParams& params, OnUpdateStatusFn update, WasCancelledFn cancel)
    {
        return GetParam().start(agent, params, std::move(update), std::move(cancel));
    }
};

std::string road_name(const ::testing::TestParamInfo<Road>& info)
{
    return info.param.name;
}

TEST_P(LanRoads, CancelWhileThePrinterHangsReturnsAtOnce)
{
    start_ftp(/*plain=*/false, kSlowRate);
    std::atomic<bool> cancel_now{false};
    std::chrono::steady_clock::time_point cancelled_at;
    auto cancel = [&] {
        if (!cancel_now)
            return false;
        if (cancelled_at == std::chrono::steady_clock::time_point())
            cancelled_at = std::chrono::steady_clock::now();
        return true;
    };
    std::atomic<int> result{1};
    std::chrono::steady_clock::time_point returned_at;
    const PrintParams params = lan_params(kBufferedFile);
    std::thread job([&] {
        result = run_road(params, progress_counter(), cancel);
        returned_at = std::chrono::steady_clock::now();
    });
    // The whole file has left the plug-in and the job waits for the
    // printer's word on it, when the printer hangs.
    const bool all_sent = zvf_test::eventually([&] { return sent == 100; }, 30s);
    ftp->freeze();
    std::this_thread::sleep_for(1500ms);
    cancel_now = true;
    job.join();
    ftp->thaw();
    ASSERT_TRUE(all_sent);
    EXPECT_EQ(result, -18);
    ASSERT_NE(cancelled_at, std::chrono::steady_clock::time_point()) << "the cancel was never asked";
    EXPECT_LT(seconds(returned_at - cancelled_at), 5.0);
}

TEST_P(LanRoads, CancelWhileThePrinterIsSilentAfterTakingTheFileReturnsAtOnce)
{
    for (const bool plain : {true, false}) {
        SCOPED_TRACE(plain ? "FTP" : "implicit FTPS");
        start_ftp(plain, 0, /*drops_off_after_upload=*/true);
        std::atomic<bool> cancel_now{false};
        auto cancel = [&] { return cancel_now.load(); };
        std::atomic<int> result{1};
        std::chrono::steady_clock::time_point returned_at;
        const PrintParams params = lan_params(kSmallFile);
        std::thread job([&] {
            result = run_road(params, recorder(), cancel);
            returned_at = std::chrono::steady_clock::now();
        });
        // The printer answered the upload and hears nothing more.
        const bool silent = zvf_test::eventually([&] { return ftp->dropped_after_upload(); }, 30s);
        const auto cancelled_at = std::chrono::steady_clock::now();
        cancel_now = true;
        job.join();
        ASSERT_TRUE(silent) << "the job ended with " << result << "\n" << ftp->log();
        EXPECT_TRUE(zvf_test::same_content(params.gcode_3mf_path, ftp->root() / GetParam().stored_as));
        EXPECT_EQ(result, -18);
        EXPECT_LT(seconds(returned_at - cancelled_at), 5.0);
    }
}

TEST_P(LanRoads, DestroyWhileThePrinterIsSilentAfterTakingTheFileEndsTheJob)
{
    start_ftp(/*plain=*/false, 0, /*drops_off_after_upload=*/true);
    const PrintParams params = lan_params(kSmallFile);
    const auto race = zvf_test::destroy_during(
        agent, [&] { return run_road(params, nullptr, nullptr); }, [&] { return ftp->dropped_after_upload(); });
    EXPECT_TRUE(race.under_way);
    EXPECT_EQ(race.destroy_result, 0);
    EXPECT_LT(race.destroy_seconds, 5.0);
    EXPECT_TRUE(race.call_ended_first) << "destroy returned while the job still waited on the printer";
    EXPECT_EQ(race.call_result, -18);
}

TEST_P(LanRoads, DestroyDuringTheUploadWaitsForTheJob)
{
    start_ftp(/*plain=*/false, kSlowRate);
    const PrintParams params = lan_params(kLargeFile);
    const auto race = zvf_test::destroy_during(
        agent, [&] { return run_road(params, progress_counter(), nullptr); }, [&] { return sent > 0; });
    EXPECT_TRUE(race.under_way);
    EXPECT_EQ(race.destroy_result, 0);
    EXPECT_LT(race.destroy_seconds, 15.0);
    EXPECT_TRUE(race.call_ended_first) << "destroy returned while the job still ran in the agent";
    EXPECT_EQ(race.call_result, -18);
    EXPECT_FALSE(zelvo_network_is_user_login(agent));
}

TEST_P(LanRoads, FtpsWithoutACertificateFolderFailsBeforeConnecting)
{
    start_ftp();
    ASSERT_EQ(zelvo_network_set_cert_file(agent, "", ""), 0);
    EXPECT_EQ(run_road(lan_params(4096), recorder(), nullptr), GetParam().upload_failed);
    EXPECT_EQ(ftp->connections(), 0u);
    const std::string log = finish_and_read_log();
    EXPECT_NE(log.find("no certificate folder set"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Each, LanRoads, ::testing::ValuesIn(kRoads), road_name);

} // namespace
