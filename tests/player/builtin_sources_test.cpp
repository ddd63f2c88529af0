// The sources that need no printer, through the exported interface: the
// placeholder ("logo/") playing a built-in picture, and the debug source
// ("debug/") replaying the pictures that pic/list names.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "SourceFixtures.h"
#include "TempDir.h"
#include "zelvo_source.h"

using zvf_test::bytes_of;
using zvf_test::Source;

namespace builtin_sources_test {

namespace fs = std::filesystem;

// Copies exactly size bytes, zeros included, so samples can be compared with ==.
std::string picture(const unsigned char* data, int32_t size)
{
    return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
}

// Zelvo_StartStream until it stops asking to be called again.
int start_video(Source& source, int* calls)
{
    // Starting at 2 makes the loop run at least once. calls ends as the number of StartStream
    // calls made: 2 when the first returns 2 and the second returns 0. The cap of 100 stops a
    // source that always returns 2 from hanging the test.
    int result = 2;
    for (*calls = 0; result == 2 && *calls < 100; ++*calls)
        result = source.start(true);
    return result;
}

// Reads until a sample comes (or something other than "nothing now").
int read_next(Source& source, __Zelvo_Sample& sample, int* waits = nullptr)
{
    // waits counts only the calls that returned 2, so a sample arriving on the second call leaves
    // waits at 1.
    int result = 2;
    for (int i = 0; i < 100 && result == 2; ++i) {
        sample = __Zelvo_Sample{}; // a fresh record each time, as some hosts pass
        result = source.read(sample);
        if (result == 2 && waits != nullptr)
            ++*waits;
    }
    return result;
}

// The offset of the first three-byte start code that is not the tail of a
// four-byte one: where the placeholder's picture slice begins.
size_t slice_offset(const std::string& h264)
{
    // Starting at 1 keeps h264[i - 1] in range. For bytes 00 00 00 01 at the start, the match at
    // offset 1 is skipped because byte 0 is zero. A later 00 00 01 with a non-zero byte before it
    // is returned. Without such a match the result is 0.
    for (size_t i = 1; i + 3 <= h264.size(); ++i) {
        if (h264.compare(i, 3, std::string("\0\0\1", 3)) == 0 && h264[i - 1] != '\0')
            return i;
    }
    return 0;
}

// A working directory of its own holding the folder "pic".
class DebugSource : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The previous directory is saved before switching, because the fixture creates pic
        // relative to the current directory. TearDown restores it so later tests run where they
        // started.
        m_previous = fs::current_path();
        fs::current_path(m_dir.path());
        fs::create_directory("pic");
    }
    void TearDown() override { fs::current_path(m_previous); }

    void put(const std::string& name, const std::string& content)
    {
        zvf_test::write_file(fs::path("pic") / name, content);
    }
    const fs::path& dir() const { return m_dir.path(); }

private:
    zvf_test::TempDir m_dir;
    fs::path m_previous;
};

} // namespace builtin_sources_test

using namespace builtin_sources_test;

TEST(LogoSource, PlaysItsPictureWithStreamInformationAndA40msClock)
{
    const std::string h264 = picture(camera_h264, camera_h264_len);
    const std::string jpg = picture(camera_jpg, camera_jpg_len);
    struct Case {
        const char* url;
        std::string bytes;
        int start_calls; // the JPEG picture does not fit the first read buffer
        int32_t sub_type, frame_rate, format_type, format_size;
    };
    // For H.264 the expected format_size is the slice offset, so the format data is the part of
    // the picture before its first slice. JPEG expects none.
    const Case cases[] = {
        {"zelvo:///logo/camera_h264?max_frame_size=300000", h264, 2, 0, 25, 1,
         static_cast<int32_t>(slice_offset(h264))},
        {"zelvo:///logo/camera_jpg?max_frame_size=300000", jpg, 3, 1, 1, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Source logo(c.url);
        ASSERT_EQ(logo.created(), 0);
        ASSERT_EQ(logo.open(), 0);
        int calls = 0;
        ASSERT_EQ(start_video(logo, &calls), 0);
        EXPECT_EQ(calls, c.start_calls);
        // The buffer-limit message is expected exactly when a third start call was needed, which
        // here is the JPEG case.
        EXPECT_EQ(logo.log().has("buffer limit [48000]"), c.start_calls == 3) << logo.log().text();
        // This source accepts a tunnel request with an empty JSON object and returns 0.
        EXPECT_EQ(Zelvo_SendMessage(logo.handle(), ZELVO_MSG_TUNNEL_REQUEST, "{}", 2), 0);

        __Zelvo_StreamInfo info{};
        ASSERT_EQ(Zelvo_GetStreamInfo(logo.handle(), 0, &info), 0);
        EXPECT_EQ(info.type, 0);
        EXPECT_EQ(info.sub_type, c.sub_type);
        EXPECT_EQ(info.width, 1280);
        EXPECT_EQ(info.height, 720);
        EXPECT_EQ(info.frame_rate, c.frame_rate);
        EXPECT_EQ(info.format_type, c.format_type);
        EXPECT_EQ(info.format_size, c.format_size);
        EXPECT_EQ(info.max_frame_size, 300000);

        // The first sample twice, then the same picture 40 ms apart, on the
        // source's own clock whatever record the caller passes.
        __Zelvo_Sample sample{};
        // Both reads return decode_time 0: with video started, the second read repeats the first
        // sample instead of advancing.
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(read_next(logo, sample), 0);
            EXPECT_EQ(bytes_of(sample), c.bytes);
            EXPECT_EQ(sample.flags, 1);
            EXPECT_EQ(sample.decode_time, 0u);
        }
        // With format_type 1, the stream information's format buffer must point into the sample
        // buffer just read. Otherwise it is null.
        EXPECT_EQ(info.format_buffer, c.format_type == 1 ? sample.buffer : nullptr);
        int delivered = 0;
        // Calls returning 2 are skipped, and delivered counts only samples, so the n-th carries
        // 400000 * n. The first after the repeated start sample carries 400000 and the fiftieth
        // 20000000. Seventy calls at five in seven give 50.
        for (int i = 0; i < 70; ++i) {
            sample = __Zelvo_Sample{};
            const int result = logo.read(sample);
            if (result == 2)
                continue;
            ASSERT_EQ(result, 0);
            ++delivered;
            ASSERT_EQ(bytes_of(sample), c.bytes);
            EXPECT_EQ(sample.flags, 1);
            EXPECT_EQ(sample.decode_time, 400000u * static_cast<unsigned>(delivered));
        }
        EXPECT_EQ(delivered, 50); // five of every seven calls
    }
}

TEST(LogoSource, WithoutVideoAndAfterARestartThePictureComesFirst)
{
    const std::string h264 = picture(camera_h264, camera_h264_len);
    Source logo("zelvo:///logo/camera_h264");
    ASSERT_EQ(logo.open(), 0);

    // A message stream reads the picture too, never an empty buffer.
    ASSERT_EQ(logo.start(false), 0);
    __Zelvo_Sample sample{};
    ASSERT_EQ(read_next(logo, sample), 0);
    EXPECT_EQ(bytes_of(sample), h264);
    EXPECT_EQ(sample.decode_time, 0u);
    // Without video the second read already advances to 400000, unlike the video case, where the
    // first sample comes twice.
    ASSERT_EQ(read_next(logo, sample), 0);
    EXPECT_EQ(sample.decode_time, 400000u);

    // The close frees the read buffer (and, after video, the URL's query
    // list): each new start copies the picture anew, its clock from 0.
    for (int round = 0; round < 2; ++round) {
        // Two rounds show that a second close-and-start cycle also restarts the clock at 0 and
        // delivers the whole picture again.
        logo.close();
        int calls = 0;
        ASSERT_EQ(start_video(logo, &calls), 0);
        ASSERT_EQ(read_next(logo, sample), 0);
        EXPECT_EQ(bytes_of(sample), h264);
        EXPECT_EQ(sample.decode_time, 0u);
    }
}

TEST(LogoSource, UnknownPictureGivesEmptySamples)
{
    // An unknown name still creates and opens. It only logs, then reports sub_type 1 and delivers
    // zero-size samples.
    Source logo("zelvo:///logo/no_such_picture");
    ASSERT_EQ(logo.created(), 0);
    ASSERT_EQ(logo.open(), 0);
    EXPECT_TRUE(logo.log().has("no built-in picture")) << logo.log().text();
    int calls = 0;
    ASSERT_EQ(start_video(logo, &calls), 0);
    __Zelvo_StreamInfo info{};
    ASSERT_EQ(Zelvo_GetStreamInfo(logo.handle(), 0, &info), 0);
    EXPECT_EQ(info.sub_type, 1);
    __Zelvo_Sample sample{};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(read_next(logo, sample), 0);
        EXPECT_EQ(sample.size, 0);
    }
}

TEST_F(DebugSource, ReplaysItsListThenEnds)
{
    put("a.jpg", "\xff\xd8 first");
    put("b.jpg", "\xff\xd8 second");
    put("list", "a.jpg\nb.jpg\n");
    Source debug("zelvo:///debug/");
    ASSERT_EQ(debug.created(), 0);
    ASSERT_EQ(debug.open(), 0);
    int calls = 0;
    ASSERT_EQ(start_video(debug, &calls), 0);
    // Two calls: one returning 2, then 0.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(Zelvo_SendMessage(debug.handle(), ZELVO_MSG_TUNNEL_REQUEST, "{}", 2), 0);
    __Zelvo_StreamInfo info{};
    ASSERT_EQ(Zelvo_GetStreamInfo(debug.handle(), 0, &info), 0);
    EXPECT_EQ(info.sub_type, 1);
    EXPECT_EQ(info.width, 1280);
    EXPECT_EQ(info.height, 720);
    EXPECT_EQ(info.frame_rate, 10);

    __Zelvo_Sample sample{};
    ASSERT_EQ(read_next(debug, sample), 0);
    EXPECT_EQ(bytes_of(sample), "\xff\xd8 first");
    const uint64_t first = sample.decode_time;
    ASSERT_EQ(read_next(debug, sample), 0); // the held first sample again
    EXPECT_EQ(sample.decode_time, first);
    int waits = 0;
    ASSERT_EQ(read_next(debug, sample, &waits), 0);
    EXPECT_EQ(waits, 1); // every other call delivers
    EXPECT_EQ(bytes_of(sample), "\xff\xd8 second");
    EXPECT_EQ(sample.flags, 1);
    // The held repeat and one wait sit between the two pictures, and their decode times differ by
    // 1000000.
    EXPECT_EQ(sample.decode_time, first + 1000000);
    // Once both list entries have been replayed, the read returns 1 for the end.
    EXPECT_EQ(read_next(debug, sample), 1);

    // The clock belongs to the process: a second source goes on from it.
    Source again("zelvo:///debug/");
    ASSERT_EQ(again.open(), 0);
    ASSERT_EQ(again.start(false), 0);
    ASSERT_EQ(read_next(again, sample), 0);
    // first + 2000000 is one step past the last sample of the previous source, even though this is
    // a new handle.
    EXPECT_EQ(sample.decode_time, first + 2000000);
}

TEST_F(DebugSource, OnlyPlainNamesOfRegularFilesInsideTheFolderAreRead)
{
    // outside.jpg lies beside pic, reachable from the list only through ../ or the symlink.
    zvf_test::write_file(dir() / "outside.jpg", "secret");
    fs::create_directory("pic/sub");
    put("sub/inner.jpg", "inner");
    fs::create_symlink(dir() / "outside.jpg", "pic/link.jpg");
    fs::create_directory("pic/folder");
    ASSERT_EQ(mkfifo("pic/fifo", 0600), 0);
    put("crlf.jpg", "C");
    put("last.jpg", "L");
    {
        // Larger than any read buffer this source may grow to.
        zvf_test::write_file("pic/big.jpg", "");
        // 16 << 20 is 16777216, so the file is 16777217 bytes. That is one byte more than the size
        // the test expects to be refused.
        fs::resize_file("pic/big.jpg", (16u << 20) + 1);
    }
    // The explicit length 13 keeps the zero byte inside "nul\0crlf.jpg\n", which construction from
    // the literal alone would cut at. The test expects five of these lines logged as not plain
    // names, four as not regular files and one as too large. Only crlf.jpg and last.jpg are
    // delivered.
    const std::string list = std::string("../outside.jpg\n"
                                         "sub/inner.jpg\n"
                                         "..\n"
                                         "a..b\n"
                                         "\n"
                                         "\r\n"
                                         "link.jpg\n"
                                         "folder\n"
                                         "fifo\n"
                                         "missing.jpg\n"
                                         "big.jpg\n") +
                             std::string("nul\0crlf.jpg\n", 13) + "crlf.jpg\r\nlast.jpg";
    put("list", list);

    Source debug("zelvo:///debug/");
    ASSERT_EQ(debug.created(), 0);
    ASSERT_EQ(debug.open(), 0);
    ASSERT_EQ(debug.start(false), 0);
    std::vector<std::string> delivered;
    __Zelvo_Sample sample{};
    int result = 0;
    // The assignment inside the condition ends the loop on result 1, the end of the list. The
    // 200-call cap bounds a source that never ends.
    for (int i = 0; i < 200 && (result = debug.read(sample)) != 1; ++i) {
        ASSERT_TRUE(result == 0 || result == 2) << result;
        if (result == 0)
            delivered.push_back(bytes_of(sample));
    }
    EXPECT_EQ(result, 1);
    // A CR before the line feed is a line end; the last line without one
    // keeps its last character.
    EXPECT_EQ(delivered, (std::vector<std::string>{"C", "L"}));
    EXPECT_EQ(debug.log().count("not a plain file name"), 5u) << debug.log().text();
    EXPECT_EQ(debug.log().count("no regular file"), 4u) << debug.log().text();
    EXPECT_EQ(debug.log().count("more than"), 1u) << debug.log().text();
}

TEST_F(DebugSource, NoSourceWithoutARegularList)
{
    struct Case {
        const char* name;
        // A plain function pointer works because the lambdas below capture nothing and convert to
        // it.
        void (*make)();
    };
    const Case cases[] = {
        {"no folder", [] { fs::remove("pic"); }},
        {"no list", [] {}},
        {"list is a folder", [] { fs::create_directory("pic/list"); }},
        {"list is a FIFO", [] { mkfifo("pic/list", 0600); }}, // opening it must not wait for a writer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case rebuilds pic from scratch so the previous case's list or FIFO is gone. The "no
        // folder" case then removes pic again.
        fs::remove_all("pic");
        fs::create_directory("pic");
        c.make();
        Zelvo_TunnelHandle handle = nullptr;
        // Creation fails with -1 and leaves the handle null, so nothing needs closing.
        EXPECT_EQ(Zelvo_Create(&handle, "zelvo:///debug/"), -1);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(DebugSource, StreamInformationOfEachCodecAndLargePictures)
{
    struct Case {
        const char* file;
        std::string bytes;
        int start_calls; // the JPEG picture does not fit the first read buffer
        int32_t sub_type, width, height, frame_rate;
    };
    // The same H.264 bytes the placeholder reports as 1280x720 are expected here as 854x480 at 25,
    // so this source's values differ from the placeholder's fixed ones.
    const Case cases[] = {
        {"k.h264", picture(camera_h264, camera_h264_len), 2, 0, 854, 480, 25},
        {"k.jpg", picture(camera_jpg, camera_jpg_len), 3, 1, 1280, 720, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case rewrites list to name only its own file, so the earlier picture is not
        // replayed.
        put(c.file, c.bytes);
        put("list", std::string(c.file) + "\n");
        Source debug("zelvo:///debug/");
        ASSERT_EQ(debug.open(), 0);
        int calls = 0;
        ASSERT_EQ(start_video(debug, &calls), 0);
        EXPECT_EQ(calls, c.start_calls);
        __Zelvo_StreamInfo info{};
        ASSERT_EQ(Zelvo_GetStreamInfo(debug.handle(), 0, &info), 0);
        EXPECT_EQ(info.sub_type, c.sub_type);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.frame_rate, c.frame_rate);
        __Zelvo_Sample sample{};
        ASSERT_EQ(read_next(debug, sample), 0);
        EXPECT_EQ(bytes_of(sample), c.bytes);
    }
}

TEST_F(DebugSource, LoggerMayCallBackIntoTheLibrary)
{
    // Neither line names a readable file, so reading them logs messages and then the list ends.
    put("list", "../x\nmissing\n");
    struct Reentry {
        Zelvo_TunnelHandle self = nullptr;
        int calls = 0;
        static void logger(void* context, int, const char* text)
        {
            auto* r = static_cast<Reentry*>(context);
            ++r->calls;
            // The callback calls back into the library on the same handle while it is logging. The
            // tunnel request must still succeed.
            EXPECT_EQ(Zelvo_SendMessage(r->self, ZELVO_MSG_TUNNEL_REQUEST, "{}", 2), 0);
            __Zelvo_StreamInfo info{};
            EXPECT_EQ(Zelvo_GetStreamInfo(r->self, 0, &info), -1); // nothing held
            Zelvo_TunnelHandle other = nullptr;
            // A second debug source is created, opened, closed and destroyed entirely inside the
            // callback.
            if (Zelvo_Create(&other, "zelvo:///debug/") == 0) {
                Zelvo_Open(other);
                Zelvo_Close(other);
                Zelvo_Destroy(other);
            }
            // The callback receives text and must return it to the pool, as LogCapture::logger
            // does.
            Zelvo_FreeLogMsg(text);
        }
    } reentry;
    ASSERT_EQ(Zelvo_Create(&reentry.self, "zelvo:///debug/"), 0);
    Zelvo_SetLogger(reentry.self, &Reentry::logger, &reentry);
    ASSERT_EQ(Zelvo_Open(reentry.self), 0);
    ASSERT_EQ(Zelvo_StartStream(reentry.self, false), 0);
    __Zelvo_Sample sample{};
    int result = 2;
    for (int i = 0; i < 20 && result == 2; ++i)
        result = Zelvo_ReadSample(reentry.self, &sample);
    EXPECT_EQ(result, 1);
    Zelvo_Close(reentry.self);
    Zelvo_Destroy(reentry.self);
    // At least three log messages reached the callback, each re-entering the library without a
    // deadlock or failure.
    EXPECT_GE(reentry.calls, 3);
}
