/*
 * Creates the test certificates once and makes their authority the process's trust anchor, keeping
 * the files alive in a function-local static until exit. trust_test_ca builds everything in a
 * fresh holder and stores it only after the trust step succeeded, so trusted_certs throws unless a
 * call succeeded.
 */
#include "TrustedCa.h"

#include <memory>
#include <stdexcept>

#include "TempDir.h"
#include "trusted_ca.h"

namespace zvf_test {

namespace {

// Lives until the process ends: the bundle inside stays mounted.
struct Trusted {
    TempDir dir;
    TestCerts certs;
};

std::unique_ptr<Trusted>& trusted()
{
    static std::unique_ptr<Trusted> instance;
    return instance;
}

} // namespace

std::string trust_test_ca(bool with_system_authorities)
{
    try {
        auto made = std::make_unique<Trusted>();
        // The server certificate also names the bucket hosts, so HTTPS to "zvf-ratings.localhost"
        // verifies.
        made->certs = TestCerts::make(made->dir.path(), kTrustedBucketHosts);
        const std::string error = zvf_tools::trust_ca_in_private_mount_ns(
            made->certs.ca_cert.string(), (made->dir.path() / "bundle.crt").string(), with_system_authorities);
        if (!error.empty())
            return error;
        // Reached only on success; on any failure made is destroyed, and with it its directory.
        trusted() = std::move(made);
        return {};
    } catch (const std::exception& e) {
        return e.what();
    }
}

const TestCerts& trusted_certs()
{
    if (!trusted())
        throw std::logic_error("trust_test_ca() has not run");
    return trusted()->certs;
}

} // namespace zvf_test
