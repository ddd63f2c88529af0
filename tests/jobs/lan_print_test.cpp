// The LAN print through the exported function: the printer's vsftpd stores
// the file, its mosquitto carries the print command; reports, failures,
// cancel and host callbacks that call back into the plug-in.

#include <atomic>
#include <regex>

#include <gtest/gtest.h>

#include "LanJobFixture.h"
#include "core/AccountManager.h"

using namespace ZVF;
using json = nlohmann::json;
using zvf_test::Report;
using zvf_test::Update;

namespace {

// Fixture for the plain LAN print; beyond the shared LAN job fixture it only reads the account
// manager's sequence counter, so a test can predict the sequence_id of the next command.
class LanPrint : public zvf_test::LanJobFixture {
protected:
    // Read before a start: the command that start publishes carries this value as its sequence_id,
    // and the start after it carries one more, as the second test checks.
    uint32_t next_sequence() const { return AccountManager::m_sequence_id.load(); }
};

// Failure text expected when the file to upload is 1 GiB, as made by make_file in the failure
// cases below.
const std::string kTooLarge = "The size of the uploaded file cannot exceed 1 GB.";

TEST_F(LanPrint, UploadsTheFileThenPublishesOneCommandAndCountsDown)
{
    start_ftp();
    connect_printer();
    PrintParams params = lan_params();
    // An empty bed type is expected to reach the printer as "auto" in the command checked below.
    params.bed_type = "";
    // Given as JSON text; the published command carries it as the array [1,0,3], not as a string.
    params.ftu_mapping = "[1,0,3]";
    const uint32_t sequence = next_sequence();
    // The host asks the plug-in things, and sends to another printer, from
    // inside the job's callbacks.
    std::atomic<int> reentered{0};
    auto record = recorder();
    // Wraps the recorder: each report that gets a non-empty user id from the agent while the job
    // runs counts once, so the count can be compared with the number of reports afterwards.
    auto update = [&](int stage, int code, std::string text) {
        if (!zelvo_network_get_user_id(agent).empty())
            ++reentered;
        record(stage, code, std::move(text));
    };
    // The cancel query itself sends to another device and answers "cancel" only when that send
    // returns nonzero, so the start returning 0 shows those nested sends did not fail.
    auto cancel = [&] { return zelvo_network_send_message_to_printer(agent, "OTHER-DEV", "{}", 0) != 0; };

    ASSERT_EQ(zelvo_network_start_local_print(agent, params, update, cancel), 0);
    // Equal counts mean every report the job made could call back into the agent and get the user
    // id.
    EXPECT_EQ(reentered.load(), static_cast<int>(updates.size()));

    // The stored name is the project name plus ".gcode.3mf", in the FTP server's root directory.
    const std::string stored = zvf_test::read_file(ftp->root() / "Benchy.gcode.3mf");
    // Compared as bytes; on a mismatch only the size is printed, not the 3 MB content.
    EXPECT_TRUE(stored == zvf_test::read_file(params.gcode_3mf_path)) << "stored " << stored.size() << " bytes";
    const std::optional<zvf_test::ReceivedMessage> command = next_command();
    ASSERT_TRUE(command);
    EXPECT_EQ(command->topic, "device/LANDEV-7/request");
    EXPECT_EQ(command->qos, 1);
    EXPECT_FALSE(command->retained);
    // The command carries the MD5 of the stored bytes in upper-case hex.
    const std::string md5 = zvf_test::upper(zvf_test::md5_hex(stored));
    // The exact payload, keys in alphabetical order: the empty bed type became "auto", ftu_mapping
    // an array, and the url joins /mnt/sdcard with the stored name.
    EXPECT_EQ(command->payload,
              R"({"print":{"bed_leveling":true,"bed_type":"auto","command":"project_file","file":"Benchy.gcode.3mf",)"
              R"("flow_cali":false,"ftu_mapping":[1,0,3],"layer_inspect":true,"md5":")" +
                  md5 +
                  R"(","param":"Metadata/plate_2.gcode","profile_id":"0","project_id":"0","sequence_id":")" +
                  std::to_string(sequence) +
                  R"(","subtask_id":"0","subtask_name":"Benchy","task_id":"0","timelapse":true,)"
                  R"("url":"file:///mnt/sdcard/Benchy.gcode.3mf","use_ftu":false,"vibration_cali":false}})");
    // A second command within 300 ms would mean the job published more than once.
    EXPECT_FALSE(next_command(std::chrono::milliseconds(300))) << "one command only";

    // Without progress the reports run stage 1, stage 2, then a countdown at stage 5 from "3" down
    // to "1".
    EXPECT_EQ(reports_without_progress(true),
              (std::vector<Report>{{1, 0, ""}, {2, 0, ""}, {5, 0, "3"}, {5, 0, "2"}, {5, 0, "1"}}));
    const std::vector<Update> progress = progress_reports(true);
    ASSERT_FALSE(progress.empty());
    // Progress text reads sent size over total with one decimal and a K or M unit, for example
    // "1.5M/3.0M".
    const std::regex sizes(R"(\d+\.\d[KM]/3\.0M)");
    for (const Update& u : progress)
        EXPECT_TRUE(u.text.empty() ? u.code == 0 : std::regex_match(u.text, sizes)) << u;
    EXPECT_EQ(progress.back(), (Report{1, 100, "3.0M/3.0M"}));
    // Starting at size minus 2 checks the last two gaps, between "3" and "2" and between "2" and
    // "1", each at least 950 ms.
    for (size_t i = updates.size() - 2; i < updates.size(); ++i)
        EXPECT_GE(updates[i].at - updates[i - 1].at, std::chrono::milliseconds(950)) << "countdown " << i;

    // The access code never reaches the log, nor a URL that could carry it.
    const std::string log = finish_and_read_log();
    EXPECT_EQ(log.find(params.ftp_password), std::string::npos);
    EXPECT_EQ(log.find("ftps://"), std::string::npos);
    // The log holds the MD5 of the upload, the same value the command carries.
    EXPECT_NE(log.find("print_job: upload_3mf(withgcode) md5 = " + md5), std::string::npos);
}

TEST_F(LanPrint, AFileAlreadyOnThePrinterIsNotUploaded)
{
    start_ftp();
    connect_printer();
    const uint32_t sequence = next_sequence();

    PrintParams params = lan_params();
    // A file said to be on the printer already: no upload, no url key, and the md5 field carries
    // the origin text itself.
    params.file_origin = "from_sd_card";
    // A path that does not exist shows the local file is never read for this origin.
    params.gcode_3mf_path = "/nonexistent/on-the-printer.3mf";
    ASSERT_EQ(zelvo_network_start_local_print(agent, params, recorder(), nullptr), 0);
    EXPECT_EQ(reports(), (std::vector<Report>{{1, 0, ""}, {2, 0, ""}, {5, 0, "3"}, {5, 0, "2"}, {5, 0, "1"}}));
    auto command = next_command();
    ASSERT_TRUE(command);
    json print = json::parse(command->payload).at("print");
    EXPECT_FALSE(print.contains("url"));
    EXPECT_EQ(print.at("md5"), "from_sd_card");
    EXPECT_EQ(print.at("sequence_id"), std::to_string(sequence));

    // Without an update callback there is no countdown either.
    params.file_origin = "from_sdcard_view";
    params.printer_file_path = "cache/a.3mf";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zelvo_network_start_local_print(agent, params, nullptr, nullptr), 0);
    // Three countdown steps about a second apart would take close to three seconds; under 2.5 s
    // shows they were skipped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    command = next_command();
    ASSERT_TRUE(command);
    print = json::parse(command->payload).at("print");
    EXPECT_EQ(print.at("url"), "file:///cache/a.3mf");
    EXPECT_EQ(print.at("md5"), "from_sd_card");
    // Each start takes its own sequence number, so the second command carries one more than the
    // first.
    EXPECT_EQ(print.at("sequence_id"), std::to_string(sequence + 1));

    // Neither start opened an FTP connection.
    EXPECT_EQ(ftp->connections(), 0u);
}

TEST_F(LanPrint, TheFileNameAndItsUrlFollowTheProjectAndTheFolder)
{
    // Plain FTP here, so the server log below can show the STOR command as sent.
    start_ftp(/*plain=*/true);
    connect_printer();
    struct Case {
        std::string project;
        std::string folder;
        std::string stored;
        std::string url;
    };
    // The folder is joined to the url as given, so "cache" without a slash runs into the name; an
    // empty project falls back to "Plate 2"; slashes and backslashes in the name become
    // underscores.
    const std::vector<Case> cases = {
        {"Benchy", "", "Benchy.gcode.3mf", "file:///mnt/sdcard/Benchy.gcode.3mf"},
        {"Benchy", "cache/", "Benchy.gcode.3mf", "file:///cache/Benchy.gcode.3mf"},
        {"Benchy", "cache", "Benchy.gcode.3mf", "file:///cacheBenchy.gcode.3mf"},
        {"", "", "Plate 2.gcode.3mf", "file:///mnt/sdcard/Plate 2.gcode.3mf"},
        // A name cannot point the printer at another directory.
        {"../up/x\\y", "", ".._up_x_y.gcode.3mf", "file:///mnt/sdcard/.._up_x_y.gcode.3mf"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.project + " in " + c.folder);
        PrintParams params = lan_params();
        params.project_name = c.project;
        params.printer_file_folder = c.folder;
        ASSERT_EQ(zelvo_network_start_local_print(agent, params, nullptr, nullptr), 0);
        // The folder changes only the url; the file always lands in the server's root.
        EXPECT_TRUE(std::filesystem::exists(ftp->root() / c.stored));
        const auto command = next_command();
        ASSERT_TRUE(command);
        const json print = json::parse(command->payload).at("print");
        EXPECT_EQ(print.at("url"), c.url);
        EXPECT_EQ(print.at("file"), c.stored);
        EXPECT_EQ(print.at("subtask_name"), c.project);
    }
    // Five uploads but three names: the three Benchy cases write the same file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ftp->root()), {}), 3);
    // vsftpd's log quotes the STOR command, here with the space in the name kept.
    EXPECT_NE(ftp->log().find("\"STOR Plate 2.gcode.3mf\""), std::string::npos);
}

TEST_F(LanPrint, FailuresReportTheirStageCodeAndTextAndPublishNothing)
{
    start_ftp();
    connect_printer();
    zvf_test::TempDir stranger_dir;
    // Certificates from an unrelated authority, used to replace the printer's CA in one case.
    const zvf_test::TestCerts stranger = zvf_test::TestCerts::make(stranger_dir.path());
    const std::filesystem::path printer_ca = cert_dir.path() / "printer.cer";

    struct Case {
        const char* name;
        std::function<void(PrintParams&)> arrange;
        int result;
        // The failure reports; the FTP failure text is matched by its code part.
        std::vector<std::pair<int, int>> failures;
        std::string text_start;
        bool connects;
    };
    // 1ull << 30 is 1073741824 bytes, the size at which the start is expected to fail with
    // kTooLarge before connecting.
    const std::string big = make_file("big.3mf", 1ull << 30);
    // Every upload failure reports stage 6 then stage 1 with the same code; the size check reports
    // only stage 1; a lost LAN link fails later at stage 3, after the upload connected.
    const std::vector<Case> cases = {
        {"wrong password", [](PrintParams& p) { p.ftp_password = "wrong"; }, -4020, {{6, -4020}, {1, -4020}},
         "[ftp code]: 67\n[reason]: ", true},
        {"refused port",
         [](PrintParams& p) { p.dev_ip = "127.0.0.1:" + std::to_string(zvf_test::free_tcp_port()); }, -4020,
         {{6, -4020}, {1, -4020}}, "[ftp code]: 7\n[reason]: ", false},
        {"missing file", [&](PrintParams& p) { p.gcode_3mf_path = (files.path() / "gone.3mf").string(); }, -4020,
         {{6, -4020}, {1, -4020}}, "[ftp code]: 26\n[reason]: ", false},
        {"certificate not from printer.cer",
         [&](PrintParams&) {
             // Overwrites the CA the agent checks the printer against, so the server's certificate
             // no longer verifies.
             std::filesystem::copy_file(stranger.ca_cert, printer_ca, std::filesystem::copy_options::overwrite_existing);
         },
         -4020, {{6, -4020}, {1, -4020}}, "[ftp code]: 60\n[reason]: ", true},
        {"file of 1 GiB", [&](PrintParams& p) { p.gcode_3mf_path = big; }, -4010, {{1, -4010}}, kTooLarge, false},
        {"no LAN connection", [&](PrintParams&) { zelvo_network_disconnect_printer(agent); }, -4030, {{3, -4030}},
         "send msg failed", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restores the printer's CA first, since the certificate case replaced it.
        std::filesystem::copy_file(printer_certs.ca_cert, printer_ca, std::filesystem::copy_options::overwrite_existing);
        PrintParams params = lan_params();
        c.arrange(params);
        // Cleared so the front is this case's first report.
        updates.clear();
        const size_t connections = ftp->connections();
        ASSERT_EQ(zelvo_network_start_local_print(agent, params, recorder(), nullptr), c.result);
        EXPECT_EQ(updates.front(), (Report{1, 0, ""}));
        std::vector<std::pair<int, int>> failures;
        for (const Update& u : updates) {
            if (u.code < 0) {
                failures.emplace_back(u.stage, u.code);
                // rfind with position 0 tests that the text starts with the expected prefix.
                EXPECT_EQ(u.text.rfind(c.text_start, 0), 0u) << u;
            }
        }
        EXPECT_EQ(failures, c.failures);
        if (c.connects)
            EXPECT_TRUE(zvf_test::eventually([&] { return ftp->connections() > connections; }));
        else
            EXPECT_EQ(ftp->connections(), connections);
        // No case may publish a print command.
        EXPECT_FALSE(next_command(std::chrono::milliseconds(300)));
    }
}

TEST_F(LanPrint, ACancelDuringTheUploadIsRememberedAndNoCommandGoesOut)
{
    // 512 KiB/s: the 3 MiB upload would last six seconds.
    start_ftp(/*plain=*/false, 512 << 10);
    connect_printer();
    std::atomic<bool> asked_once{false};
    // The host's query says "cancel" once, at the first progress with bytes
    // sent, and "go on" ever after.
    auto cancel = [&] {
        // Cancel only once the last report is stage-1 progress with bytes already sent.
        const bool sending = !updates.empty() && updates.back().stage == 1 && updates.back().code > 0;
        // exchange returns the old value, so only the first matching query answers true.
        return sending && !asked_once.exchange(true);
    };
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(zelvo_network_start_local_print(agent, lan_params(), recorder(), cancel), -18);
    // Well under the six seconds the full upload needs, so the transfer stopped at the cancel.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(asked_once);
    EXPECT_FALSE(next_command(std::chrono::milliseconds(500)));
    for (const Update& u : updates)
        EXPECT_NE(u.stage, 2) << "no command is built";
}

TEST_F(LanPrint, HostCallbacksThatThrowEndTheJobWithoutCrossingTheExport)
{
    start_ftp(/*plain=*/true);
    connect_printer();
    // Throwing from the first progress report stops the upload as a cancel.
    auto throw_in_upload = [](int stage, int code, std::string) {
        if (stage == 1 && code > 0)
            throw std::runtime_error("host update failed");
    };
    // An exception from the update callback stops the upload with the same -18 as a cancel.
    EXPECT_EQ(zelvo_network_start_local_print(agent, lan_params(), throw_in_upload, nullptr), -18);
    EXPECT_FALSE(next_command(std::chrono::milliseconds(300)));

    auto throw_at_stage_two = [](int stage, int, std::string) {
        if (stage == 2)
            throw std::runtime_error("host update failed");
    };
    // A throw at stage 2 ends with -4030, the code the lost LAN link case reports.
    EXPECT_EQ(zelvo_network_start_local_print(agent, lan_params(), throw_at_stage_two, nullptr), -4030);
    auto throwing_cancel = [] () -> bool { throw std::runtime_error("host cancel failed"); };
    // A cancel query that throws ends the job as a cancel; no exception reaches the test.
    EXPECT_EQ(zelvo_network_start_local_print(agent, lan_params(), nullptr, throwing_cancel), -18);
    EXPECT_FALSE(next_command(std::chrono::milliseconds(300)));
}

} // namespace
