#pragma once

// A listening TCP socket of the tools and test peers, on an IPv4 address of
// this machine (loopback, or an address inside a test's own namespace).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zvf_tools {

// Listens on address:port (port 0: a free one), with SO_REUSEADDR so that a
// test may take a fixed port again at once. The socket, and in `bound_port`
// its port; -1 with `error` set when it cannot listen.
inline int listen_tcp(const std::string& address, int port, int backlog, int& bound_port, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    const int on = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(addr);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
        error = errno != 0 ? std::strerror(errno) : "not an IPv4 address: " + address;
        ::close(fd);
        return -1;
    }
    bound_port = ntohs(addr.sin_port);
    return fd;
}

} // namespace zvf_tools
