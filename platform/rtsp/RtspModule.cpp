// liblive555.so: our RTSP module over FFmpeg's libavformat, loaded by
// libZelvoSource from its own directory.
//
// Open resolves the camera's host name and sets the session up (DESCRIBE,
// SETUP, PLAY) on the caller's thread, bounded by the socket time-out and
// by an overall deadline; Loop reads pictures on the source's loop thread
// and hands each one over as a block.
// Only the loop thread touches the demuxer once Open has returned, so Close
// merely raises a flag that the demuxer's interrupt callback reports, and
// the session is torn down where Loop ends (or in Destroy when Loop never
// ran).
//
// A camera's redirect (a 3xx answer with a Location) is followed by
// libavformat inside its own open, with the URL's login, and it offers no
// option against that. It puts the Location into the context's URL before
// it connects there, so the interrupt callback sees the change and ends the
// open before any request goes out: a login goes only to the host and port
// its URL names. A redirect within the camera (the same scheme, host and
// port) goes on.
//
// The module never installs a process-wide FFmpeg log callback: the host
// may use FFmpeg itself. Its own events go to the per-session logger. Nor
// does it let libavformat run its H.264 parser, which prints on stderr
// whenever a read ends behind an access unit delimiter (at every close of
// a camera that sends them): it puts each picture together itself from the
// RTP payloads of its access unit.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/time.h>
}

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <strings.h>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "StartThread.h"
#include "H264AccessUnit.h"
#include "RtspHost.h"
#include "zelvo_rtsp_module.h"

namespace zelvo_rtsp {

// Socket I/O and connection time-out: a camera that stays silent this long
// has gone.
constexpr const char* kSocketTimeoutUs = "5000000";
// Only the protocols an RTSP session needs: a crafted URL, redirect or
// session description must never reach a file or another protocol.
constexpr const char* kProtocols = "rtsp,rtsps,rtp,udp,tcp,tls";
// The whole of Open, the host name's resolution included: the socket
// time-out only stops a silent server, not one that keeps talking without
// ever finishing its answer (a byte at a time, endless header lines,
// requests of its own), nor a resolver that does not answer, and Open runs
// on the host's thread.
constexpr int64_t kOpenDeadlineUs = 15000000;
// Time the session's TEARDOWN may take once the loop is ending.
constexpr int64_t kTeardownUs = 200000;
constexpr int kVideoTrack = 0;
// The largest H.264 picture put together; a camera that sends more under
// one timestamp loses that picture (camera pictures are a few MB at most).
constexpr size_t kMaxPictureBytes = 32u << 20;

struct Packets {
    std::mutex mutex;
    // Every buffer handed out and not given back, by its first byte.
    std::unordered_map<const void*, AVPacket*> lent;
};

// The RTP payloads of the H.264 picture being received: all of them carry
// its timestamp. A payload of another timestamp begins the next picture,
// and so does one whose first unit begins an access unit: libavformat
// gives a stream's first two pictures one timestamp when the camera's
// first RTP timestamp is 0.
struct Picture {
    std::vector<AVPacket*> parts;
    int64_t pts = AV_NOPTS_VALUE;
    size_t bytes = 0;
    bool has_slice = false;
    // The picture grew past kMaxPictureBytes: the rest of it is dropped.
    bool dropping = false;
};

} // namespace zelvo_rtsp

using namespace zelvo_rtsp;

struct Live555Tunnel {
    Live555Tunnel_Logger logger = nullptr;
    void* logger_context = nullptr;
    Live555Tunnel_BlockCallback on_block = nullptr;
    void* block_context = nullptr;

    // The demuxer: made by Open, used by the loop thread, freed where the
    // loop ends or by Destroy.
    AVFormatContext* input = nullptr;
    int video = -1;
    AVCodecID codec = AV_CODEC_ID_NONE;
    ParameterSets stream_sets;
    ParameterSets description_sets;
    Picture picture;
    // A parameter set was dropped for its size: said once a session, as a
    // camera may send such sets with every key frame.
    bool told_large_sets = false;
    bool opened = false;
    bool loop_ran = false;

    std::atomic<bool> closing{false};
    std::atomic<const char*> stop{nullptr};
    // Non-zero while Open runs: the time (av_gettime_relative) after which
    // the interrupt callback ends it.
    std::atomic<int64_t> open_deadline{0};
    std::atomic<bool> open_expired{false};
    // While Open runs, on its thread only: the URL handed to libavformat,
    // and where a redirect elsewhere pointed (host and port, for the log),
    // which ends the open.
    std::string opening;
    std::string redirected_to;
    // Non-zero while the session is torn down: the time (av_gettime_relative)
    // after which the interrupt callback gives up on the server.
    std::atomic<int64_t> teardown_deadline{0};
    std::atomic<int> last_error{0};

    Packets packets;
};

namespace zelvo_rtsp {

void note(Live555Tunnel* t, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

void note(Live555Tunnel* t, int level, const char* format, ...)
{
    if (t->logger == nullptr)
        return;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    t->logger(t->logger_context, level, text);
}

std::string error_text(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof(text));
    return text;
}

void tell_large_sets(Live555Tunnel* t, size_t dropped)
{
    if (dropped == 0 || t->told_large_sets)
        return;
    t->told_large_sets = true;
    note(t, 2, "[RtspModule] %zu parameter sets of more than %zu bytes dropped, and any later ones", dropped,
         ParameterSets::kMaxSetBytes);
}

// The scheme, host and port of an rtsp:// or rtsps:// URL as libavformat
// connects to them (host_span's reading), the host without brackets and
// the port as written ("" when none is given); false for a URL without
// "://".
struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
};

bool origin_of(const std::string& url, Origin& origin)
{
    const size_t separator = url.find("://");
    if (separator == std::string::npos)
        return false;
    const auto [begin, end] = host_span(url);
    const size_t path = std::min(url.find_first_of("/?#", separator + 3), url.size());
    size_t after = std::min(end, url.size());
    if (after < url.size() && url[after] == ']')
        ++after;
    origin.scheme = url.substr(0, separator);
    origin.host = url.substr(begin, std::min(end, url.size()) - begin);
    origin.port = after < path && url[after] == ':' ? url.substr(after + 1, path - after - 1) : "";
    return true;
}

bool same_origin(const Origin& a, const Origin& b)
{
    return strcasecmp(a.scheme.c_str(), b.scheme.c_str()) == 0 && strcasecmp(a.host.c_str(), b.host.c_str()) == 0 &&
           a.port == b.port;
}

// "host:port" for the log, from a camera's Location: only what a host or a
// port may hold, at most 255 characters; nothing of a login.
std::string shown_origin(const Origin& origin)
{
    const bool ipv6 = origin.host.find(':') != std::string::npos;
    std::string text = (ipv6 ? "[" + origin.host + "]" : origin.host) + (origin.port.empty() ? "" : ":" + origin.port);
    text.resize(std::min<size_t>(text.size(), 255));
    for (char& c : text) {
        if (std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~%:[]", c) == nullptr ||
            c == '\0')
            c = '?';
    }
    return text;
}

// True once, while Open runs, libavformat has taken a redirect to another
// scheme, host or port than the URL opened.
bool redirected_elsewhere(Live555Tunnel* t)
{
    if (!t->redirected_to.empty())
        return true;
    if (t->input == nullptr || t->input->url == nullptr || t->opening.empty() || t->opening == t->input->url)
        return false;
    Origin opened;
    Origin now;
    const std::string location = t->input->url;
    if (!origin_of(t->opening, opened))
        return false;
    if (origin_of(location, now) && same_origin(opened, now)) {
        t->opening = location; // within the camera: nothing to check until the next redirect
        return false;
    }
    t->redirected_to = origin_of(location, now) ? shown_origin(now) : "a place that is no URL";
    if (t->redirected_to.empty())
        t->redirected_to = "no host";
    return true;
}

bool stop_requested(Live555Tunnel* t)
{
    if (t->closing.load(std::memory_order_acquire))
        return true;
    const char* stop = t->stop.load(std::memory_order_acquire);
    return stop != nullptr && __atomic_load_n(stop, __ATOMIC_ACQUIRE) != 0;
}

// Polled by libavformat while it waits on the network (every 100 ms at most).
int interrupted(void* opaque)
{
    auto* t = static_cast<Live555Tunnel*>(opaque);
    const int64_t deadline = t->teardown_deadline.load(std::memory_order_acquire);
    if (deadline != 0)
        return av_gettime_relative() > deadline;
    const int64_t open_by = t->open_deadline.load(std::memory_order_acquire);
    if (open_by != 0 && av_gettime_relative() > open_by) {
        t->open_expired.store(true, std::memory_order_release);
        return 1;
    }
    if (open_by != 0 && redirected_elsewhere(t))
        return 1;
    return stop_requested(t) ? 1 : 0;
}

bool scheme_allowed(const char* url)
{
    return strncasecmp(url, "rtsp://", 7) == 0 || strncasecmp(url, "rtsps://", 8) == 0;
}

// A name looked up on a thread of its own: the C library's resolver cannot
// be interrupted, and waits for a resolver that does not answer as long as
// its own time-outs say. The thread ends on its own, whenever the lookup
// does; Open waits for it only within its deadline.
struct Lookup {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int status = EAI_FAIL;
    std::vector<std::string> addresses; // numeric, in the resolver's order
};

void look_up(std::shared_ptr<Lookup> lookup, std::string name)
{
    // Enough for any camera's name; the rest of a long answer is not tried.
    constexpr size_t kMaxAddresses = 8;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int status = getaddrinfo(name.c_str(), nullptr, &hints, &found);
    std::vector<std::string> addresses;
    for (const addrinfo* at = status == 0 ? found : nullptr; at != nullptr && addresses.size() < kMaxAddresses;
         at = at->ai_next) {
        char address[NI_MAXHOST] = {};
        if (getnameinfo(at->ai_addr, at->ai_addrlen, address, sizeof(address), nullptr, 0, NI_NUMERICHOST) == 0 &&
            std::find(addresses.begin(), addresses.end(), address) == addresses.end())
            addresses.emplace_back(address);
    }
    if (found != nullptr)
        freeaddrinfo(found);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->status = status != 0 ? status : addresses.empty() ? EAI_NONAME : 0;
    lookup->addresses = std::move(addresses);
    lookup->done = true;
    lookup->finished.notify_all();
}

// The URLs to try for the camera, its host name resolved to each of its
// numeric addresses in turn, which libavformat then takes as they are: its
// own resolution does not look at the interrupt callback. 0, or a failure
// code (the deadline's or a close's interrupt, or a name that does not
// resolve).
int with_numeric_host(Live555Tunnel* t, const std::string& url, std::vector<std::string>& targets)
{
    targets = {url};
    const auto [begin, end] = host_span(url);
    const std::string name = url.substr(begin, end - begin);
    addrinfo numeric_only{};
    numeric_only.ai_flags = AI_NUMERICHOST;
    addrinfo* numeric = nullptr;
    if (name.empty() || getaddrinfo(name.c_str(), nullptr, &numeric_only, &numeric) == 0) {
        if (numeric != nullptr)
            freeaddrinfo(numeric);
        return 0; // nothing to resolve (no host: libavformat says so)
    }

    auto lookup = std::make_shared<Lookup>();
    try {
        zvf_threads::start(&look_up, lookup, name).detach();
    } catch (const std::system_error&) {
        note(t, 1, "[RtspModule::open] no thread to resolve the camera's host");
        return AVERROR(EAGAIN);
    }
    std::vector<std::string> addresses;
    int status = 0;
    {
        std::unique_lock<std::mutex> lock(lookup->mutex);
        while (!lookup->done) {
            if (interrupted(t))
                return AVERROR_EXIT;
            lookup->finished.wait_for(lock, std::chrono::milliseconds(100));
        }
        status = lookup->status;
        addresses = std::move(lookup->addresses);
    }
    if (status != 0) {
        note(t, 1, "[RtspModule::open] the camera's host does not resolve: %s", gai_strerror(status));
        return AVERROR(EIO);
    }
    const bool bracketed = begin > 0 && url[begin - 1] == '[';
    targets.clear();
    for (const std::string& address : addresses) {
        const bool ipv6 = address.find(':') != std::string::npos;
        targets.push_back(url);
        targets.back().replace(begin, end - begin, ipv6 && !bracketed ? "[" + address + "]" : address);
    }
    return 0;
}

// Sets the session up at one URL; on failure libavformat has freed the
// demuxer.
int open_input(Live555Tunnel* t, const std::string& url)
{
    t->input = avformat_alloc_context();
    if (t->input == nullptr)
        return AVERROR(ENOMEM);
    t->opening = url;
    t->input->interrupt_callback.callback = &interrupted;
    t->input->interrupt_callback.opaque = t;
    t->input->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtsp_transport", "tcp", 0);
    av_dict_set(&options, "timeout", kSocketTimeoutUs, 0);
    av_dict_set(&options, "allowed_media_types", "video", 0);
    av_dict_set(&options, "protocol_whitelist", kProtocols, 0);
    const int opened = avformat_open_input(&t->input, url.c_str(), av_find_input_format("rtsp"), &options);
    av_dict_free(&options);
    return opened;
}

void tear_down(Live555Tunnel* t)
{
    if (t->input == nullptr)
        return;
    // The interrupt now only bounds the TEARDOWN request's time.
    t->teardown_deadline.store(av_gettime_relative() + kTeardownUs, std::memory_order_release);
    avformat_close_input(&t->input);
}

void deliver_result(Live555Tunnel* t, int result)
{
    Live555Block block{};
    block.track = kVideoTrack;
    block.result = result;
    if (t->on_block != nullptr)
        t->on_block(t->block_context, &block);
}

uint64_t timestamp_of(const AVPacket* packet, AVRational time_base)
{
    int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
    if (pts == AV_NOPTS_VALUE)
        return 0;
    const int64_t ticks = av_rescale_q(pts, time_base, AVRational{1, 10000000});
    return ticks > 0 ? static_cast<uint64_t>(ticks) : 0;
}

// Hands one whole picture to the block callback; the packet's data is lent
// until FreeBuffer.
void deliver_packet(Live555Tunnel* t, AVPacket* packet)
{
    const uint64_t timestamp = timestamp_of(packet, t->input->streams[t->video]->time_base);
    bool key = t->codec == AV_CODEC_ID_MJPEG;
    AVPacket* lent = av_packet_alloc();
    if (lent == nullptr) {
        av_packet_unref(packet);
        return;
    }
    const uint8_t* data = packet->data;
    size_t size = static_cast<size_t>(packet->size);
    if (t->codec == AV_CODEC_ID_H264) {
        ShapedUnit shaped = shape_access_unit(packet->data, size, t->stream_sets, t->description_sets);
        tell_large_sets(t, shaped.dropped_sets);
        key = shaped.key;
        if (shaped.is_rebuilt) {
            if (shaped.size > INT32_MAX || av_new_packet(lent, static_cast<int>(shaped.size)) < 0) {
                av_packet_free(&lent);
                av_packet_unref(packet);
                return;
            }
            std::memcpy(lent->data, shaped.rebuilt.data(), shaped.size);
            av_packet_unref(packet);
            data = lent->data;
        } else {
            av_packet_move_ref(lent, packet);
            data = lent->data + shaped.offset;
        }
        size = shaped.size;
    } else {
        av_packet_move_ref(lent, packet);
        data = lent->data;
    }
    if (size == 0 || t->on_block == nullptr) {
        av_packet_free(&lent);
        return;
    }

    Live555Block block{};
    block.size = static_cast<int32_t>(size);
    block.track = kVideoTrack;
    block.flags = key ? 1 : 0;
    block.buffer = data;
    block.timestamp = timestamp;
    {
        std::lock_guard<std::mutex> lock(t->packets.mutex);
        t->packets.lent[data] = lent;
    }
    // No lock of ours is held: the callback may give buffers back at once.
    t->on_block(t->block_context, &block);
}

void drop_picture(Picture& picture)
{
    for (AVPacket*& part : picture.parts)
        av_packet_free(&part);
    picture.parts.clear();
    picture.bytes = 0;
}

// Hands over the H.264 picture received so far, as one packet.
void finish_picture(Live555Tunnel* t)
{
    Picture& picture = t->picture;
    if (picture.parts.empty())
        return;
    AVPacket* whole = nullptr;
    if (picture.parts.size() == 1) {
        whole = picture.parts.front();
        picture.parts.clear();
    } else if ((whole = av_packet_alloc()) != nullptr && av_new_packet(whole, static_cast<int>(picture.bytes)) == 0) {
        uint8_t* at = whole->data;
        for (const AVPacket* part : picture.parts) {
            std::memcpy(at, part->data, static_cast<size_t>(part->size));
            at += part->size;
        }
        whole->pts = picture.pts;
        whole->stream_index = t->video;
    } else {
        av_packet_free(&whole);
    }
    drop_picture(picture);
    if (whole != nullptr)
        deliver_packet(t, whole);
    av_packet_free(&whole);
}

// Takes one RTP payload of an H.264 stream (a unit, a few of them, or a
// fragment of one, as libavformat hands them out); a payload that begins
// the next picture first hands over the one before it.
void take_payload(Live555Tunnel* t, AVPacket* packet)
{
    Picture& picture = t->picture;
    const PayloadStart start = read_payload(packet->data, static_cast<size_t>(packet->size));
    if (packet->pts != picture.pts || (picture.has_slice && start.begins_unit)) {
        finish_picture(t);
        picture.pts = packet->pts;
        picture.has_slice = false;
        picture.dropping = false;
    }
    picture.has_slice = picture.has_slice || start.has_slice;
    const size_t size = static_cast<size_t>(packet->size);
    if (!picture.dropping && picture.bytes + size > kMaxPictureBytes) {
        note(t, 2, "[RtspModule::loop] a picture of more than %zu bytes dropped", kMaxPictureBytes);
        drop_picture(picture);
        picture.dropping = true;
    }
    AVPacket* part = picture.dropping ? nullptr : av_packet_alloc();
    if (part == nullptr) {
        av_packet_unref(packet);
        return;
    }
    av_packet_move_ref(part, packet);
    picture.parts.push_back(part);
    picture.bytes += size;
}

void free_all(Live555Tunnel* t)
{
    std::unordered_map<const void*, AVPacket*> lent;
    {
        std::lock_guard<std::mutex> lock(t->packets.mutex);
        lent.swap(t->packets.lent);
    }
    for (auto& [buffer, packet] : lent)
        av_packet_free(&packet);
}

int find_video(Live555Tunnel* t)
{
    for (unsigned i = 0; i < t->input->nb_streams; ++i) {
        AVStream* stream = t->input->streams[i];
        const AVCodecParameters* codec = stream->codecpar;
        if (t->video < 0 && codec->codec_type == AVMEDIA_TYPE_VIDEO &&
            (codec->codec_id == AV_CODEC_ID_H264 || codec->codec_id == AV_CODEC_ID_MJPEG)) {
            t->video = static_cast<int>(i);
            t->codec = codec->codec_id;
        } else {
            stream->discard = AVDISCARD_ALL;
        }
    }
    return t->video;
}

} // namespace zelvo_rtsp

extern "C" {

int Live555Tunnel_Create(Live555Tunnel** tunnel)
{
    if (tunnel == nullptr)
        return AVERROR(EINVAL);
    auto* t = new (std::nothrow) Live555Tunnel;
    if (t == nullptr)
        return AVERROR(ENOMEM);
    avformat_network_init();
    *tunnel = t;
    return 0;
}

void Live555Tunnel_SetLogger(Live555Tunnel* tunnel, Live555Tunnel_Logger logger, void* context)
{
    if (tunnel == nullptr)
        return;
    tunnel->logger = logger;
    tunnel->logger_context = context;
}

void Live555Tunnel_SetBlockCallback(Live555Tunnel* tunnel, Live555Tunnel_BlockCallback callback, void* context)
{
    if (tunnel == nullptr)
        return;
    tunnel->on_block = callback;
    tunnel->block_context = context;
}

int Live555Tunnel_Open(Live555Tunnel* tunnel, const char* url)
{
    if (tunnel == nullptr || url == nullptr)
        return AVERROR(EINVAL);
    Live555Tunnel* t = tunnel;
    if (t->opened || t->closing.load()) {
        note(t, 1, "[RtspModule::open] the session is already open or closed");
        t->last_error = AVERROR(EINVAL);
        return t->last_error;
    }
    if (!scheme_allowed(url)) {
        note(t, 1, "[RtspModule::open] only rtsp:// and rtsps:// URLs are opened");
        t->last_error = AVERROR_PROTOCOL_NOT_FOUND;
        return t->last_error;
    }

    t->open_expired.store(false, std::memory_order_release);
    t->redirected_to.clear();
    t->opening.clear();
    t->open_deadline.store(av_gettime_relative() + kOpenDeadlineUs, std::memory_order_release);
    std::vector<std::string> targets;
    int opened = with_numeric_host(t, url, targets);
    // The camera's addresses in turn, as libavformat tries those of a name
    // it resolves, until one sets the session up or the time is up.
    for (size_t i = 0; opened == 0 && i < targets.size(); ++i) {
        opened = open_input(t, targets[i]);
        if (opened == 0 || i + 1 == targets.size() || interrupted(t))
            break;
        note(t, 2, "[RtspModule::open] the camera's address %zu of %zu failed: %s", i + 1, targets.size(),
             error_text(opened).c_str());
        opened = 0;
    }
    t->open_deadline.store(0, std::memory_order_release);
    if (opened < 0) {
        // Whatever code the interrupted step chose, the deadline ended it.
        if (t->open_expired.load(std::memory_order_acquire)) {
            note(t, 1, "[RtspModule::open] no session within %d s", static_cast<int>(kOpenDeadlineUs / 1000000));
            opened = AVERROR(ETIMEDOUT);
        } else if (!t->redirected_to.empty()) {
            note(t, 1,
                 "[RtspModule::open] the camera redirected to %s; a redirect to another host or port is not "
                 "followed: a login goes only to the host and port of its URL",
                 t->redirected_to.c_str());
            opened = AVERROR(EACCES);
        } else {
            note(t, 1, "[RtspModule::open] failed: %s [%d]", error_text(opened).c_str(), opened);
        }
        t->last_error = opened;
        return opened;
    }
    if (find_video(t) < 0) {
        note(t, 1, "[RtspModule::open] the camera offers no H.264 or Motion JPEG video");
        tear_down(t);
        t->last_error = AVERROR_STREAM_NOT_FOUND;
        return t->last_error;
    }
    const AVCodecParameters* codec = t->input->streams[t->video]->codecpar;
    if (t->codec == AV_CODEC_ID_H264 && codec->extradata != nullptr && codec->extradata_size > 0) {
        const size_t size = static_cast<size_t>(codec->extradata_size);
        const auto units = split_annexb(codec->extradata, size);
        tell_large_sets(t, t->description_sets.learn(codec->extradata, size, units));
    }
    t->opened = true;
    note(t, 3, "[RtspModule::open] %s video, libavformat %s", avcodec_get_name(t->codec), av_version_info());
    return 0;
}

void Live555Tunnel_Loop(Live555Tunnel* tunnel, const char* stop)
{
    if (tunnel == nullptr)
        return;
    Live555Tunnel* t = tunnel;
    t->stop.store(stop, std::memory_order_release);
    if (!t->opened || t->loop_ran || t->input == nullptr) {
        note(t, 1, "[RtspModule::loop] no open session");
        return;
    }
    t->loop_ran = true;
    AVPacket* packet = av_packet_alloc();
    if (packet == nullptr)
        deliver_result(t, AVERROR(ENOMEM));
    while (packet != nullptr && !stop_requested(t)) {
        const int result = av_read_frame(t->input, packet);
        if (result == AVERROR(EAGAIN)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        if (result < 0) {
            if (stop_requested(t))
                break;
            if (result == AVERROR_EOF) {
                finish_picture(t);
                note(t, 1, "[RtspModule::loop] the camera ended the stream");
                deliver_result(t, 1);
            } else {
                note(t, 1, "[RtspModule::loop] read failed: %s [%d]", error_text(result).c_str(), result);
                t->last_error = result;
                deliver_result(t, result);
            }
            break;
        }
        if (packet->stream_index != t->video || packet->size <= 0) {
            av_packet_unref(packet);
            continue;
        }
        if (t->codec == AV_CODEC_ID_H264)
            take_payload(t, packet);
        else
            deliver_packet(t, packet);
    }
    av_packet_free(&packet);
    drop_picture(t->picture);
    tear_down(t);
}

void Live555Tunnel_FreeBuffer(Live555Tunnel* tunnel, const void* buffer)
{
    if (tunnel == nullptr || buffer == nullptr)
        return;
    AVPacket* packet = nullptr;
    {
        std::lock_guard<std::mutex> lock(tunnel->packets.mutex);
        auto found = tunnel->packets.lent.find(buffer);
        if (found == tunnel->packets.lent.end())
            return; // not ours, or given back already
        packet = found->second;
        tunnel->packets.lent.erase(found);
    }
    av_packet_free(&packet);
}

void Live555Tunnel_Close(Live555Tunnel* tunnel)
{
    if (tunnel == nullptr)
        return;
    tunnel->closing.store(true, std::memory_order_release);
}

int Live555Tunnel_GetLastError(Live555Tunnel* tunnel)
{
    return tunnel == nullptr ? AVERROR(EINVAL) : tunnel->last_error.load();
}

const char* Live555Tunnel_GetLastErrorMsg(Live555Tunnel* tunnel)
{
    // Valid until the calling thread's next call.
    thread_local char text[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(Live555Tunnel_GetLastError(tunnel), text, sizeof(text));
    return text;
}

void Live555Tunnel_Destroy(Live555Tunnel* tunnel)
{
    if (tunnel == nullptr)
        return;
    tunnel->closing.store(true);
    tear_down(tunnel);
    free_all(tunnel);
    delete tunnel;
    avformat_network_deinit();
}

} // extern "C"
