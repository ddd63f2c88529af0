#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "ZelvoTunnel.h"

// Replays the pictures that the file "pic/list" (relative to the working
// directory) names, one name a line, from the folder "pic", for trying a
// viewer without a printer. Messages are accepted and dropped.
//
// A name is a plain file name inside the folder: names holding '/', "..",
// or a NUL byte are refused, empty lines are skipped, symbolic links are
// not followed, and only regular files up to the source's largest read
// buffer are read.
class ZelvoTunnelDebug : public ZelvoTunnel {
public:
    // No source when "pic/list" cannot be opened.
    static std::unique_ptr<ZelvoTunnel> make();
    ~ZelvoTunnelDebug() override;

    int open() override;
    // The parsers' result, with the picture size and rate a debug stream
    // reports: Motion JPEG 1280x720 at 10 frames per second, H.264 854x480.
    int get_stream_info(int index, __Zelvo_StreamInfo* info) override;
    // Every other call delivers the next picture as a key frame, 100 ms
    // after the last picture of any debug source of the process; 1 at the
    // end of the list.
    int read(__Zelvo_Sample* sample) override;
    int write(const __Zelvo_Sample* sample) override;
    // The common close; the list and any picture are closed with it.
    void close() override;

private:
    ZelvoTunnelDebug(int folder, std::FILE* list) : m_folder(folder), m_list(list) {}
    // Opens the picture of the list's next line: 0 when one is open, 1 at
    // the end of the list, 2 when this line gives none.
    int take_next_picture();
    void drop_picture();

    int m_folder;
    std::FILE* m_list;
    int m_picture = -1;
    int64_t m_picture_size = 0;
    int32_t m_pacing = 11;
    int m_line = 0;
};
