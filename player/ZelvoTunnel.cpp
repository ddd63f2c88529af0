// The source base: URL, reading and control.

#include "ZelvoTunnel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "LogMask.h"

namespace zelvo_tunnel_base {

constexpr int kStreamControl = ZELVO_MSG_STREAM_CONTROL;
constexpr int32_t kInitialCapacity = 48000;
// The read buffer grows by doubling while a waiting sample does not fit. A
// transport that keeps reporting a larger sample (a corrupt size, a hostile
// peer) must not grow it without end: growth stops once the buffer holds
// the URL's "max_frame_size", and never reaches past these bounds.
constexpr int64_t kGrowthFloor = 16 << 20;
constexpr int64_t kGrowthCeiling = 256 << 20;

int hex_digit(char c)
{
    return (c >= '0' && c <= '9') ? c - '0' : static_cast<unsigned char>(c | 0x20) - 87;
}

// '%' and two characters give one byte; a '%' with fewer than two
// characters after it is dropped; '+' gives a space.
std::string url_decode(std::string_view text)
{
    std::string out;
    const size_t n = text.size();
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c == '%') {
            if (i + 2 < n) {
                const unsigned high = static_cast<unsigned>(hex_digit(text[i + 1]));
                const unsigned low = static_cast<unsigned>(hex_digit(text[i + 2]));
                out.push_back(static_cast<char>(((high << 4) + low) & 0xff));
                i += 2;
            }
        } else if (c == '+') {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// A login's decoding is stricter than the rest of the URL's: "+" stands for
// itself, as RFC 3986 reads a URL's user information (a camera's password
// may hold one), and a "%" must begin an escape of two hexadecimal digits
// that is no NUL, or the login is refused: decoded loosely, it would become
// another login than the one written. The form refused, or null.
const char* login_decoded(std::string_view text, std::string& out)
{
    out.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size() || !is_hex_digit(text[i + 1]) || !is_hex_digit(text[i + 2]))
            return "a \"%\" without two hexadecimal digits after it (a \"%\" itself is written \"%25\")";
        const int byte = hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]);
        if (byte == 0)
            return "\"%00\", a NUL, which no login holds";
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    return nullptr;
}

std::string url_encoded(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out.push_back(ch);
        else
            out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
    return out;
}

bool power_of_two(int32_t n)
{
    return n > 0 && (n & (n - 1)) == 0;
}

bool is_key(const __Zelvo_Sample& sample)
{
    return (sample.flags & 1) != 0;
}

// The masking's line about credentials it forgot, caught on the thread that
// changes a source's held credentials, so that it goes to that source's log
// like its other lines rather than to the host's standard error. Plain data:
// nothing runs at a thread's end.
thread_local bool t_catching = false;
thread_local char t_forgetting[256];

void catch_forgetting(const char* line)
{
    if (t_catching)
        std::snprintf(t_forgetting, sizeof(t_forgetting), "%s", line);
}

// Set as the library loads.
const bool kForgettingCaught = (logmask::set_forgetting_notice(&catch_forgetting), true);

// Runs a change of held credentials; the masking's line it caused, if any.
template <typename Change>
std::string forgetting_during(Change&& change)
{
    t_forgetting[0] = '\0';
    t_catching = true;
    change();
    t_catching = false;
    return t_forgetting;
}

// The credentials of a URL, decoded but not yet cut into its pieces, held
// so that no line of this library shows them while the source has them:
// the P2P key and password, the LAN login's password and an RTSP login's
// password, with what another reading of it takes for one.
void hold_url_secrets(const std::string& decoded, const ZelvoTunnel::Login* login, const std::string& other_password,
                      logmask::Held& held)
{
    std::string_view found[3];
    const size_t question = decoded.find('?');
    if (question != std::string::npos) {
        for (size_t at = question + 1; at < decoded.size();) {
            const size_t amp = std::min(decoded.find('&', at), decoded.size());
            const std::string_view piece = std::string_view(decoded).substr(at, amp - at);
            if (piece.compare(0, 8, "authkey=") == 0)
                found[0] = piece.substr(8);
            else if (piece.compare(0, 7, "passwd=") == 0)
                found[1] = piece.substr(7);
            at = amp + 1;
        }
    }
    if (login != nullptr)
        found[2] = login->password;
    held.hold({found[0], found[1], found[2], other_password});
}

// Runs are counted for weeks of polling without wrapping around.
void count_up(int32_t& run)
{
    if (run < INT32_MAX)
        ++run;
}

} // namespace zelvo_tunnel_base

using namespace zelvo_tunnel_base;

ZelvoTunnel::~ZelvoTunnel() = default;

std::string ZelvoTunnel::Login::encoded() const
{
    // Always with its ":": a camera reads a user alone as no password
    // given, not as an empty one.
    return url_encoded(user) + ":" + url_encoded(password) + "@";
}

ZelvoTunnel::Decoded ZelvoTunnel::decode(const char* text)
{
    constexpr size_t npos = logmask::UrlAuthority::npos;
    Decoded decoded;
    const std::string_view received(text);
    for (const std::string_view kind : {std::string_view("rtsp___"), std::string_view("rtsps___")}) {
        if (received.compare(0, kind.size(), kind) != 0)
            continue;
        // The reading of where the URL connects that the log's masking uses.
        const std::string_view rest = received.substr(kind.size());
        const logmask::UrlReadings readings = logmask::read_url(rest);
        const logmask::UrlAuthority& reading = readings.connection();
        const logmask::UrlAuthority& other = &reading == &readings.standard ? readings.fallback : readings.standard;
        if (other.login_end != npos && other.password_begin != npos)
            decoded.other_password =
                url_decode(rest.substr(other.password_begin, other.login_end - other.password_begin));
        // The module reads the host and port decoded: they must name the
        // same ones. A percent-encoded octet of a host is data, so decoding
        // may add none of the characters that part an authority (a port's
        // ":", an address's brackets, a login's "@", a path's "/"): then
        // the decoded text parts where the text as received does, and
        // must still read as a valid host and port.
        const size_t authority_end = reading.port_end != npos ? reading.port_end : reading.host_end;
        const std::string_view raw = rest.substr(reading.host_begin, authority_end - reading.host_begin);
        const std::string authority = url_decode(raw);
        auto parts = [](std::string_view text) {
            return std::count_if(text.begin(), text.end(),
                                 [](char c) { return std::string_view(":@[]/?#").find(c) != std::string_view::npos; });
        };
        decoded.connectable =
            reading.valid && parts(authority) == parts(raw) && logmask::read_url(authority).standard.valid;
        const size_t at = reading.login_end;
        if (at == npos || at == 0)
            break;
        const size_t password = reading.password_begin;
        const std::string_view user = rest.substr(0, password != npos ? password - 1 : at);
        const std::string_view secret = password != npos ? rest.substr(password, at - password) : std::string_view();
        decoded.login_refusal = login_decoded(user, decoded.login.user);
        if (decoded.login_refusal == nullptr)
            decoded.login_refusal = login_decoded(secret, decoded.login.password);
        if (decoded.login_refusal != nullptr) {
            // Never sent; held as written, so that no line shows it.
            decoded.login.user = std::string(user);
            decoded.login.password = std::string(secret);
        }
        decoded.login_at = kind.size();
        decoded.text = std::string(kind) + url_decode(rest.substr(at + 1));
        return decoded;
    }
    decoded.text = url_decode(received);
    return decoded;
}

void ZelvoTunnel::set_path_query(const char* text)
{
    Decoded decoded = decode(text);
    m_url = std::move(decoded.text);
    m_login = std::move(decoded.login);
    m_has_login = decoded.login_at != std::string::npos;
    m_connectable = decoded.connectable;
    m_login_refusal = decoded.login_refusal;
    m_forgetting_note = forgetting_during(
        [this, &decoded] { hold_url_secrets(m_url, login(), decoded.other_password, m_secrets); });
    m_query.clear();
    // Decoding comes first, so an encoded '?', '&' or '=' separates like a
    // plain one. The pieces are cut in place: m_url is never resized again.
    char* url = m_url.data();
    m_query.emplace_back("", url);
    char* rest = std::strchr(url, '?');
    if (rest != nullptr) {
        *rest++ = '\0';
        while (rest != nullptr) {
            char* piece = rest;
            rest = std::strchr(rest, '&');
            if (rest != nullptr)
                *rest++ = '\0';
            char* equals = std::strchr(piece, '=');
            if (equals == nullptr)
                continue;
            *equals = '\0';
            m_query.emplace_back(piece, equals + 1);
        }
    }
    m_logger = &ZelvoTunnel::empty_log;
    m_logger_context = nullptr;
    m_url_notes = m_dump.setup(const_cast<char*>(query("dump", nullptr)),
                               query("dump_h264", nullptr) != nullptr || query("dump_info", nullptr) != nullptr);
}

const char* ZelvoTunnel::query(const char* name, const char* fallback) const
{
    for (const auto& [key, value] : m_query) {
        if (std::strcmp(key, name) == 0)
            return value;
    }
    return fallback;
}

int32_t ZelvoTunnel::growth_limit() const
{
    int64_t limit = kGrowthFloor;
    if (const char* text = query("max_frame_size", nullptr)) {
        const long long wanted = std::strtoll(text, nullptr, 10);
        if (wanted > limit)
            limit = wanted < kGrowthCeiling ? wanted : kGrowthCeiling;
    }
    return static_cast<int32_t>(limit);
}

int ZelvoTunnel::grow_read_buffer()
{
    if (m_capacity >= growth_limit()) {
        log(1, "[ZelvoTunnel::read_sample] sample larger than %d bytes refused", m_capacity);
        return -1;
    }
    log(2, "[ZelvoTunnel::read_sample] buffer limit [%d]", m_capacity);
    const int32_t capacity = m_capacity * 2;
    m_buffer.reset();
    m_buffer.reset(new (std::nothrow) unsigned char[static_cast<size_t>(capacity)]);
    if (!m_buffer) {
        m_capacity = 0;
        log(1, "[ZelvoTunnel::read_sample] no memory for %d bytes", capacity);
        return -1;
    }
    m_capacity = capacity;
    return 2;
}

void ZelvoTunnel::drop_read_buffer()
{
    m_holding = false;
    m_buffer.reset();
    m_capacity = 0;
}

int ZelvoTunnel::start_stream(bool video)
{
    if (!m_buffer) {
        if (m_url_notes.warning != nullptr)
            log(2, "%s", m_url_notes.warning);
        if (m_url_notes.refusal != nullptr)
            log(1, "%s", m_url_notes.refusal);
        m_url_notes = {};
        if (!m_forgetting_note.empty())
            log(2, "%s", m_forgetting_note.c_str());
        m_forgetting_note.clear();
        if (video) {
            const int result = send_message(kStreamControl, "start", 0);
            if (result == 2)
                return 2;
            if (result != 0) {
                log(1, "ZelvoTunnel::start_stream [%d]", result);
                return result;
            }
            m_query.emplace_back("video", "true");
        } else {
            m_read_state = 2;
        }
        m_buffer.reset(new (std::nothrow) unsigned char[kInitialCapacity]);
        if (!m_buffer) {
            log(1, "ZelvoTunnel::start_stream no memory for the read buffer");
            return -1;
        }
        m_capacity = kInitialCapacity;
        return video ? 2 : 0;
    }
    if (m_holding)
        return 0;
    __Zelvo_Sample sample{};
    int result = 2;
    do {
        result = read_sample(&sample);
    } while (result == 2 && sample.size != 0);
    if (result != 0)
        return result;
    m_held = sample;
    m_holding = true;
    m_read_state = 1;
    log(1, "ZelvoTunnel::start_stream ok");
    return 0;
}

int ZelvoTunnel::read_sample(__Zelvo_Sample* sample)
{
    if (m_holding) {
        *sample = m_held;
        if (--m_read_state <= 0) {
            m_holding = false;
            m_read_state = 2;
        }
        return 0;
    }
    if (!m_buffer) {
        // Not started (or closed): a kind must never read into no buffer.
        log(1, "[ZelvoTunnel::read_sample] not started");
        return -1;
    }
    sample->buffer = m_buffer.get();
    sample->size = m_capacity;
    const int result = read(sample);
    if (result == 0) {
        m_dump.write(*sample);
        if (m_read_state == 0) {
            if (is_key(*sample)) {
                m_read_state = 2;
                m_run = 0;
                return 0;
            }
            count_up(m_run);
            if (m_run <= 63 || power_of_two(m_run))
                log(3, "[ZelvoTunnel::read_sample] Drop initial non-iframe [%d]", m_run);
            return 2;
        }
        if (m_run >= m_read_state / 2) {
            m_run = 0;
        } else {
            m_read_state = 2;
            m_run = 0;
        }
        return 0;
    }
    if (result == 2) {
        count_up(m_run);
        if (m_read_state == 0) {
            if (m_run <= 63 || power_of_two(m_run))
                log(3, "[ZelvoTunnel::read_sample] would block [%d]", m_run);
        } else if (m_run == m_read_state) {
            log(3, "[ZelvoTunnel::read_sample] would block [%d]", m_run);
            // Doubling stops short of overflow; runs that long are logged no more.
            if (m_read_state <= INT32_MAX / 2)
                m_read_state *= 2;
        }
        sample->size = 0;
        return 2;
    }
    if (result == 3)
        return grow_read_buffer();
    log(1, "[ZelvoTunnel::read_sample] buffer=%p size=%d", static_cast<void*>(m_buffer.get()), m_capacity);
    log(1, "[ZelvoTunnel::read_sample] error [%d]", result);
    return result;
}

int ZelvoTunnel::send_message(int type, const char* data, int length)
{
    if (length < 0 || (data == nullptr && length > 0))
        return -1;
    __Zelvo_Sample sample{};
    sample.itrack = type;
    sample.size = length;
    sample.flags = 0;
    sample.buffer = reinterpret_cast<const unsigned char*>(data);
    sample.decode_time = 0;
    return write(&sample);
}

void ZelvoTunnel::close()
{
    log(1, "[ZelvoTunnel::close]");
    const char* video = query("video", nullptr);
    if (video != nullptr && std::strcmp(video, "true") == 0) {
        send_message(kStreamControl, "stop", 0);
        m_query.clear();
    }
    m_dump.close();
    drop_read_buffer();
    const std::string forgetting = forgetting_during([this] { m_secrets.let_go(); });
    if (!forgetting.empty())
        log(2, "%s", forgetting.c_str());
    // Started again after a close, the stream waits for a key frame anew.
    m_read_state = 0;
    m_run = 0;
}

int ZelvoTunnel::get_stream_info(int /*index*/, __Zelvo_StreamInfo* info)
{
    if (!m_holding || info == nullptr)
        return -1;
    log(1, "[ZelvoTunnel::get_stream_info]");
    info->type = 0;
    describe_first_sample(m_held, info);
    // The held first sample is delivered by the next two reads.
    m_read_state = 2;
    if (const char* max_frame_size = query("max_frame_size", nullptr)) {
        const long value = std::strtol(max_frame_size, nullptr, 10);
        info->max_frame_size = static_cast<int32_t>(value < INT32_MIN ? INT32_MIN : value > INT32_MAX ? INT32_MAX : value);
    }
    return 0;
}
