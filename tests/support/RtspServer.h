#pragma once

// GStreamer's RTSP server as a camera on 127.0.0.1 (tests/support/rtsp_server.py
// run by /usr/bin/python3), on a free port, with a live test picture on the
// mounts "h264" (parameter sets in-band), "h264-sprop" (parameter sets only
// in the session description) and "mjpeg". With tls, it speaks RTSP over TLS
// with a self-signed certificate made at start.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zvf_test {

class RtspServer {
public:
    struct Options {
        int width = 320;
        int height = 240;
        int fps = 25;
        int key_interval = 25; // frames between H.264 key frames
        int bitrate_kbit = 2000; // the H.264 encoder's target
        // The test picture (videotestsrc's pattern): a ball on black
        // compresses to far less than the bitrate; "snow" comes to it.
        std::string pattern = "ball";
        bool tls = false;
        // Reports when each H.264 key frame of "h264" leaves the encoder.
        bool report_keyframes = false;
        // Camera users let in by a Basic login (user, password); with any,
        // no other client is.
        std::vector<std::pair<std::string, std::string>> logins;
    };

    // Starts the server; throws when it does not come up. dir holds its log
    // and certificate.
    RtspServer(const std::filesystem::path& dir, const Options& options);
    ~RtspServer();
    RtspServer(const RtspServer&) = delete;
    RtspServer& operator=(const RtspServer&) = delete;

    int port() const { return m_port; }
    pid_t pid() const { return m_pid; }
    // "rtsp://127.0.0.1:<port>/<mount>", or rtsps.
    std::string url(const std::string& mount) const;
    // The same as a stream URL of the RTSP source: "zelvo:///rtsp___...",
    // with a login ("user:password@", as the URL is to carry it) if given.
    std::string source_url(const std::string& mount, const std::string& login = "") const;

    // Freezes the server (SIGSTOP): connections stay open, nothing is sent.
    void pause();
    void resume();
    // Ends the server at once; its connections close.
    void kill();

    // CLOCK_MONOTONIC nanoseconds of the key frames reported since the last
    // call (report_keyframes), waiting up to timeout for at least one.
    std::vector<int64_t> key_frame_times(std::chrono::milliseconds timeout);
    // What the server wrote to standard error.
    std::string log() const;

private:
    Options m_options;
    std::filesystem::path m_log;
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    int m_port = 0;
    std::string m_pending; // standard output not yet split into lines
    bool m_paused = false;

    bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);
};

} // namespace zvf_test
