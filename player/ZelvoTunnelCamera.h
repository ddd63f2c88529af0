#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "ZelvoTunnel.h"

// A source whose stream another process chooses. The URL names a file
// ("camera/" and its path); the source watches the file's directory, reads
// the file's first line after every change there, and plays the "zelvo:"
// URL it names through an inner source made with the exported functions.
// "<quit>" ends the stream; an empty line plays the placeholder.
//
// The current URL is published in a 1024-byte System V segment keyed by the
// file, which also admits one source per file.
class ZelvoTunnelCamera : public ZelvoTunnel {
public:
    static std::unique_ptr<ZelvoTunnel> make();
    ~ZelvoTunnelCamera() override;

    // 0, or 1 when the URL names no file, or the segment or the watch cannot
    // be had (another source has the file, say).
    int open() override;
    // The inner source's samples; 1 once the file says "<quit>"; 2 while a
    // switch is under way or the inner source is being made again.
    int read(__Zelvo_Sample* sample) override;
    // Messages are accepted and dropped.
    int write(const __Zelvo_Sample* sample) override;
    // Ends the watch, removes the segment, and closes the inner source.
    void close() override;

    // Something in the directory changed: the next read reads the file.
    // Runs on the watch thread.
    void on_file_change(const char* path);

private:
    enum class Switch { ready, pending, quit, failed };

    ZelvoTunnelCamera() = default;
    const std::string& watched_file();
    int attach_segment();
    void publish(const std::string& url);
    std::string read_line();
    Switch reopen();
    void failed(const char* step, int result);
    void drop_inner();
    void release();
    static void inner_log(void* context, int level, const char* text);

    std::string m_file;
    bool m_file_taken = false;
    int m_watch = 0;
    // Set by the watch thread, taken by the reader.
    std::atomic<bool> m_changed{false};
    std::string m_url;
    Zelvo_TunnelHandle m_inner = nullptr;
    bool m_restart = false;
    bool m_started = false;
    // A failed inner source is not made again before this.
    std::chrono::steady_clock::time_point m_next_attempt{};
    int m_segment = -1;
    char* m_segment_address = nullptr;
};
