#include "core/CurlSockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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

int CurlSockets::close_socket(void* self, curl_socket_t fd)
{
    auto* sockets = static_cast<CurlSockets*>(self);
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
