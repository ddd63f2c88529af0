#pragma once

// Makes this process (alone) trust one more certificate authority: the
// plug-in verifies TLS peers against the system's CA bundle and offers no
// switch to trust another, so programs that talk to a local HTTPS peer with
// a throwaway certificate enter a private mount namespace and see there a
// bundle that holds the system's authorities plus theirs. Nothing outside
// the process sees the change, and it ends with the process.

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
// file to write (it must stay while the process runs). Returns an empty
// text on success, else the reason.
inline std::string trust_ca_in_private_mount_ns(const std::string& ca_file, const std::string& bundle_path)
{
    std::ifstream system_bundle(kSystemCaBundle, std::ios::binary);
    std::ifstream extra(ca_file, std::ios::binary);
    if (!system_bundle || !extra)
        return "cannot read " + std::string(system_bundle ? ca_file : kSystemCaBundle);
    {
        std::ofstream out(bundle_path, std::ios::binary | std::ios::trunc);
        out << system_bundle.rdbuf() << "\n" << extra.rdbuf();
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
