/*
 * Starts programs with pipes for standard input and output and a log for standard error, and
 * checks whether a started server listens. start_piped does the fork and exec, and run_piped
 * builds on it to read a program's whole output and exit status. listens finds loopback listening
 * sockets in /proc/net/tcp and matches their inodes against the links in the process's /proc fd
 * directory. wait_until_up polls such a check while watching for the child's exit.
 */
#include "PipedChild.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace zvf_test {

PipedChild start_piped(const std::vector<std::string>& args, const std::filesystem::path& log)
{
    int in[2];
    int out[2];
    // O_CLOEXEC closes the parent's ends in the child at exec; only the dup2 copies on 0 and 1
    // survive, so the program sees the end of its input once the parent closes its write end.
    if (pipe2(in, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        throw std::runtime_error("pipe failed");
    }
    // The argument array is built before fork and points into args' strings, so the child
    // allocates nothing for it.
    std::vector<char*> argv;
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::string log_name = log.string();
    PipedChild child;
    child.pid = fork();
    if (child.pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Truncated: each start replaces the previous log at that path.
        const int log_fd = open(log_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(log_fd, 2);
        // An ignored SIGPIPE would carry over exec; the default lets the program end when its
        // reader goes away.
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    // The child's ends are closed in the parent before the fork check, so on failure all four
    // descriptors end up closed.
    close(in[0]);
    close(out[1]);
    child.input = in[1];
    child.output = out[0];
    if (child.pid < 0) {
        close(child.input);
        close(child.output);
        throw std::runtime_error("fork failed");
    }
    return child;
}

FinishedChild run_piped(const std::vector<std::string>& argv, const std::filesystem::path& log)
{
    PipedChild child = start_piped(argv, log);
    // Closing the input first lets a program that reads its standard input see its end instead of
    // waiting.
    close(child.input);
    FinishedChild finished;
    char buffer[256];
    for (ssize_t n; (n = read(child.output, buffer, sizeof(buffer))) > 0;)
        finished.output.append(buffer, static_cast<size_t>(n));
    close(child.output);
    int status = 0;
    // Also false when the program was ended by a signal or exited with a non-zero status.
    finished.succeeded = wait4(child.pid, &status, 0, &finished.usage) == child.pid && WIFEXITED(status) &&
                         WEXITSTATUS(status) == 0;
    return finished;
}

namespace {

// The inodes of the sockets that listen on 127.0.0.1:port in this namespace.
std::vector<std::string> listening_inodes(int port)
{
    char wanted[16];
    std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
    std::vector<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line); // column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeouts >> inode;
        // State 0A is TCP_LISTEN.
        if (local == wanted && state == "0A")
            inodes.push_back(inode);
    }
    return inodes;
}

} // namespace

bool is_listening(int port)
{
    return !listening_inodes(port).empty();
}

bool listens(pid_t pid, int port)
{
    if (pid <= 0)
        return false;
    const std::vector<std::string> inodes = listening_inodes(port);
    if (inodes.empty())
        return false;
    // The process may end meanwhile: its descriptors are then gone, and
    // the walk stops without an exception.
    std::error_code error;
    // The error_code overloads make a vanished /proc entry end the walk instead of throwing. An
    // unreadable link gives an empty target, which matches no inode.
    for (std::filesystem::directory_iterator fd("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && fd != end; fd.increment(error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(fd->path(), unreadable).string();
        for (const std::string& inode : inodes) {
            if (target == "socket:[" + inode + "]")
                return true;
        }
    }
    return false;
}

bool wait_until_up(pid_t& pid, const std::function<bool()>& up, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Checked before up(), so a child that has already exited is reaped and reported as a
        // failure.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        if (up())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace zvf_test
