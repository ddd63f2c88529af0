#pragma once

// A program the test starts with its standard input and output on pipes
// and its standard error in a log file. It is killed when the test process
// ends, even when a sanitizer ends it early.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zvf_test {

struct PipedChild {
    pid_t pid = -1;
    int input = -1;  // write end of the program's standard input
    int output = -1; // read end of its standard output
};

// Starts argv[0] (looked up in PATH when it has no '/'). Throws when no
// pipe can be made or fork fails.
PipedChild start_piped(const std::vector<std::string>& argv, const std::filesystem::path& log);

// A program run to its end.
struct FinishedChild {
    std::string output; // all it wrote to its standard output
    bool succeeded = false; // exited with status 0
    struct rusage usage {}; // its CPU time, among others
};

// Runs argv as start_piped does, with its standard input closed, until it ends.
FinishedChild run_piped(const std::vector<std::string>& argv, const std::filesystem::path& log);

// True when a TCP socket of this namespace listens on 127.0.0.1:port. Read
// from the kernel's table rather than by connecting, which a server would
// log as a client.
bool is_listening(int port);

// True when the process `pid` itself holds a TCP socket that listens on
// 127.0.0.1:port. A server started on a port picked beforehand may find it
// taken by another test's server and end: that other one must not pass for
// it.
bool listens(pid_t pid, int port);

// Waits until `up` holds (true), the child `pid` ends (then reaped, pid set
// to -1, false) or the timeout passes (false); a server started by a test
// is ready once it listens.
bool wait_until_up(pid_t& pid, const std::function<bool()>& up,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace zvf_test
