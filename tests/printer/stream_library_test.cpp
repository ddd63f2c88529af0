// How the plug-in binds the stream source library it finds beside itself,
// as a host sees it: each case copies the plug-in into a directory of its
// own with one kind of library (or none), loads the copy with dlopen and
// reads the function table through zelvolib_get.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "TempDir.h"
#include "plugin_loader.h"

namespace fs = std::filesystem;
using zvf_test::TempDir;

namespace stream_library_test {

// Everything the calls write to standard output (where the plug-in logs
// before a log file is set up).
template <typename Body>
std::string captured_stdout(Body&& body)
{
    std::fflush(stdout);
    TempDir dir;
    const fs::path file = dir.path() / "stdout";
    FILE* sink = std::fopen(file.c_str(), "w");
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    body();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::fclose(sink);
    return zvf_test::read_file(file);
}

size_t count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

enum class Library { None, Real, WithoutOpen, WithoutReadSample };

void place_library(Library library, const fs::path& dir)
{
    const auto copy = [&](const fs::path& from) { fs::copy_file(from, dir / from.filename()); };
    switch (library) {
    case Library::None:
        break;
    case Library::Real:
        copy(ZVF_SOURCE_LIBRARY);
        copy(ZVF_P2P_LIBRARY);
        break;
    case Library::WithoutOpen:
        copy(fs::path(ZVF_FAKE_SOURCE_DIR) / "fake_source_without_open" / "libZelvoSource.so");
        break;
    case Library::WithoutReadSample:
        copy(fs::path(ZVF_FAKE_SOURCE_DIR) / "fake_source_without_read_sample" / "libZelvoSource.so");
        break;
    }
}

void* slot(const ZelvoLib* lib, size_t index)
{
    return reinterpret_cast<void* const*>(lib)[index];
}

static_assert(sizeof(ZelvoLib) == 17 * sizeof(void*), "the host reads seventeen slots");

TEST(StreamLibrary, TheTableSaysWhatTheLibraryBesideThePluginOffers)
{
    constexpr size_t kReserved[] = {6, 7, 10, 13, 14, 15};
    constexpr size_t kCreate = 0, kReadSample = 8;
    struct Case {
        const char* name;
        Library library;
        bool long_directory;
        size_t load_lines;
        std::string missing; // the one "can not find function" name, if any
        int create_result;   // slot 0 with a URL that opens nothing
    };
    const std::vector<Case> cases = {
        {"complete library", Library::Real, false, 0, "", -1},
        {"no library", Library::None, false, 1, "", -2},
        {"library without Zelvo_Open", Library::WithoutOpen, false, 0, "Zelvo_Open", -2},
        {"library without Zelvo_ReadSample", Library::WithoutReadSample, false, 0, "Zelvo_ReadSample", 7},
        // The plug-in's directory and the library's name do not fit the
        // path buffer: no library, never a cut path.
        {"directory too long", Library::Real, true, 1, "", -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        fs::path dir = root.path();
        if (c.long_directory) {
            while (dir.string().size() < 520)
                dir /= std::string(60, 'd');
            fs::create_directories(dir);
        }
        fs::copy_file(ZVF_PLUGIN_PATH, dir / "libzelvo_networking.so");
        place_library(c.library, dir);

        zvf_tools::Plugin plugin((dir / "libzelvo_networking.so").string());
        const auto get = ZVF_EXPORT(plugin, zelvolib_get);
        const ZelvoLib* lib = nullptr;
        const std::string out = captured_stdout([&] { lib = get(); });

        ASSERT_NE(lib, nullptr);
        EXPECT_EQ(get(), lib) << "one table for the whole process";
        EXPECT_EQ(count(out, "TunnelMqtt: can not Load Library"), c.load_lines) << out;
        EXPECT_EQ(count(out, "TunnelMqtt: can not find function"), c.missing.empty() ? 0u : 1u) << out;
        if (!c.missing.empty())
            EXPECT_EQ(count(out, "TunnelMqtt: can not find function " + c.missing), 1u) << out;

        for (size_t reserved : kReserved)
            EXPECT_EQ(slot(lib, reserved), nullptr) << "slot " << reserved;
        const bool loaded = c.load_lines == 0;
        for (size_t i = 1; i < 17; ++i) {
            if (std::find(std::begin(kReserved), std::end(kReserved), i) != std::end(kReserved))
                continue;
            const bool missing = !loaded || (i == kReadSample && c.missing == "Zelvo_ReadSample") ||
                                 (i == 2 && c.missing == "Zelvo_Open");
            EXPECT_EQ(slot(lib, i) == nullptr, missing) << "slot " << i;
        }
        ASSERT_NE(slot(lib, kCreate), nullptr);
        Zelvo_TunnelHandle handle = &handle;
        const Zelvo_TunnelHandle untouched = handle;
        EXPECT_EQ(lib->Zelvo_Create(&handle, "not a stream URL"), c.create_result);
        if (c.create_result != 7)
            EXPECT_EQ(handle, untouched) << "a failed creation leaves its out-argument alone";
    }
}

} // namespace stream_library_test
