// The local world of the exit and SIGPIPE tests reports only its
// announcer's failure, through this.

#include <cstdio>
#include <string>

#include "Example.h"

namespace zvf_example {
void say(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}
} // namespace zvf_example
