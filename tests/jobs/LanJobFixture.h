#pragma once

// The LAN roads' world: the agent of JobFixture (signed in, pointed at the
// local print cloud) and a printer on loopback: its FTP server (vsftpd,
// implicit TLS or plain, started on demand) and its MQTT broker (mosquitto,
// plain listener), which the agent connects to as a host would.

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Eventually.h"
#include "FtpServer.h"
#include "JobFixture.h"
#include "Mosquitto.h"
#include "MqttPeer.h"
#include "TestCerts.h"

namespace zvf_test {

using Report = std::tuple<int, int, std::string>;

class LanJobFixture : public JobFixture {
protected:
    static constexpr const char* kDevice = "LANDEV-7";

    TempDir printer_dir;
    TempDir cert_dir;
    TestCerts printer_certs = TestCerts::make(printer_dir.path());
    std::unique_ptr<FtpServer> ftp;
    std::unique_ptr<Mosquitto> broker;
    std::unique_ptr<MqttPeer> printer;

    std::mutex lan_mutex;
    std::vector<int> lan_states;

    void SetUp() override
    {
        JobFixture::SetUp();
        ASSERT_EQ(zelvo_network_set_cert_file(agent, cert_dir.str(), "cloud.cer"), 0);
        // The printer's CA, where the host puts it for LAN printers.
        std::filesystem::copy_file(printer_certs.ca_cert, cert_dir.path() / "printer.cer");
    }

    void TearDown() override
    {
        JobFixture::TearDown();
        printer.reset();
        broker.reset();
        ftp.reset();
    }

    // The printer's FTP server, over implicit TLS unless `plain`.
    FtpServer& start_ftp(bool plain = false, long max_rate = 0, bool drops_off_after_upload = false)
    {
        const std::filesystem::path dir = printer_dir.path() / (plain ? "ftp-plain" : "ftp-tls");
        std::filesystem::create_directories(dir);
        FtpServer::Options options;
        options.certs = plain ? nullptr : &printer_certs;
        options.max_rate = max_rate;
        options.drops_off_after_upload = drops_off_after_upload;
        ftp = std::make_unique<FtpServer>(dir, options);
        return *ftp;
    }

    // The printer's broker, the agent connected to it, and a peer that
    // listens on the printer's request topic.
    void connect_printer()
    {
        const std::filesystem::path dir = printer_dir.path() / "broker";
        std::filesystem::create_directories(dir);
        Mosquitto::Options options;
        options.plain_listener = true;
        options.quiet = true;
        broker = std::make_unique<Mosquitto>(dir, options);
        const std::string address = "127.0.0.1:" + std::to_string(broker->plain_port());
        printer = std::make_unique<MqttPeer>("tcp://" + address, "", "");
        printer->subscribe(std::string("device/") + kDevice + "/request");
        zelvo_network_set_on_local_connect_fn(agent, [this](int state, std::string, std::string) {
            std::lock_guard<std::mutex> lock(lan_mutex);
            lan_states.push_back(state);
        });
        ASSERT_EQ(zelvo_network_connect_printer(agent, kDevice, address, "", "", false), 0);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lock(lan_mutex);
            return std::count(lan_states.begin(), lan_states.end(), 0) > 0;
        }));
    }

    // A job for the printer: its address, login and a job file.
    ZVF::PrintParams lan_params(uint64_t gcode_size = 3 << 20)
    {
        ZVF::PrintParams p = print_params(gcode_size);
        p.dev_id = kDevice;
        p.file_origin = "from_normal";
        p.ftp_use_tls = ftp ? ftp->options().certs != nullptr : true;
        p.dev_ip = ftp ? ftp->address() : "127.0.0.1:1";
        p.ftp_user = ftp ? ftp->options().user : "zvfprinter";
        p.ftp_password = ftp ? ftp->options().password : "x";
        return p;
    }

    // The next message on the printer's request topic, if one comes.
    std::optional<ReceivedMessage> next_command(std::chrono::milliseconds wait = std::chrono::milliseconds(2000))
    {
        return printer ? printer->next(wait) : std::nullopt;
    }

    std::vector<Report> reports() const
    {
        std::vector<Report> out;
        for (const Update& u : updates)
            out.emplace_back(u.stage, u.code, u.text);
        return out;
    }

    // The reports without the upload's progress (stage 1, a percentage and
    // a size text, or the (1, 0, "") of a transfer that has not counted yet
    // once the job's own start report has passed).
    std::vector<Report> reports_without_progress(bool has_start_report) const
    {
        std::vector<Report> out;
        bool start_seen = !has_start_report;
        for (const Update& u : updates) {
            const bool zero_start = u.stage == 1 && u.code == 0 && u.text.empty();
            if (zero_start && !start_seen) {
                start_seen = true;
                out.emplace_back(u.stage, u.code, u.text);
                continue;
            }
            if (u.stage == 1 && u.code >= 0)
                continue;
            out.emplace_back(u.stage, u.code, u.text);
        }
        return out;
    }

    // The upload's progress reports.
    std::vector<Update> progress_reports(bool has_start_report) const
    {
        std::vector<Update> out;
        bool start_seen = !has_start_report;
        for (const Update& u : updates) {
            if (u.stage != 1 || u.code < 0)
                continue;
            if (!start_seen && u.code == 0 && u.text.empty()) {
                start_seen = true;
                continue;
            }
            out.push_back(u);
        }
        return out;
    }

    // The tracking events of that name.
    std::vector<nlohmann::json> events_named(const std::string& name)
    {
        std::vector<nlohmann::json> out;
        for (const auto& [key, content] : events()) {
            if (key == name)
                out.push_back(content);
        }
        return out;
    }
};

inline std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

} // namespace zvf_test
