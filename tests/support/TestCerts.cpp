/*
 * Makes a throwaway certificate authority and a server certificate it signs, by running the
 * openssl command-line tool in the given directory. make fills in the file paths first, then
 * creates the authority, then a key and signing request for localhost, then an extension file with
 * the alternative names, and finally signs the request; each step needs the files of the one
 * before.
 */
#include "TestCerts.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace zvf_test {

namespace {

void run(const std::string& command)
{
    // Output is discarded; any nonzero exit status becomes an exception naming the command.
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

} // namespace

TestCerts TestCerts::make(const std::filesystem::path& dir, const std::vector<std::string>& more_names)
{
    TestCerts certs;
    certs.dir = dir;
    certs.ca_cert = dir / "ca.crt";
    certs.ca_key = dir / "ca.key";
    certs.server_cert = dir / "server.crt";
    certs.server_key = dir / "server.key";
    const std::string d = dir.string();
    // EC keys keep certificate generation fast.
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=ZvfTestCA"
        " -keyout " + d + "/ca.key -out " + d + "/ca.crt");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost"
        " -keyout " + d + "/server.key -out " + d + "/server.csr");
    std::string names = "DNS:localhost,IP:127.0.0.1";
    for (const std::string& name : more_names)
        names += ",DNS:" + name;
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement,
    // before the signing command reads server.ext.
    std::ofstream(dir / "server.ext") << "subjectAltName=" << names << "\n"
                                         "basicConstraints=CA:FALSE\n"
                                         "keyUsage=digitalSignature,keyEncipherment\n"
                                         "extendedKeyUsage=serverAuth\n";
    // -CAcreateserial writes a serial file beside the authority, so signing works without one made
    // beforehand.
    run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
        "/ca.key -CAcreateserial -days 30 -extfile " + d + "/server.ext -out " + d + "/server.crt");
    return certs;
}

} // namespace zvf_test
