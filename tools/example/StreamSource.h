#pragma once

// A source of the stream library driven as a host drives one: through the
// function table the plug-in hands out (zelvolib_get), that is, the
// libZelvoSource.so the plug-in loaded from beside itself. Each call is
// printed with its result, and the source's log lines of levels 1 and 2 as
// they come (from whichever thread logs them). Every wait is bounded, so a
// source that never delivers fails its step instead of hanging the example.
// The source is closed and destroyed with the object at the latest.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Example.h"

namespace zvf_example {

class StreamSource {
public:
    // Creates the source and sets its logger; `shown` is the URL as printed
    // (the URL itself when empty).
    StreamSource(Example& ex, const std::string& url, const std::string& shown = "");
    ~StreamSource();
    StreamSource(const StreamSource&) = delete;
    StreamSource& operator=(const StreamSource&) = delete;

    // False (with the reason printed) when there is no source to use.
    bool created() const { return m_handle != nullptr; }

    int open();
    // Zelvo_StartStream again while it returns 2; the last result.
    int start(bool video);
    // Zelvo_GetStreamInfo, printed as codec, size, frame rate and format data.
    int stream_info(__Zelvo_StreamInfo& info);
    // The next sample: Zelvo_ReadSample again while it returns 2 (not printed).
    int read(__Zelvo_Sample& sample);
    // Reads and prints one sample per entry of at_ms; true when each is a
    // key frame of `size` bytes at that time in milliseconds (any time when
    // the source has no timestamps), else prints why not.
    bool read_pictures(size_t size, const std::vector<uint64_t>& at_ms, bool timed = true);
    // Zelvo_SendMessage again while it returns 2; the last result.
    int send(int type, const std::string& text);
    // Zelvo_Close and Zelvo_Destroy; nothing once done.
    void close();

    // One line about a sample: its size, whether it is a key frame and,
    // where the source has timestamps, its time.
    static std::string describe(const __Zelvo_Sample& sample, bool timed = true);

private:
    template <typename Call>
    int again_while_busy(Call call);

    Example& m_ex;
    const ZelvoLib* m_lib = nullptr;
    Zelvo_TunnelHandle m_handle = nullptr;
    std::chrono::milliseconds m_timeout{10000};
};

} // namespace zvf_example
