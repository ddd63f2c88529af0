#pragma once

// The peers that the example host starts for itself. The process first moves
// into network, mount and IPC namespaces of its own, where only loopback exists:
// there the region's cloud names resolve to 127.0.0.1 and the system's trust
// store holds only the example's own certificate authority, so the plug-in
// reaches its usual endpoints unchanged and nothing leaves the machine.
//   - the cloud: an HTTPS API with a signed-in user on port 443 and a TLS
//     MQTT broker on port 8883, both under the names of the region "US";
//   - one printer: its MQTT clients on the cloud broker and on a TLS broker
//     of its own (the LAN side), and SSDP announcements on loopback;
//   - the cloud's print routes and object storage, its model-sharing and
//     usage-tracking services, and the printer's P2P side
//     (its camera and the message tunnel), which our P2P layer finds in the
//     world's device map and the cloud names in answer to the camera-URL
//     query.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "CloudServer.h"
#include "Mosquitto.h"
#include "MqttPeer.h"
#include "PrintCloud.h"
#include "SharingCloud.h"
#include "TempDir.h"
#include "TestCerts.h"
#include "TrackingCloud.h"
#include "TunnelPrinter.h"

namespace zvf_example {

class LocalWorld {
public:
    // Moves the process into its own network, mount and IPC namespaces.
    // Call it first, before any thread starts. Empty on success, else the
    // reason.
    static std::string enter_namespaces();

    // The region the host selects and the names its endpoints use.
    static constexpr const char* kCountry = "US";
    static constexpr const char* kApiHost = "api.zelvoforge.com";
    static constexpr const char* kBrokerHost = "mqtt.zelvoforge.com";

    // The signed-in user, as the host's sign-in page hands it over.
    static constexpr const char* kUserId = "42";
    static constexpr const char* kAccount = "ann@example.org";
    static constexpr int kIdentifier = 7;
    // The printer.
    static constexpr const char* kPrinterId = "EXAMPLE-PRINTER-1";
    static constexpr const char* kPrinterName = "Workshop printer";
    static constexpr const char* kLanUser = "lanuser";
    static constexpr const char* kAccessCode = "example-code-5813";
    // What the printer's P2P side expects (the cloud hands both out with
    // the camera URL).
    static constexpr const char* kP2pKey = "61827340";
    static constexpr const char* kP2pPassword = "902481";

    // Starts the peers; throws when one cannot start.
    LocalWorld();
    ~LocalWorld();
    LocalWorld(const LocalWorld&) = delete;
    LocalWorld& operator=(const LocalWorld&) = delete;

    // The world's own directory: every file of the example lies below it.
    const std::filesystem::path& dir() const { return m_dir.path(); }
    const std::filesystem::path& config_dir() const { return m_config_dir; }
    // The example's certificate authority and its server certificate (for
    // the API's and brokers' names, localhost and 127.0.0.1).
    const zvf_test::TestCerts& certs() const { return m_certs; }
    // The host's certificate folder: the cloud's trust file and "printer.cer".
    const std::filesystem::path& cert_dir() const { return m_cert_dir; }
    static constexpr const char* kCloudCertFile = "cloud.cer";

    // The result of a sign-in on the host's page; its access token runs out
    // within a minute, so the plug-in renews it before its first use.
    std::string sign_in_result() const;
    // The access token the cloud hands out on renewal (the broker's password).
    static constexpr const char* kRenewedToken = "example-access-token-2";

    zvf_test::CloudServer& cloud() { return *m_cloud; }
    // The cloud's print routes and the object storage behind them.
    zvf_test::PrintCloud& print_cloud() { return *m_print_cloud; }
    // The model-sharing platform, with the rating pictures' bucket at
    // "<bucket>.localhost:443", which the server's certificate names.
    zvf_test::SharingCloud& sharing_cloud() { return *m_sharing_cloud; }
    // The tracking key, upload-URL and storage services.
    zvf_test::TrackingCloud& tracking_cloud() { return *m_tracking_cloud; }
    // The printer's P2P side; its camera sends three pictures after each start.
    zvf_test::TunnelPrinter& p2p_printer() { return *m_p2p_printer; }

    // A built-in picture of the stream source as its source tree holds it
    // ("camera_h264.h264", "camera_jpg.jpg"): what the placeholder plays and
    // what the example's cameras send.
    static std::string built_in_picture(const std::string& name);

    // The cloud's broker and the printer's own (the LAN side).
    const zvf_test::Mosquitto& cloud_broker() const { return *m_cloud_broker; }
    const zvf_test::Mosquitto& printer_broker() const { return *m_printer_broker; }

    // The printer's MQTT clients, each subscribed to its request topic.
    zvf_test::MqttPeer& printer_on_cloud() { return *m_printer_cloud; }
    zvf_test::MqttPeer& printer_on_lan() { return *m_printer_lan; }
    // The address the printer announces: its LAN broker's.
    std::string printer_lan_address() const;

    // The printer announces itself by SSDP every 200 ms until stopped.
    void start_announcing();
    void stop_announcing();

private:
    void route_cloud_names_here();

    zvf_test::TempDir m_dir;
    std::filesystem::path m_config_dir;
    std::filesystem::path m_cert_dir;
    zvf_test::TestCerts m_certs;
    std::unique_ptr<zvf_test::CloudServer> m_cloud;
    std::unique_ptr<zvf_test::PrintCloud> m_print_cloud;
    std::unique_ptr<zvf_test::SharingCloud> m_sharing_cloud;
    std::unique_ptr<zvf_test::TrackingCloud> m_tracking_cloud;
    std::unique_ptr<zvf_test::TunnelPrinter> m_p2p_printer;
    std::unique_ptr<zvf_test::Mosquitto> m_cloud_broker;
    std::unique_ptr<zvf_test::Mosquitto> m_printer_broker;
    std::unique_ptr<zvf_test::MqttPeer> m_printer_cloud;
    std::unique_ptr<zvf_test::MqttPeer> m_printer_lan;
    std::atomic<bool> m_announcing{false};
    std::thread m_announcer;
};

} // namespace zvf_example
