/*
 * Builds the example's local world: certificates, a private hosts file and trust store, an HTTPS
 * cloud with token-renewal and profile routes plus the print, sharing and tracking fixtures, the
 * P2P printer, two Mosquitto brokers and the printer's two MQTT clients. enter_namespaces must run
 * first: the bind mounts in route_cloud_names_here replace /etc/hosts and /etc/ssl/certs, and only
 * the private mount namespace keeps them from reaching the rest of the system. The constructor
 * starts the peers in dependency order and the destructor stops them in roughly reverse order. A
 * separate thread announces the printer by SSDP between start_announcing and stop_announcing.
 */
#include "LocalWorld.h"

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Example.h"
#include "SsdpPeers.h"
#include "netns.h"

namespace fs = std::filesystem;

namespace zvf_example {

namespace {

// The token in the sign-in result; the profile route rejects it, so the plug-in must first renew
// it with kFirstRefreshToken.
constexpr const char* kFirstToken = "example-access-token-1";
constexpr const char* kFirstRefreshToken = "example-refresh-token-1";
constexpr const char* kPrinterCloudUser = "printer";
constexpr const char* kPrinterCloudPassword = "printer-pass";
constexpr int kApiPort = 443;
constexpr int kBrokerPort = 8883;

// One server certificate covers the API, the broker and the rating bucket's name, all signed by
// the example's CA.
zvf_test::TestCerts make_certs(const fs::path& dir)
{
    fs::create_directories(dir);
    // libcurl takes every "*.localhost" name to loopback: the rating
    // pictures' bucket needs no hosts entry, only a name in the certificate.
    return zvf_test::TestCerts::make(dir, {LocalWorld::kApiHost, LocalWorld::kBrokerHost,
                                           std::string(zvf_test::SharingCloud::kBucket) + ".localhost"});
}

void bind_mount(const fs::path& source, const char* target)
{
    // Fails with the errno text; the target must already exist, and the mount is only private once
    // enter_namespaces has run.
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(std::string("cannot mount over ") + target + ": " + std::strerror(errno));
}

std::string request_topic_of(const std::string& dev)
{
    return "device/" + dev + "/request";
}

} // namespace

std::string LocalWorld::enter_namespaces()
{
    // The switchable camera keeps its URL in a shared memory segment: the
    // example's own IPC namespace takes it away with the process.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0)
        return std::string("unshare(CLONE_NEWNS | CLONE_NEWIPC) failed (root needed): ") + std::strerror(errno);
    // What the example mounts must never show outside its process.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    // Empty on success, like the other results of this function.
    return zvf_tools::enter_private_netns();
}

// m_dir is declared before the paths and certificates, so m_dir.path() is ready when these
// initializers run.
LocalWorld::LocalWorld()
    : m_config_dir(m_dir.path() / "config"), m_cert_dir(m_dir.path() / "cert"), m_certs(make_certs(m_dir.path() / "ca"))
{
    // Our P2P layer reads the device map at each connect; set before any
    // thread of the example starts.
    const fs::path device_map = m_dir.path() / "p2p-devices";
    setenv("ZELVO_P2P_DEVICE_MAP", device_map.c_str(), 1);
    fs::create_directories(m_config_dir);
    fs::create_directories(m_cert_dir);
    // The host's certificate folder trusts the example's CA both for the cloud and for the
    // printer.
    fs::copy_file(m_certs.ca_cert, m_cert_dir / kCloudCertFile);
    fs::copy_file(m_certs.ca_cert, m_cert_dir / "printer.cer");
    // The names must be routed to loopback before any server starts and any client resolves them.
    route_cloud_names_here();

    m_cloud = std::make_unique<zvf_test::CloudServer>(m_certs, kApiPort);
    m_cloud->on("POST", "/v1/user-service/user/refreshtoken", [](const zvf_test::RecordedRequest& request) {
        // Parsing without exceptions turns a malformed body into a non-object, which gets the same
        // 401 as a wrong token.
        const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
        if (!body.is_object() || body.value("refreshToken", "") != kFirstRefreshToken)
            return zvf_test::Reply::json(R"({"message":"invalid refresh token"})", 401);
        const nlohmann::json renewed = {{"accessToken", kRenewedToken},
                                        {"expiresIn", 7200},
                                        {"refreshToken", "example-refresh-token-2"},
                                        {"refreshExpiresIn", 2592000}};
        return zvf_test::Reply::json(renewed.dump());
    });
    m_cloud->on("GET", "/v1/user-service/my/profile", [](const zvf_test::RecordedRequest& request) {
        // Only the renewed token is accepted, so a profile request made with the sign-in token
        // fails with 401.
        if (request.header("Authorization") != std::string("Bearer ") + kRenewedToken)
            return zvf_test::Reply::json(R"({"message":"unauthorized"})", 401);
        const nlohmann::json profile = {
            {"identifier", kIdentifier}, {"uid", kUserId}, {"account", kAccount}, {"name", "Ann"}};
        return zvf_test::Reply::json(profile.dump());
    });

    m_print_cloud = std::make_unique<zvf_test::PrintCloud>(*m_cloud, std::string("https://") + kApiHost);
    m_sharing_cloud = std::make_unique<zvf_test::SharingCloud>(*m_cloud, "localhost:" + std::to_string(kApiPort));
    // After the print cloud: the two share the upload-URL route.
    m_tracking_cloud = std::make_unique<zvf_test::TrackingCloud>(*m_cloud, std::string("https://") + kApiHost);

    zvf_tools::DeviceEmulator::Options p2p_options;
    p2p_options.device_id = kPrinterId;
    p2p_options.authkey = kP2pKey;
    p2p_options.password = kP2pPassword;
    const std::string picture = built_in_picture("camera_h264.h264");
    // The same H.264 picture is used for all three entries.
    p2p_options.video = {{picture, true, 0}, {picture, true, 40}, {picture, true, 80}};
    m_p2p_printer = std::make_unique<zvf_test::TunnelPrinter>(*m_cloud, device_map, p2p_options, "/v1");

    zvf_test::Mosquitto::Options cloud_options;
    cloud_options.certs = &m_certs;
    cloud_options.quiet = true;
    cloud_options.tls_port = kBrokerPort;
    // The plug-in signs in to the broker as "u_<user id>" with the access token.
    cloud_options.users = {{std::string("u_") + kUserId, kRenewedToken}, {kPrinterCloudUser, kPrinterCloudPassword}};
    fs::create_directories(m_dir.path() / "cloud-broker");
    m_cloud_broker = std::make_unique<zvf_test::Mosquitto>(m_dir.path() / "cloud-broker", cloud_options);

    zvf_test::Mosquitto::Options printer_options;
    printer_options.certs = &m_certs;
    printer_options.quiet = true;
    printer_options.users = {{kLanUser, kAccessCode}};
    fs::create_directories(m_dir.path() / "printer-broker");
    m_printer_broker = std::make_unique<zvf_test::Mosquitto>(m_dir.path() / "printer-broker", printer_options);

    const std::string ca = m_certs.ca_cert.string();
    m_printer_cloud = std::make_unique<zvf_test::MqttPeer>("ssl://127.0.0.1:" + std::to_string(kBrokerPort),
                                                           kPrinterCloudUser, kPrinterCloudPassword, ca);
    m_printer_cloud->subscribe(request_topic_of(kPrinterId));
    // The LAN client connects to the printer broker's own port, read back from the running broker.
    m_printer_lan = std::make_unique<zvf_test::MqttPeer>("ssl://" + printer_lan_address(), kLanUser, kAccessCode, ca);
    m_printer_lan->subscribe(request_topic_of(kPrinterId));
}

LocalWorld::~LocalWorld()
{
    // Joins the announcer thread first, since it reads m_announcing.
    stop_announcing();
    // The clients are closed before the brokers they are connected to.
    m_printer_lan.reset();
    m_printer_cloud.reset();
    m_printer_broker.reset();
    m_cloud_broker.reset();
    m_p2p_printer.reset();
    // The print, sharing and tracking routes call into their fixtures until
    // the server has stopped.
    m_cloud.reset();
    m_tracking_cloud.reset();
    m_sharing_cloud.reset();
    m_print_cloud.reset();
}

std::string LocalWorld::built_in_picture(const std::string& name)
{
    const fs::path path = fs::path(ZVF_SOURCE_DIR) / "player" / "resources" / name;
    std::string picture = zvf_test::read_file(path);
    // An empty file is treated the same as one that cannot be read.
    if (picture.empty())
        throw std::runtime_error("cannot read " + path.string());
    return picture;
}

void LocalWorld::route_cloud_names_here()
{
    const fs::path etc = m_dir.path() / "etc";
    fs::create_directories(etc / "certs");
    // Routes both cloud names, together with localhost, to 127.0.0.1.
    std::ofstream(etc / "hosts") << "127.0.0.1 localhost " << kApiHost << " " << kBrokerHost << "\n";
    // libcurl reads this bundle (and directory) for every HTTPS connection.
    fs::copy_file(m_certs.ca_cert, etc / "certs" / "ca-certificates.crt");
    bind_mount(etc / "hosts", "/etc/hosts");
    // Replaces the whole system certificate directory, so only the example's CA is trusted inside
    // this namespace.
    bind_mount(etc / "certs", "/etc/ssl/certs");
}

std::string LocalWorld::sign_in_result() const
{
    // expires_in is "60" seconds, short enough that the plug-in renews the token before using it.
    const nlohmann::json result = {
        {"code", 200},
        {"data",
         {{"token", kFirstToken},
          {"expires_in", "60"},
          {"refresh_token", kFirstRefreshToken},
          {"refresh_expires_in", "2592000"},
          {"user", {{"uid", kUserId}, {"account", kAccount}, {"avatar", ""}, {"name", "Ann"}}}}}};
    return result.dump();
}

std::string LocalWorld::printer_lan_address() const
{
    return "127.0.0.1:" + std::to_string(m_printer_broker->tls_port());
}

void LocalWorld::start_announcing()
{
    // Only the first call starts a thread; later calls return until stop_announcing clears the
    // flag.
    if (m_announcing.exchange(true))
        return;
    using zvf_test::vendor_header;
    const std::string datagram = zvf_test::notify_datagram({{"NT", zvf_test::kTarget},
                                                            {"USN", kPrinterId},
                                                            {"Location", printer_lan_address()},
                                                            {vendor_header("DevName"), kPrinterName},
                                                            {vendor_header("DevModel"), "EX-1"},
                                                            {vendor_header("DevSignal"), "-45"},
                                                            {vendor_header("DevConnect"), "lan"},
                                                            {vendor_header("DevBind"), "free"},
                                                            {vendor_header("Devseclink"), "secure"}});
    m_announcer = std::thread([this, datagram] {
        try {
            zvf_test::FakePrinter printer;
            while (m_announcing) {
                printer.send_to(zvf_test::FakePrinter::kGroup, datagram);
                // Sends every 200 ms (20 × 10 ms) but checks the flag every 10 ms, so stopping
                // waits at most about one tick plus a send.
                for (int i = 0; i < 20 && m_announcing; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        } catch (const std::exception& e) {
            // When the fake printer cannot be created or a send throws, the failure is printed and
            // the thread ends; m_announcing stays set.
            say(std::string("  printer: cannot announce itself: ") + e.what());
        }
    });
}

void LocalWorld::stop_announcing()
{
    m_announcing = false;
    // Harmless when no thread was started or it was already joined; clearing the flag first ends
    // the thread's loop.
    if (m_announcer.joinable())
        m_announcer.join();
}

} // namespace zvf_example
