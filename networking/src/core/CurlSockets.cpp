#include "core/CurlSockets.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ZVF {

namespace {

// The descriptor still names the socket that the duplicate keeps alive. A
// socket's inode is unique while it exists, and the duplicate keeps it in
// existence, so no other socket can have taken the number in between.
bool names_same_socket(int fd, int duplicate)
{
    struct stat held {};
    struct stat kept {};
    return ::fstat(fd, &held) == 0 && ::fstat(duplicate, &kept) == 0 && held.st_dev == kept.st_dev &&
           held.st_ino == kept.st_ino;
}

} // namespace

CurlSockets::~CurlSockets()
{
    for (const Kept& kept : m_kept)
        ::close(kept.duplicate);
}

void CurlSockets::attach(CURL* curl)
{
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
}

void CurlSockets::cancel()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cancelled = true;
    for (const Kept& kept : m_kept)
        ::shutdown(kept.duplicate, SHUT_RDWR);
}

void CurlSockets::sweep()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    sweep_locked();
}

void CurlSockets::sweep_locked()
{
    const auto gone = std::remove_if(m_kept.begin(), m_kept.end(), [](const Kept& kept) {
        if (names_same_socket(kept.fd, kept.duplicate))
            return false;
        ::close(kept.duplicate);
        return true;
    });
    m_kept.erase(gone, m_kept.end());
}

curl_socket_t CurlSockets::open_socket(void* self, curlsocktype, curl_sockaddr* address)
{
    auto* sockets = static_cast<CurlSockets*>(self);
    std::lock_guard<std::mutex> lock(sockets->m_mutex);
    if (sockets->m_cancelled)
        return CURL_SOCKET_BAD;
    // An attempt given up since the last call may have left its number free.
    sockets->sweep_locked();
    const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd == CURL_SOCKET_BAD)
        return fd;
    // A socket that a cancel could not reach is not opened.
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) {
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    try {
        sockets->m_kept.push_back({fd, duplicate});
    } catch (...) {
        ::close(duplicate);
        ::close(fd);
        return CURL_SOCKET_BAD;
    }
    return fd;
}

void CurlSockets::close_gracefully(std::chrono::milliseconds wait, std::function<bool()> stop)
{
    m_drain_wait = wait;
    m_drain_stop = std::move(stop);
}

void CurlSockets::drain(curl_socket_t fd) const
{
    if (m_drain_wait.count() <= 0)
        return;
    // An attempt that never connected has no peer to wait for.
    sockaddr_storage peer{};
    socklen_t size = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0 || ::shutdown(fd, SHUT_WR) != 0)
        return;
    constexpr auto kSlice = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + m_drain_wait;
    char dropped[4096];
    for (;;) {
        if (m_drain_stop && m_drain_stop())
            return;
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return;
        pollfd readable{fd, POLLIN, 0};
        const auto slice = std::min<std::chrono::steady_clock::duration>(left, kSlice);
        const int ready = ::poll(&readable, 1,
                                 static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
        if (ready < 0 && errno != EINTR)
            return;
        if (ready <= 0)
            continue;
        // The peer's end (0), or a reset or a cancel's shutdown (< 0).
        const ssize_t n = ::recv(fd, dropped, sizeof(dropped), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

int CurlSockets::close_socket(void* self, curl_socket_t fd)
{
    auto* sockets = static_cast<CurlSockets*>(self);
    // Kept meanwhile, so that a cancel still reaches the socket.
    sockets->drain(fd);
    std::lock_guard<std::mutex> lock(sockets->m_mutex);
    auto& kept = sockets->m_kept;
    const auto mine = std::find_if(kept.begin(), kept.end(), [fd](const Kept& k) {
        return k.fd == fd && names_same_socket(k.fd, k.duplicate);
    });
    if (mine != kept.end()) {
        ::close(mine->duplicate);
        kept.erase(mine);
    }
    return ::close(fd);
}

} // namespace ZVF
