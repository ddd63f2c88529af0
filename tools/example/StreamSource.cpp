/*
 * Wraps one source of the stream library, reached through the plug-in's function table. The
 * constructor fetches the table, checks every function used later, creates the source and sets a
 * logger whose context is the table itself. open, start, stream_info, read and send each return -1
 * when there is no handle. start, read and send retry through again_while_busy while the library
 * answers 2, within m_timeout. close releases the handle once and the destructor calls it too, so
 * a step may close early or leave it to scope.
 */
#include "StreamSource.h"

#include <cstdio>
#include <thread>

namespace zvf_example {

namespace stream_source_detail {

// The source lends each text; it goes back through the same library.
void print_source_log(void* context, int level, const char* text)
{
    if (text == nullptr)
        return;
    if (level <= 2)
        say("    source log: " + printable(text));
    // The text goes back through the table passed as context, the same one the constructor gave
    // the logger. Lines above level 2 are not printed but are still freed.
    static_cast<const ZelvoLib*>(context)->Zelvo_FreeLogMsg(text);
}

const char* codec_name(int sub_type)
{
    switch (sub_type) {
    case 0:
        return "H.264";
    case 1:
        return "Motion JPEG";
    default:
        return "codec ?";
    }
}

} // namespace stream_source_detail

StreamSource::StreamSource(Example& ex, const std::string& url, const std::string& shown) : m_ex(ex)
{
    try {
        // When the plug-in lacks the export the call throws and m_lib stays null, so created() is
        // false and every later call returns -1.
        m_lib = ZVF_EXPORT(ex.plugin, zelvolib_get)();
    } catch (const std::exception& e) {
        say(std::string("  the plug-in has no stream source table: ") + e.what());
        return;
    }
    say(std::string("  zelvolib_get() -> ") + (m_lib ? "the stream source's functions" : "null"));
    if (m_lib == nullptr || !m_lib->Zelvo_Create || !m_lib->Zelvo_SetLogger || !m_lib->Zelvo_Open ||
        !m_lib->Zelvo_StartStream || !m_lib->Zelvo_GetStreamInfo || !m_lib->Zelvo_ReadSample ||
        !m_lib->Zelvo_SendMessage || !m_lib->Zelvo_Close || !m_lib->Zelvo_Destroy || !m_lib->Zelvo_FreeLogMsg) {
        say("  libZelvoSource.so is missing beside the plug-in, or lacks a function");
        // Clearing the table stops a partly filled one from being used; m_handle is still null
        // here.
        m_lib = nullptr;
        return;
    }
    Zelvo_TunnelHandle handle = nullptr;
    const int rc = m_lib->Zelvo_Create(&handle, url.c_str());
    say("  Zelvo_Create(\"" + printable(shown.empty() ? url : shown) + "\") -> " + std::to_string(rc));
    // On failure m_handle stays null, so created() is false and close does nothing.
    if (rc != 0 || handle == nullptr)
        return;
    m_handle = handle;
    // The const_cast only fits the logger's void* context; print_source_log reads it back as
    // const.
    m_lib->Zelvo_SetLogger(m_handle, &stream_source_detail::print_source_log, const_cast<ZelvoLib*>(m_lib));
}

StreamSource::~StreamSource()
{
    close();
}

template <typename Call>
int StreamSource::again_while_busy(Call call)
{
    // One deadline covers all retries together. With the 10 s default and 2 ms sleeps that is at
    // most about 5000 calls, and the last result, still 2, is returned when it runs out.
    const auto deadline = std::chrono::steady_clock::now() + m_timeout;
    int rc = call();
    while (rc == 2 && std::chrono::steady_clock::now() < deadline) {
        // A camera delivers a picture every few tens of milliseconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        rc = call();
    }
    return rc;
}

int StreamSource::open()
{
    if (!m_handle)
        return -1;
    return m_ex.shown("Zelvo_Open()", m_lib->Zelvo_Open(m_handle));
}

int StreamSource::start(bool video)
{
    if (!m_handle)
        return -1;
    // calls counts the attempts so the busy answers print as one line. For example, three calls
    // print "2 ("call again") 2 times" and then the final result.
    int calls = 0;
    const int rc = again_while_busy([&] {
        ++calls;
        return m_lib->Zelvo_StartStream(m_handle, video);
    });
    const std::string call = std::string("  Zelvo_StartStream(") + (video ? "true" : "false") + ") -> ";
    if (calls > 1)
        say(call + "2 (\"call again\") " + std::to_string(calls - 1) + (calls == 2 ? " time" : " times"));
    say(call + std::to_string(rc));
    return rc;
}

int StreamSource::stream_info(__Zelvo_StreamInfo& info)
{
    if (!m_handle)
        return -1;
    // Cleared so that fields from an earlier or failed call are never printed as this stream's.
    info = {};
    const int rc = m_ex.shown("Zelvo_GetStreamInfo(0)", m_lib->Zelvo_GetStreamInfo(m_handle, 0, &info));
    if (rc == 0)
        say(std::string("  ") + stream_source_detail::codec_name(info.sub_type) + " " + std::to_string(info.width) +
            "x" + std::to_string(info.height) + " at " + std::to_string(info.frame_rate) + " fps, format data " +
            std::to_string(info.format_size) + " bytes");
    return rc;
}

int StreamSource::read(__Zelvo_Sample& sample)
{
    if (!m_handle)
        return -1;
    return again_while_busy([&] {
        // Reset on each retry so a busy answer leaves no stale buffer or size behind.
        sample = {};
        return m_lib->Zelvo_ReadSample(m_handle, &sample);
    });
}

bool StreamSource::read_pictures(size_t size, const std::vector<uint64_t>& at_ms, bool timed)
{
    for (uint64_t at : at_ms) {
        __Zelvo_Sample sample{};
        const int rc = read(sample);
        if (rc != 0)
            return m_ex.fail("Zelvo_ReadSample -> " + std::to_string(rc));
        say("  Zelvo_ReadSample -> 0: " + describe(sample, timed));
        // Each sample must pass three checks: its exact byte size, bit 1 of flags set for a key
        // frame, and, when timed, its time in whole milliseconds. For example, decode_time 400000
        // gives 40 ms. The first failing sample ends the loop.
        if (static_cast<size_t>(sample.size) != size || (sample.flags & 1) == 0 ||
            (timed && sample.decode_time / 10000 != at))
            return m_ex.fail("not the key frame of " + std::to_string(size) + " bytes" +
                             (timed ? " at " + std::to_string(at) + " ms" : std::string()));
    }
    return true;
}

int StreamSource::send(int type, const std::string& text)
{
    if (!m_handle)
        return -1;
    char shown_type[16];
    // The hex form is only for the printed line; 16 bytes hold any unsigned value with its "0x"
    // prefix.
    std::snprintf(shown_type, sizeof(shown_type), "0x%x", static_cast<unsigned>(type));
    const int rc = again_while_busy(
        [&] { return m_lib->Zelvo_SendMessage(m_handle, type, text.data(), static_cast<int>(text.size())); });
    return m_ex.shown(std::string("Zelvo_SendMessage(") + shown_type + ", " + printable(text) + ")", rc);
}

void StreamSource::close()
{
    if (!m_handle)
        return;
    // Close comes before Destroy, and the handle is nulled only after both, so a second close or
    // the destructor does nothing.
    m_lib->Zelvo_Close(m_handle);
    say("  Zelvo_Close()");
    m_lib->Zelvo_Destroy(m_handle);
    say("  Zelvo_Destroy()");
    m_handle = nullptr;
}

std::string StreamSource::describe(const __Zelvo_Sample& sample, bool timed)
{
    // Only formats the sample; read_pictures makes its own checks.
    std::string line = std::to_string(sample.size) + " bytes" + ((sample.flags & 1) ? ", key frame" : "");
    // Decode times count 100 ns.
    if (timed)
        line += ", at " + std::to_string(sample.decode_time / 10000) + " ms";
    return line;
}

} // namespace zvf_example
