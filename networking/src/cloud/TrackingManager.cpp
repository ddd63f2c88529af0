/*
 * Prepares tracking events for storage and keeps the process-wide state they draw on. record
 * stamps an event and masks its error text. push_event queues it under m_event_mutex and caps the
 * queue. build_event later turns it into one JSON line from the event, the host header and the
 * property cache. The header, the property cache and the client id are heap objects that are never
 * freed, each behind its own static mutex. repair_utf8 cleans host text before it is parsed as
 * JSON.
 */
#include "TrackingManager.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <sys/random.h>
#include <unistd.h>

#include "core/LogText.h"
#include "core/Logging.h"
#include "core/Version.h"

namespace ZVF {

using json = nlohmann::json;

json& TrackingHeader::extra_header()
{
    // Function-local static initialisation runs once even when several threads call first; the
    // first call creates an empty object.
    static json* header = new json(json::object());
    return *header;
}
std::mutex TrackingHeader::m_header_mutex;

json& TrackingManager::cache_property()
{
    static json* cache = new json(json::object());
    return *cache;
}
std::mutex TrackingManager::m_property_mutex;

namespace {

constexpr const char* kAppName = "ZelvoPlintra";
constexpr const char* kPlatform = "linux";

// Host header key -> event line key.
constexpr std::pair<const char*, const char*> kHeaderKeys[] = {
    {"ver", "app_ver"}, {"os", "os"}, {"name", "name"}, {"uuid", "uuid"}};

std::string dump_compact(const json& value)
{
    // Indent -1 gives one line, and ensure_ascii false keeps UTF-8 as is. error_handler_t::replace
    // writes invalid UTF-8 as U+FFFD where a plain dump would throw type_error.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Fills the buffer from the system's random source. A source that fails
// for good (no getrandom, seccomp) falls back to the C++ random device,
// and as a last resort to a generator seeded from clocks and the pid: a
// client id only has to differ between processes.
void random_bytes(unsigned char* out, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // getrandom may return fewer bytes than asked, so the loop adds what it got; EINTR
        // retries, while 0 or any other error falls through to the fallbacks.
        const ssize_t n = getrandom(out + done, size - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (done == size)
        return;
    // errno still holds the last getrandom failure here, as nothing between sets it.
    get_logger()->error("Track: getrandom failed, errno={}", errno);
    try {
        // random_device can throw when no source is available; each byte keeps only the low 8 bits
        // of one draw.
        std::random_device device;
        for (; done < size; ++done)
            out[done] = static_cast<unsigned char>(device());
        return;
    } catch (const std::exception&) {
    }
    // Two clocks and the pid make the seed differ between processes started in the same instant.
    std::seed_seq seed{static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()),
                       static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
                       static_cast<uint64_t>(getpid())};
    std::mt19937_64 generator(seed);
    for (; done < size; ++done)
        out[done] = static_cast<unsigned char>(generator());
}

} // namespace

// ---- Events -----------------------------------------------------------------

void TrackingEvent::record(const std::string& key, json event_content)
{
    ts1 = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
    agent_ver = kLibraryVersion;
    app_name = kAppName;
    platform = kPlatform;
    // Every event of the process carries the same id, made on the first record.
    cli_id = TrackingManager::get_cli_uuid();
    evt = key;
    content = std::move(event_content);
    // The event is stored and uploaded: an error text that quotes a reply
    // or a peer is masked as the log masks a body.
    if (content.is_object()) {
        // Only a top-level string "error_msg" is masked; nested or non-string values go through
        // unchanged.
        const auto error = content.find("error_msg");
        if (error != content.end() && error->is_string())
            *error = mask_secrets(error->get_ref<const std::string&>());
    }
    auto logger = get_logger();
    // The should_log check skips dumping the content when trace is off, as the dump costs a full
    // serialisation.
    if (logger->should_log(spdlog::level::trace))
        logger->trace("Track: record event={}, content={}", evt, dump_compact(content));
}

std::string TrackingEvent::build_event()
{
    json line = json::object();
    {
        // The header lock is released before get_cache_property_str takes m_property_mutex below,
        // so the two locks are never held together.
        std::lock_guard<std::mutex> lock(m_header_mutex);
        const json& header = extra_header();
        if (header.is_object() && !header.empty()) {
            // Example: a header of {"ver":"2.1","x":1} yields the line key "app_ver":"2.1"; "x" is
            // not in kHeaderKeys and is ignored.
            for (const auto& [from, to] : kHeaderKeys) {
                auto it = header.find(from);
                // A header value that is not a text is the host's mistake;
                // it is left out rather than guessed at.
                if (it != header.end() && it->is_string())
                    line[to] = *it;
            }
        }
    }
    // This changes the stored content. When the cache has no string "dev_ota_ver", an empty string
    // is inserted, and later calls keep whatever is already there.
    if (content.is_object() && content.contains("dev_id") && !content.contains("dev_ota_ver")) {
        std::string ota_ver;
        TrackingManager::get_cache_property_str("dev_ota_ver", ota_ver);
        content["dev_ota_ver"] = std::move(ota_ver);
    }
    line["sv"] = 1;
    line["ts1"] = ts1;
    line["agent_ver"] = agent_ver;
    line["cli_id"] = cli_id;
    line["app_name"] = app_name;
    line["platform"] = platform;
    line["evt"] = evt;
    line["content"] = content;
    return dump_compact(line);
}

// ---- Pending events ---------------------------------------------------------

bool TrackingManager::push_event(TrackingEvent& event)
{
    // Copy outside the lock: recorders on many threads only contend for
    // the append itself.
    return push_event(TrackingEvent(event));
}

bool TrackingManager::push_event(TrackingEvent&& event)
{
    size_t dropped = 0;
    bool batch_full = false;
    {
        std::lock_guard<std::mutex> lock(m_event_mutex);
        // The push comes before the trim, so at the cap the new event is kept and the oldest one
        // goes.
        m_events.push_back(std::move(event));
        dropped = trim_events_locked();
        // Only the push that brings the count to exactly kBatchEvents signals; pushes beyond it do
        // not signal again.
        batch_full = m_events.size() == kBatchEvents;
    }
    // Reported after the lock is released, so logging never happens under m_event_mutex.
    report_dropped(dropped);
    if (batch_full)
        signal_work();
    return true;
}

size_t TrackingManager::trim_events_locked()
{
    size_t dropped = 0;
    while (m_events.size() > kMaxPendingEvents) {
        m_events.pop_front();
        ++dropped;
    }
    return dropped;
}

// One line per stretch of dropping, not one per event: a host recording
// while no key can be had would otherwise flood the log.
void TrackingManager::report_dropped(size_t dropped)
{
    // exchange lets only the first call of a stretch log; save_batch clears m_dropping after a
    // successful store, which starts a new stretch.
    if (dropped == 0 || m_dropping.exchange(true))
        return;
    get_logger()->warn("Track: more than {} events pending, dropping the oldest", kMaxPendingEvents);
}

std::deque<TrackingEvent> TrackingManager::pending_events() const
{
    std::lock_guard<std::mutex> lock(m_event_mutex);
    return m_events;
}

bool TrackingManager::add_track_header(const std::string& text)
{
    // allow_exceptions false turns bad JSON into a discarded value instead of a throw. Valid JSON
    // that is not an object is still installed, and build_event then copies nothing from it.
    json header = json::parse(repair_utf8(text), nullptr, false);
    if (header.is_discarded())
        return false;
    std::lock_guard<std::mutex> lock(TrackingHeader::m_header_mutex);
    TrackingHeader::extra_header() = std::move(header);
    return true;
}

// ---- Property cache ---------------------------------------------------------

bool TrackingManager::update_property(const std::string& name, const std::string& value, const std::string& type)
{
    json stored;
    if (type == "string") {
        stored = value;
    } else if (type == "int") {
        const char* begin = value.c_str();
        char* end = nullptr;
        errno = 0;
        // Example: "42" stores 42, "abc" fails as end == begin, and "3000000000" fails as it is
        // above INT32_MAX.
        const long long number = std::strtoll(begin, &end, 10);
        if (end == begin || errno == ERANGE || number < INT32_MIN || number > INT32_MAX)
            return false;
        stored = static_cast<int32_t>(number);
    } else if (type == "bool") {
        // Any other text, "yes" or "false" alike, stores false; the call does not fail.
        stored = value == "true" || value == "1" || value == "True" || value == "TRUE";
    } else {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_property_mutex);
    // Replaces an earlier value of the same name whatever its type.
    cache_property()[name] = std::move(stored);
    return true;
}

bool TrackingManager::get_cache_property_str(const std::string& name, std::string& value)
{
    std::lock_guard<std::mutex> lock(m_property_mutex);
    const json& cache = cache_property();
    auto it = cache.find(name);
    if (it == cache.end() || !it->is_string())
        return false;
    value = it->get_ref<const std::string&>();
    return true;
}

bool TrackingManager::get_cache_property_int(const std::string& name, int& value)
{
    std::lock_guard<std::mutex> lock(m_property_mutex);
    const json& cache = cache_property();
    auto it = cache.find(name);
    if (it == cache.end())
        return false;
    if (it->is_boolean()) {
        // A stored boolean reads as 1 or 0, so "bool" properties also serve int readers.
        value = it->get<bool>() ? 1 : 0;
        return true;
    }
    if (!it->is_number_integer())
        return false;
    value = it->get<int>();
    return true;
}

bool TrackingManager::get_cache_property_bool(const std::string& name, bool& value)
{
    std::lock_guard<std::mutex> lock(m_property_mutex);
    const json& cache = cache_property();
    auto it = cache.find(name);
    if (it == cache.end() || !it->is_boolean())
        return false;
    value = it->get<bool>();
    return true;
}

bool TrackingManager::get_cache_property(const std::string& name, std::string& value, const std::string& type)
{
    // Always true: a missing or mistyped int or bool reads as "0", while the string case leaves
    // `value` unchanged.
    if (type == "int") {
        int number = 0; // stays 0 when the reader fails
        get_cache_property_int(name, number);
        value = std::to_string(number);
    } else if (type == "bool") {
        bool flag = false;
        get_cache_property_bool(name, flag);
        value = flag ? "1" : "0";
    } else {
        get_cache_property_str(name, value);
    }
    return true;
}

// ---- Client id --------------------------------------------------------------

std::string TrackingManager::get_cli_uuid()
{
    // Made at the first call on any thread, and never destroyed.
    static const std::string* uuid = new const std::string([] {
        unsigned char bytes[16];
        random_bytes(bytes, sizeof bytes);
        // Sets the version nibble to 4 and the two variant bits to 10, as RFC 4122 defines a
        // random UUID.
        bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
        // 32 hex digits, 4 dashes and the terminating NUL make 37.
        char text[37];
        std::snprintf(text, sizeof text,
                      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                      bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9],
                      bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
        return std::string(text);
    }());
    return *uuid;
}

// ---- Text repair ------------------------------------------------------------

std::string repair_utf8(const std::string& text)
{
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    // copied stays 0 only when nothing was replaced, since every replacement moves i, and so
    // copied, past 0; the original text is then returned without building a copy.
    size_t copied = 0; // text[copied, i) is valid and not yet in out
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte.
        size_t len = 0;
        // The narrowed second-byte ranges reject overlong forms after E0 and F0, surrogates after
        // ED and code points above U+10FFFF after F4. C0, C1, F5 and above, and stray continuation
        // bytes keep len 0.
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0)
                lo = 0xA0;
            else if (b == 0xED)
                hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0)
                lo = 0x90;
            else if (b == 0xF4)
                hi = 0x8F;
        }
        // Example: bytes E2 82 41 give len 3 and good 2, since 41 is no continuation byte. E2 82
        // become one U+FFFD, and 41 is then taken as ASCII.
        size_t good = len == 0 ? 0 : 1; // bytes of a well-formed prefix
        if (good && i + 1 < n && p[i + 1] >= lo && p[i + 1] <= hi) {
            good = 2;
            while (good < len && i + good < n && p[i + good] >= 0x80 && p[i + good] <= 0xBF)
                ++good;
        }
        if (len != 0 && good == len) {
            i += len;
            continue;
        }
        // An ill-formed sequence: its longest valid prefix (at least one
        // byte) becomes one replacement character.
        if (out.empty())
            out.reserve(n + 8);
        out.append(text, copied, i - copied);
        out.append(kReplacement, 3);
        // A byte with no valid prefix (good 0) is replaced alone, so i always advances.
        i += good == 0 ? 1 : good;
        copied = i;
    }
    if (copied == 0)
        return text;
    out.append(text, copied, n - copied);
    return out;
}

} // namespace ZVF
