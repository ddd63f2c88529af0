#pragma once

// Makes this process (alone) trust a certificate authority of its own: the
// plug-in verifies TLS peers against the system's CA bundle and offers no
// switch to trust another, so programs that talk to a local HTTPS peer with
// a throwaway certificate enter a private mount namespace and see there a
// bundle that holds their authority, alone or after the system's. Nothing
// outside the process sees the change, and it ends with the process.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace zvf_tools {

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// Call before any thread starts: a namespace change applies to the calling
// thread and the threads it starts later. Needs root. `bundle_path` is a
// file to write (it must stay while the process runs); it holds the
// system's authorities too when `with_system_authorities`. libcurl reads
// the whole bundle for every HTTPS connection: the system's hundred and
// more authorities cost each request as much as they cost it on a user's
// machine. Returns an empty text on success, else the reason.
inline std::string trust_ca_in_private_mount_ns(const std::string& ca_file, const std::string& bundle_path,
                                                bool with_system_authorities)
{
    std::ifstream system_bundle;
    if (with_system_authorities) {
        system_bundle.open(kSystemCaBundle, std::ios::binary);
        if (!system_bundle)
            return "cannot read " + std::string(kSystemCaBundle);
    }
    std::ifstream extra(ca_file, std::ios::binary);
    if (!extra)
        return "cannot read " + ca_file;
    {
        std::ofstream out(bundle_path, std::ios::binary | std::ios::trunc);
        if (with_system_authorities)
            out << system_bundle.rdbuf() << "\n";
        out << extra.rdbuf();
        if (!out)
            return "cannot write " + bundle_path;
    }
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS) failed (root needed): ") + std::strerror(errno);
    // Mounts made from here on must not propagate back to the machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private failed: ") + std::strerror(errno);
    if (mount(bundle_path.c_str(), kSystemCaBundle, nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind mount of the CA bundle failed: ") + std::strerror(errno);
    return {};
}

} // namespace zvf_tools
