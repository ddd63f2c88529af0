#pragma once

// Makes the system's trust store hold one test CA, for this process alone:
// the plug-in verifies HTTPS peers against the system store, and the
// shipped library has no switch to trust anything else. The process moves
// into a mount namespace of its own (root needed), whose mounts are private
// before the CA file is bind-mounted over the system bundle; nothing shows
// outside, and it ends with the process. Call it before any thread starts.

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zvf_test {

inline constexpr const char* kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";

// An empty text on success, else the reason.
inline std::string enter_private_trust_store(const std::string& ca_file)
{
    if (unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS) failed (root needed): ") + std::strerror(errno);
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making the mounts private failed: ") + std::strerror(errno);
    if (mount(ca_file.c_str(), kSystemCaBundle, nullptr, MS_BIND, nullptr) != 0)
        return std::string("bind-mounting the CA over ") + kSystemCaBundle + " failed: " + std::strerror(errno);
    return {};
}

} // namespace zvf_test
