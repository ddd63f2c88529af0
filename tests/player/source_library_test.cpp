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

// A function of the loaded library, typed as the header declares it.
template <typename Function>
Function* bound(void* library, const char* name)
{
    return reinterpret_cast<Function*>(dlsym(library, name));
}
#define ZVF_BOUND(library, function) source_library_test::bound<decltype(function)>(library, #function)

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

    auto create = ZVF_BOUND(library, Zelvo_Create);
    auto count = ZVF_BOUND(library, Zelvo_GetStreamCount);
    auto close_source = ZVF_BOUND(library, Zelvo_Close);
    auto destroy = ZVF_BOUND(library, Zelvo_Destroy);
    auto last_error = ZVF_BOUND(library, Zelvo_GetLastErrorMsg);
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

TEST(SourceLibrary, ExportsTheBuiltInPicturesAndPlaysThem)
{
    void* library = dlopen(ZVF_SOURCE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    struct Data {
        const char* name;
        int32_t length;
        const char* head; // the first bytes
        size_t head_size;
    };
    const Data data[] = {
        {"camera_h264", 14816, "\0\0\0\1\x67\x64", 6}, // an SPS of the High profile first
        {"camera_jpg", 83572, "\xff\xd8\xff\xe0", 4},
        {"private_pem", 1674, "-----BEGIN RSA PRIVATE KEY-----\n", 32},
    };
    for (const Data& d : data) {
        SCOPED_TRACE(d.name);
        const auto* bytes = static_cast<const char*>(dlsym(library, d.name));
        const auto* length = static_cast<const int32_t*>(dlsym(library, (std::string(d.name) + "_len").c_str()));
        ASSERT_NE(bytes, nullptr);
        ASSERT_NE(length, nullptr);
        EXPECT_EQ(*length, d.length);
        EXPECT_EQ(std::string(bytes, d.head_size), std::string(d.head, d.head_size));
    }
    const auto* pem = static_cast<const char*>(dlsym(library, "private_pem"));
    EXPECT_EQ(std::string(pem).size(), 1674u);
    EXPECT_EQ(std::string(pem).substr(1674 - 29), "-----END RSA PRIVATE KEY-----");

    // The placeholder through looked-up functions, as a viewer plays it.
    auto create = ZVF_BOUND(library, Zelvo_Create);
    auto open = ZVF_BOUND(library, Zelvo_Open);
    auto start = ZVF_BOUND(library, Zelvo_StartStream);
    auto info = ZVF_BOUND(library, Zelvo_GetStreamInfo);
    auto read = ZVF_BOUND(library, Zelvo_ReadSample);
    auto close_source = ZVF_BOUND(library, Zelvo_Close);
    auto destroy = ZVF_BOUND(library, Zelvo_Destroy);
    Zelvo_TunnelHandle handle = nullptr;
    ASSERT_EQ(create(&handle, "zelvo:///logo/camera_h264"), 0);
    ASSERT_EQ(open(handle), 0);
    int started = 2;
    for (int i = 0; i < 10 && started == 2; ++i)
        started = start(handle, true);
    ASSERT_EQ(started, 0);
    __Zelvo_StreamInfo stream{};
    ASSERT_EQ(info(handle, 0, &stream), 0);
    EXPECT_EQ(stream.width, 1280);
    EXPECT_EQ(stream.height, 720);
    EXPECT_EQ(stream.frame_rate, 25);
    __Zelvo_Sample sample{};
    ASSERT_EQ(read(handle, &sample), 0);
    EXPECT_EQ(sample.size, 14816);
    EXPECT_EQ(sample.flags, 1);
    close_source(handle);
    destroy(handle);
}
