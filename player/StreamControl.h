#pragma once

// Stream control messages (ZELVO_MSG_STREAM_CONTROL) as the kinds read them.

#include <cstring>

#include "zelvo_source.h"

// The message's text is "start": NUL-terminated with a length of 0, as the
// source base sends it; a caller that gives the length is read no further
// than that.
inline bool is_stream_start(const __Zelvo_Sample& sample)
{
    if (sample.buffer == nullptr)
        return false;
    const char* text = reinterpret_cast<const char*>(sample.buffer);
    if (sample.size > 0)
        return sample.size >= 5 && std::memcmp(text, "start", 5) == 0 && (sample.size == 5 || text[5] == '\0');
    return std::strncmp(text, "start", 6) == 0;
}
