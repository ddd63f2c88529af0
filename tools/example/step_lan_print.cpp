/*
 * Checks a LAN print from start to finish: the step writes a 4 MiB plate file, serves an FTP root
 * over TLS, and calls the plug-in's local-print and SD-card export entry points. It then checks
 * what the printer's LAN peer and the FTP root received. next_print_command reads the printer's
 * incoming messages and picks out the print command. lan_print relies on the LAN connection that
 * the step before left open, and it disconnects that connection before it runs any check, so the
 * connection is closed whatever the outcome.
 */
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "FtpServer.h"
#include "LocalWorld.h"
#include "Steps.h"

namespace zvf_example {

namespace lan_print_detail {

// Takes the string by value and returns it upper-cased. The lambda takes unsigned char so that
// toupper never gets a negative char. The MD5 check below therefore needs the command's digest in
// upper-case hex.
std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The print command among what the printer's LAN client receives next.
nlohmann::json next_print_command(zvf_test::MqttPeer& printer)
{
    // Looks at no more than five messages, so other traffic before the request cannot stall the
    // search for long. If no message arrives within five seconds, the loop stops early.
    for (int i = 0; i < 5; ++i) {
        const auto got = printer.next(5s);
        if (!got)
            break;
        say("  printer received on " + got->topic + ": " + printable(got->payload));
        // Parsing with exceptions turned off gives a discarded value on bad JSON. is_object()
        // rejects that value, so a payload that is not JSON is skipped and nothing is thrown.
        const nlohmann::json message = nlohmann::json::parse(got->payload, nullptr, false);
        if (got->topic == std::string("device/") + LocalWorld::kPrinterId + "/request" && message.is_object() &&
            message.contains("print") && message["print"].is_object())
            return message["print"];
    }
    // A null JSON value is not an object, so the caller reports "the printer received no print
    // command".
    return nullptr;
}

} // namespace lan_print_detail

bool lan_print(Example& ex)
{
    using namespace lan_print_detail;
    const std::filesystem::path files = ex.world.dir() / "lan-print";
    std::filesystem::create_directories(files / "ftp");
    // The printer's FTP server speaks implicit TLS with a certificate that
    // chains to the host's "printer.cer".
    zvf_test::FtpServer::Options options;
    options.certs = &ex.world.certs();
    zvf_test::FtpServer ftp(files / "ftp", options);
    // 4 << 20 is 4,194,304 bytes, the 4 MiB that the message below gives.
    const std::filesystem::path gcode_path = write_project_file(files / "plate_1.gcode.3mf", 4 << 20);

    ZVF::PrintParams params;
    params.dev_id = LocalWorld::kPrinterId;
    params.project_name = "Desk hook";
    params.plate_index = 1;
    params.gcode_3mf_path = gcode_path.string();
    params.file_origin = "from_normal";
    // The device address is the FTP server's address, so the upload lands under files/ftp, where
    // the checks below look for it.
    params.dev_ip = ftp.address();
    params.ftp_use_tls = true;
    params.ftp_user = ftp.options().user;
    params.ftp_password = ftp.options().password;
    say("  The sliced plate (4 MiB) goes to the printer's FTP server over TLS at " + ftp.address() + ", with its");
    say("  login; then the print command goes out on the printer's LAN connection, still open from the step before.");

    const ZVF::OnUpdateStatusFn update = shown_updates();
    const int rc = ex.shown("zelvo_network_start_local_print({\"" + params.project_name + "\", plate 1, " +
                                params.dev_id + ", " + params.dev_ip + ", TLS, \"" + params.ftp_user +
                                "\", <password>}, update, cancel)",
                            EXPORT(zelvo_network_start_local_print)(ex.agent, params, update, [] { return false; }));
    // The printer's messages are read only after the print call returned 0. Otherwise command
    // stays null, and the rc check below fails first.
    const nlohmann::json command = rc == 0 ? next_print_command(ex.world.printer_on_lan()) : nlohmann::json();

    say("  A host checks the printer's login by storing a small file \"verify_job\" (no print):");
    // A copy of the print parameters with only the project name changed. The address, the TLS flag
    // and the login stay the same, so the file must arrive in the same FTP root.
    ZVF::PrintParams check = params;
    check.project_name = "verify_job";
    const int checked = ex.shown(
        "zelvo_network_start_send_gcode_to_sdcard({\"verify_job\", " + params.dev_ip + ", TLS}, update, cancel)",
        EXPORT(zelvo_network_start_send_gcode_to_sdcard)(ex.agent, check, update, [] { return false; }));
    // The step before left the connection open for the print command.
    ex.shown("zelvo_network_disconnect_printer()", EXPORT(zelvo_network_disconnect_printer)(ex.agent));

    if (rc != 0)
        return ex.fail("the LAN print failed");
    if (!command.is_object())
        return ex.fail("the printer received no print command");
    // value() falls back to "" when the field is missing. The empty-name check below catches that,
    // so the test never compares the FTP root directory itself.
    const std::string file = command.value("file", "");
    const std::string md5 = upper(zvf_test::md5_hex(zvf_test::read_file(gcode_path)));
    say("  the printer stores \"" + file + "\"; the file's MD5 is " + md5 + ", the command names " +
        command.value("md5", ""));
    if (command.value("command", "") != "project_file" || command.value("md5", "") != md5)
        return ex.fail("the print command does not name the uploaded plate");
    if (file.empty() || !zvf_test::same_content(ftp.root() / file, gcode_path))
        return ex.fail("the printer does not hold the plate as sent");
    // The SD-card call must both return 0 and leave a file named verify_job at the top of the FTP
    // root.
    if (checked != 0 || !std::filesystem::exists(ftp.root() / "verify_job"))
        return ex.fail("the login check did not store its file");
    return true;
}

} // namespace zvf_example
