#pragma once

// The optional dump of read samples: the sample bytes to one file and a
// line "<I|P> <offset> <size>" per sample to an index file.
//
// A URL comes from the cloud, a watched file or the host, so its "dump" key
// never chooses where to write on its own: it is honoured only while the
// environment variable ZELVO_SOURCE_DUMP_DIR names an existing directory,
// and only as a new file of a bare name inside it. The keys "dump_h264" and
// "dump_info" would name streams already open in the process by their
// address; no such value from a URL can be checked, so they are ignored.

#include <cstdio>

#include "zelvo_source.h"

#define ZELVO_SOURCE_DUMP_DIR_ENV "ZELVO_SOURCE_DUMP_DIR"

class SampleDump {
public:
    SampleDump() = default;
    ~SampleDump() { close(); }
    SampleDump(const SampleDump&) = delete;
    SampleDump& operator=(const SampleDump&) = delete;

    // Lines for the log, null where there is nothing to tell.
    struct Notes {
        const char* warning = nullptr; // level 2: the stream handle keys ignored
        const char* refusal = nullptr; // level 1: "dump" ignored or refused
    };

    // Sets the dump up from the URL's "dump" value, null when absent (its
    // last five characters are replaced in place by ".info", the index
    // file's name). handle_keys: the URL gives "dump_h264" or "dump_info".
    Notes setup(char* dump, bool handle_keys);

    bool active() const { return m_dump != nullptr && m_index != nullptr; }
    void write(const __Zelvo_Sample& sample);
    void close();

private:
    // Both files in the dump directory, or neither: null, or why not.
    const char* create_files(char* dump);

    std::FILE* m_dump = nullptr;
    std::FILE* m_index = nullptr;
};
