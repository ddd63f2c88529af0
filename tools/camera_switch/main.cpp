// camera_url_writer: tells a switchable camera source which stream to play,
// from a process of its own.
//
//   camera_url_writer [--in-place] FILE LINE
//
// LINE is a "zelvo:" URL, "<quit>" or "" (the placeholder). The file is
// replaced by a rename unless --in-place asks for a rewrite in place.

#include <cstdio>
#include <cstring>

#include "UrlFile.h"

int main(int argc, char** argv)
{
    int first = 1;
    zvf_tools::UrlWrite how = zvf_tools::UrlWrite::atomic;
    if (argc > 1 && std::strcmp(argv[1], "--in-place") == 0) {
        how = zvf_tools::UrlWrite::in_place;
        first = 2;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: %s [--in-place] FILE LINE\n", argv[0]);
        return 2;
    }
    if (!zvf_tools::write_url_file(argv[first], argv[first + 1], how)) {
        std::perror(argv[first]);
        return 1;
    }
    return 0;
}
