#pragma once

// The sockets of one libcurl handle, which libcurl opens and closes through
// this object (its open- and close-socket functions) instead of on its own:
//
// - each is close-on-exec from its first instant. libcurl's own sockets are
//   not, and a child that the host starts meanwhile without closing
//   descriptors (system(), popen(), posix_spawn) would keep a copy: the
//   peer then never sees the close that ends a plain FTP upload, and the
//   upload waits for the child to exit.
// - a cancel shuts down only sockets of this handle. libcurl 7.88 closes a
//   connection attempt that it gives up (the slower of two address
//   families, an address past its share of the connect time) with a plain
//   close(), without the close-socket function; the number is then free
//   for anyone's next socket (the host's, the stream source's, an MQTT
//   link's). So each socket is kept as a close-on-exec duplicate too, and a
//   cancel shuts the duplicates down: a shutdown acts on the socket, which
//   the duplicate keeps alive, never on whatever a number has come to name.
//   A given-up attempt stays open through its duplicate until the next
//   socket opens or the transfer ends (sweep()).
// - if asked (close_gracefully()), a connection is closed only once the
//   peer has ended it too, or has had its time: see there.
//
// The handle must be cleaned up before this object goes: libcurl closes
// its last connections through it.

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <curl/curl.h>

namespace ZVF {

class CurlSockets {
public:
    CurlSockets() = default;
    ~CurlSockets();
    CurlSockets(const CurlSockets&) = delete;
    CurlSockets& operator=(const CurlSockets&) = delete;

    // Makes `curl` open and close its sockets here.
    void attach(CURL* curl);
    // Shuts down every socket of the handle, and opens none from now on:
    // a transfer waiting for its peer ends at once. Any thread.
    void cancel();
    // Closes the duplicates of the sockets that libcurl closed without
    // telling (call once a transfer has ended, on its thread).
    void sweep();
    // From now on a connection that libcurl closes is first ended for
    // writing, and what the peer still sends is read and dropped until it
    // ends the connection too, for at most `wait`, or until `stop` (asked
    // every tenth of a second, on the closing thread) says so. A socket
    // closed with unread bytes, or one that gets bytes once closed, is
    // reset, and the reset makes the peer's system drop what the peer has
    // not read yet: an FTPS server that sends its TLS 1.3 session tickets
    // at its first read of an upload's data connection (vsftpd), while the
    // upload's last bytes wait for it in its buffer, loses them and fails
    // the upload (426).
    void close_gracefully(std::chrono::milliseconds wait, std::function<bool()> stop);

private:
    struct Kept {
        curl_socket_t fd;
        int duplicate;
    };

    static curl_socket_t open_socket(void* self, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* self, curl_socket_t fd);
    // Under the lock: closes the duplicates whose socket libcurl no longer holds.
    void sweep_locked();

    // Without the lock, on the closing thread: see close_gracefully().
    void drain(curl_socket_t fd) const;

    std::mutex m_mutex;
    bool m_cancelled = false;
    std::vector<Kept> m_kept;
    // Set before the handle's first transfer, read on its thread only.
    std::chrono::milliseconds m_drain_wait{0};
    std::function<bool()> m_drain_stop;
};

} // namespace ZVF
