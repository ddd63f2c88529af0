// libZelvoSource loaded the way a host or the plug-in loads it: dlopen by
// path, every function looked up by name.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "zelvo_source.h"

extern "C" int zelvo_source_header_compiles_as_c(void);

namespace source_library_test {

// The eleven functions the plug-in's function table binds.
const char* const kTunnelTable[] = {
    "Zelvo_Create",       "Zelvo_SetLogger",  "Zelvo_Open",        "Zelvo_StartStream",
    "Zelvo_GetStreamCount", "Zelvo_GetStreamInfo", "Zelvo_ReadSample", "Zelvo_SendMessage",
    "Zelvo_Close",        "Zelvo_Destroy",    "Zelvo_FreeLogMsg",
};

} // namespace source_library_test

TEST(SourceLibrary, LoadsResolvesAndRuns)
{
    EXPECT_EQ(zelvo_source_header_compiles_as_c(), 0);

    // In a child, so that this load is the first of the process: loading
    // sets the platform up, whose log text is the first pooled text.
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    std::fflush(stdout);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        void* library = dlopen(ZVF_SOURCE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        std::fflush(stdout);
        _exit(library ? 0 : 3);
    }
    close(out[1]);
    std::string printed;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
        printed.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(printed, "ZelvoTunnel::GetMsg(1)\n");

    void* library = dlopen(ZVF_SOURCE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    for (const char* name : source_library_test::kTunnelTable)
        EXPECT_NE(dlsym(library, name), nullptr) << name;

    auto create = reinterpret_cast<decltype(&Zelvo_Create)>(dlsym(library, "Zelvo_Create"));
    auto count = reinterpret_cast<decltype(&Zelvo_GetStreamCount)>(dlsym(library, "Zelvo_GetStreamCount"));
    auto close_source = reinterpret_cast<decltype(&Zelvo_Close)>(dlsym(library, "Zelvo_Close"));
    auto destroy = reinterpret_cast<decltype(&Zelvo_Destroy)>(dlsym(library, "Zelvo_Destroy"));
    auto last_error = reinterpret_cast<decltype(&Zelvo_GetLastErrorMsg)>(dlsym(library, "Zelvo_GetLastErrorMsg"));
    Zelvo_TunnelHandle handle = nullptr;
    ASSERT_EQ(create(&handle, "zelvo:///logo/camera_h264"), 0);
    EXPECT_EQ(count(handle), 1);
    close_source(handle);
    destroy(handle);
    EXPECT_STREQ(last_error(), "Unknown error!");
    // The library stays loaded until the process ends.
    dlclose(library);
    EXPECT_NE(dlopen(ZVF_SOURCE_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
}
