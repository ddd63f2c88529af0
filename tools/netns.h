#pragma once

// A private network namespace for programs that send SSDP traffic: only
// loopback exists there, so nothing can reach the machine's real
// interfaces, and port 2021 is free in every namespace.

#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zvf_tools {

// Runs `ip` with the given arguments in the current namespace; true on
// exit status 0.
inline bool run_ip(const std::string& args)
{
    const std::string command = "ip " + args + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Moves the calling process into a fresh network namespace with lo up and
// multicast routed over lo (source 127.0.0.1). Call it before any thread
// starts: a namespace change applies to the calling thread only. Needs
// root. Returns an empty text on success, else the reason.
inline std::string enter_private_netns()
{
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET) failed (root needed): ") + std::strerror(errno);
    // A fresh namespace holds lo alone; anything else means the switch
    // did not happen and traffic could leave the machine.
    struct if_nameindex* interfaces = if_nameindex();
    if (interfaces == nullptr)
        return "if_nameindex failed";
    std::string foreign;
    for (struct if_nameindex* i = interfaces; i->if_index != 0; ++i) {
        if (std::strcmp(i->if_name, "lo") != 0)
            foreign = i->if_name;
    }
    if_freenameindex(interfaces);
    if (!foreign.empty())
        return "not a private namespace: interface " + foreign + " is present";
    if (!run_ip("link set lo up"))
        return "ip link set lo up failed";
    if (!run_ip("route add 224.0.0.0/4 dev lo src 127.0.0.1"))
        return "ip route add 224.0.0.0/4 dev lo failed";
    return {};
}

} // namespace zvf_tools
