#pragma once

// The optional dump of read samples: the sample bytes to one file and a
// line "<I|P> <offset> <size>" per sample to an index file.
//
// A URL comes from the cloud, a watched file or the host, so its dump keys
// never choose where to write on their own: they are honoured only while
// the environment variable ZELVO_SOURCE_DUMP_DIR names a dump directory,
// "dump" only as a new file of a bare name inside it.

#include <cstdio>

#include "zelvo_source.h"

#define ZELVO_SOURCE_DUMP_DIR_ENV "ZELVO_SOURCE_DUMP_DIR"

class SampleDump {
public:
    SampleDump() = default;
    ~SampleDump() { close(); }
    SampleDump(const SampleDump&) = delete;
    SampleDump& operator=(const SampleDump&) = delete;

    // Sets the dump up from the URL's "dump" (its last five characters are
    // replaced in place by ".info", the index file's name), "dump_h264" and
    // "dump_info" values, each null when absent. Returns a line for the log
    // when keys were ignored or refused, else null.
    const char* setup(char* dump, const char* dump_h264, const char* dump_info);

    bool active() const { return m_dump != nullptr && m_index != nullptr; }
    void write(const __Zelvo_Sample& sample);
    void close();

private:
    std::FILE* m_dump = nullptr;
    std::FILE* m_index = nullptr;
};
