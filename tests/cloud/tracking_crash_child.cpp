// A process that stores one batch of 100 tracking events and kills itself at
// a chosen step of the store, as a crash or a power cut would end it:
//
//   tracking_crash_child CONFIG_DIR STEP
//
// STEP "write": half of the file written; "fsync": written, not synced;
// "rename": synced, not yet named; "named": named, folder not synced.
// The store's system calls are interposed here, so the plug-in's code runs
// unchanged. Exit 0: stored without reaching the step; else a failure.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "CloudServer.h"
#include "TrackingCloud.h"
#include "cloud/TrackingManager.h"
#include "core/AccountManager.h"

namespace {

const char* g_step = nullptr;

bool at_step(const char* step)
{
    return g_step && std::strcmp(g_step, step) == 0;
}

bool in_tracking_folder(const char* path)
{
    return path && std::strstr(path, "/track/") != nullptr;
}

bool fd_in_tracking_folder(int fd)
{
    char link[64];
    char target[PATH_MAX + 1];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, PATH_MAX);
    if (n <= 0)
        return false;
    target[n] = '\0';
    return in_tracking_folder(target);
}

[[noreturn]] void die()
{
    raise(SIGKILL);
    for (;;)
        pause();
}

template <typename Fn>
Fn real(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t write(int fd, const void* buf, size_t n)
{
    static const auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    if (at_step("write") && n > 1 && fd_in_tracking_folder(fd)) {
        next(fd, buf, n / 2);
        die();
    }
    return next(fd, buf, n);
}

extern "C" int fsync(int fd)
{
    static const auto next = real<int (*)(int)>("fsync");
    if (at_step("fsync") && fd_in_tracking_folder(fd))
        die();
    return next(fd);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags)
{
    static const auto next = real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
    if (at_step("rename") && in_tracking_folder(to))
        die();
    const int result = next(from_dir, from, to_dir, to, flags);
    if (at_step("named") && in_tracking_folder(to))
        die();
    return result;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    zvf_test::CloudServer server; // the key service; storage is not needed
    zvf_test::TrackingCloud cloud(server);
    ZVF::AccountManager manager;
    manager.set_config_dir(argv[1]);
    manager.set_host(server.base_url() + "/v1");
    const nlohmann::json sign_in = {
        {"code", 200},
        {"data",
         {{"token", "tok-C1"},
          {"expires_in", "7200"},
          {"refresh_token", "ref-C1"},
          {"refresh_expires_in", "86400"},
          {"user", {{"uid", "u1001"}, {"account", "c@example.org"}, {"avatar", ""}, {"name", "C"}}}}}};
    manager.set_curr_user(sign_in.dump());
    for (int i = 0; i < 100; ++i)
        manager.track_event("evt", nlohmann::json{{"i", i}}.dump());
    if (!manager.m_tracking->get_new_encrypt_key())
        return 3;
    g_step = argv[2];
    const bool stored = manager.m_tracking->save_file(true, true, true);
    g_step = nullptr;
    return stored ? 0 : 4;
}
