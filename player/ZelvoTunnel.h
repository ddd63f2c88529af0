#pragma once

// The abstract stream source. It turns a "zelvo:" URL into a source of the
// right kind and carries what every kind shares: the URL's path and query,
// the read path behind Zelvo_ReadSample (the library-owned read buffer, the
// hold and replay of the first sample, the wait for the first key frame,
// throttled would-block logging, the optional sample dump), the stream start
// and stop messages, the common close and the log texts.
//
// A kind supplies the transport: open, read one sample, write one message,
// and its close. A new kind is a subclass in files of its own plus one row
// in the table of SourceKinds.cpp.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LogMask.h"
#include "SampleDump.h"
#include "zelvo_source.h"

class ZelvoTunnel {
public:
    virtual ~ZelvoTunnel();

    ZelvoTunnel(const ZelvoTunnel&) = delete;
    ZelvoTunnel& operator=(const ZelvoTunnel&) = delete;

    // Opens the transport; may block where the kind needs it.
    virtual int open() = 0;
    // Fills the record from the held first sample: 0, or -1 when none is held.
    virtual int get_stream_info(int index, __Zelvo_StreamInfo* info);
    // On entry buffer and size give the read buffer and its capacity. 0: one
    // sample is in the record (in that buffer, or in one of the kind's own
    // that it sets in buffer); 2: nothing now; 3: the waiting sample does
    // not fit; 1 or negative as in the interface.
    virtual int read(__Zelvo_Sample* sample) = 0;
    // Sends one message whose type is in itrack.
    virtual int write(const __Zelvo_Sample* sample) = 0;
    // The common close; kinds that override it run it where they need it.
    virtual void close();

    // A source of the kind the URL's path selects, with the URL parsed; null
    // for a URL that is not a stream URL or a kind whose factory fails.
    static std::unique_ptr<ZelvoTunnel> create(const char* url);
    // The name of the kind create() would build for the URL ("logo",
    // "debug", "camera", "rtsp", "rtsps", "local" or "p2p"), or null.
    static const char* kind_name(const char* url);
    // The login of an RTSP path, decoded. A user without a password has an
    // empty one.
    struct Login {
        std::string user;
        std::string password;

        // "user:password@" as a URL carries it: every character other than
        // a letter, a digit, "-", ".", "_" or "~" percent-encoded, so that
        // none can end the host part or the path.
        std::string encoded() const;
    };
    // A path with its query as set_path_query reads it: decoded, except
    // that the login of an RTSP path ("rtsp___user:password@host/...") is
    // found in the text as received, before decoding, and taken out, so
    // that a "/", "?", "#" or "@" of a decoded password can neither end the
    // host nor cut the path. The login is the one of the reading the
    // connection takes (logmask::read_url). The login is decoded as RFC
    // 3986 reads user information ("+" stands for itself), and only when
    // each "%" of it begins an escape of two hexadecimal digits that is no
    // NUL; else login_refusal names the form, and the login is kept as
    // written.
    struct Decoded {
        std::string text; // without the login and its "@"
        size_t login_at = std::string::npos; // where they stood in text
        Login login;
        // What another reading of the URL takes for a password, decoded:
        // kept out of the log as well.
        std::string other_password;
        // False for an RTSP path that names no valid host and port, or
        // whose host and port read otherwise once decoded.
        bool connectable = true;
        // Why the login of an RTSP path cannot be read, or null.
        const char* login_refusal = nullptr;
    };
    static Decoded decode(const char* text);

    // Parses the part of the URL after the scheme and its slashes.
    void set_path_query(const char* text);
    // The value of the first query pair named exactly name, else fallback.
    const char* query(const char* name, const char* fallback) const;
    // The path, or null once a close has emptied the query list.
    const char* path() const { return query("", nullptr); }
    // The login of an RTSP path, or null.
    const Login* login() const { return m_has_login ? &m_login : nullptr; }
    // Whether the URL names a host and port to connect to (always, but for
    // an RTSP path).
    bool connectable() const { return m_connectable; }
    // Why the URL's login cannot be read (the form, never the value), or
    // null: such a URL is not opened.
    const char* login_refusal() const { return m_login_refusal; }

    int start_stream(bool video);
    int read_sample(__Zelvo_Sample* sample);
    int send_message(int type, const char* data, int length);

    int get_stream_count() const { return 1; }
    int64_t get_duration() const { return -1; }
    int seek(uint64_t) { return -1; }

    void set_logger(Zelvo_Logger logger, void* context);
    // Hands a pooled text to the source's logger, which returns it.
    void debug_log(int level, const char* text);
    // For texts that belong to no source: always dropped.
    static void static_debug_log(int level, const char* text);
    // The logger of a source without one: drops the text.
    static void empty_log(void* context, int level, const char* text);

    // A pooled text of at most 1023 characters, formatted printf-style.
    static char* GetMsg(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Returns a text of GetMsg to the pool; null, foreign and already
    // returned texts are ignored.
    static void FreeLogMsg(const char* text);
    // Buffers the pool has made so far, and texts it refused to take back.
    static int log_buffers_made();
    static int log_buffers_refused();

    // The process-wide set-up and shut-down of the P2P platform.
    static int init();
    static void deinit();

    // The largest read buffer a source grows to, from the URL's
    // "max_frame_size" (bytes) within fixed bounds.
    int32_t growth_limit() const;

protected:
    ZelvoTunnel() = default;

    // GetMsg and debug_log in one.
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Codec, picture size, frame rate and format data of a first sample:
    // the stream-information parsers' part of get_stream_info.
    static void describe_first_sample(const __Zelvo_Sample& first, __Zelvo_StreamInfo* info);

private:
    int grow_read_buffer();
    void drop_read_buffer();

    std::string m_url; // decoded, then cut in place into the pieces m_query points at
    Login m_login;
    bool m_has_login = false;
    bool m_connectable = true;
    const char* m_login_refusal = nullptr;
    // The URL's credentials, kept out of the log until the source closes.
    logmask::Held m_secrets;
    std::vector<std::pair<const char*, const char*>> m_query;
    Zelvo_Logger m_logger = &ZelvoTunnel::empty_log;
    void* m_logger_context = nullptr;
    SampleDump m_dump;
    // Told on the first start: no logger exists yet while the URL is parsed.
    SampleDump::Notes m_url_notes;
    // Likewise the masking's line about credentials that holding the URL's
    // made it forget, when there is one.
    std::string m_forgetting_note;

    int32_t m_run = 0;
    // 0: waiting for the first key frame; while a first sample is held: the
    // deliveries of it that remain; else the would-block log threshold.
    int32_t m_read_state = 0;
    std::unique_ptr<unsigned char[]> m_buffer;
    int32_t m_capacity = 0;
    bool m_holding = false;
    __Zelvo_Sample m_held{};
};
