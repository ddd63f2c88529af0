/*
 * Implements the example host's shared helpers: whole-line printing, escaping of payloads for
 * display, the host-side callbacks with their record and main-thread queue, and small checks that
 * steps run against the printer's MQTT clients. Callbacks installed by HostEvents::install run on
 * the plug-in's threads; each prints through say, appends to Received under m_mutex and wakes
 * m_changed. Tasks posted for the main thread wait in a queue under the same mutex and run only
 * inside HostEvents::wait, outside the lock, so they run only while a step is waiting.
 * show_cloud_requests remembers how far it has printed.
 */
#include "Example.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>

#include "LocalWorld.h"
#include "MqttPeer.h"
#include "TempDir.h"

namespace zvf_example {

namespace {

// Serializes say across the plug-in's callback threads and the main thread.
std::mutex g_output_mutex;

} // namespace

void say(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_output_mutex);
    // std::endl also flushes, so each line appears as soon as it is said.
    std::cout << line << std::endl;
}

std::string printable(const std::string& text)
{
    // Only this many bytes are escaped and shown; the rest is summarized by its total length.
    constexpr size_t kShown = 300;
    std::string out;
    for (size_t i = 0; i < text.size() && i < kShown; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == 0) {
            out += "\\0";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    // For example a 1000-byte payload shows its first 300 bytes, then "... (1000 bytes)".
    if (text.size() > kShown)
        out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

bool HostEvents::install(const zvf_tools::Plugin& plugin, void* agent)
{
    // Each setter returns an int; OR-ing them leaves refused at zero only if every setter returned
    // zero.
    int refused = 0;
    // The callbacks record under our lock and print outside it; none calls
    // the plug-in, which a host may do from any of them.
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_on_user_login_fn)(agent, [this](int code, bool signed_in) {
        say("    callback: user login (" + std::to_string(code) + ", " + (signed_in ? "true" : "false") + ")");
        record([&](Received& r) { r.logins.emplace_back(code, signed_in); });
    });
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_on_server_connected_fn)(agent, [this](int rc, int reason) {
        say("    callback: server connected (" + std::to_string(rc) + ", " + std::to_string(reason) + ")");
        record([&](Received& r) { r.server_states.emplace_back(rc, reason); });
    });
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_on_printer_connected_fn)(agent, [this](std::string dev) {
        say("    callback: printer connected " + printable(dev));
        record([&](Received& r) { r.printers_connected.push_back(dev); });
    });
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_on_http_error_fn)(agent, [this](unsigned status, std::string body) {
        say("    callback: HTTP error " + std::to_string(status) + " " + printable(body));
        record([&](Received& r) { r.http_errors.emplace_back(status, body); });
    });
    // Answers the plug-in's region query with the world's region, which the local endpoints are
    // named for.
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_get_country_code_fn)(
        agent, [] { return std::string(LocalWorld::kCountry); });
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_on_message_fn)(agent, [this](std::string dev,
                                                                                 std::string payload) {
        say("    callback: cloud message from " + printable(dev) + ": " + printable(payload));
        record([&](Received& r) { r.cloud_messages.emplace_back(dev, payload); });
    });
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_on_local_connect_fn)(agent, [this](int state, std::string dev,
                                                                                       std::string detail) {
        say("    callback: LAN connect (" + std::to_string(state) + ", " + printable(dev) + ", " + printable(detail) +
            ")");
        record([&](Received& r) { r.lan_states.emplace_back(state, dev, detail); });
    });
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_on_local_message_fn)(agent, [this](std::string dev,
                                                                                       std::string payload) {
        say("    callback: LAN message from " + printable(dev) + ": " + printable(payload));
        record([&](Received& r) { r.lan_messages.emplace_back(dev, payload); });
    });
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_on_ssdp_msg_fn)(agent, [this](std::string json) {
        say("    callback: printer heard " + printable(json));
        record([&](Received& r) { r.ssdp_records.push_back(json); });
    });
    // The plug-in posts some work to the host's main thread; it is queued
    // here and run by the main thread (see wait), never on the poster's
    // thread, which may hold a lock of the plug-in.
    refused |= ZVF_EXPORT(plugin, zelvo_network_set_queue_on_main_fn)(agent, [this](std::function<void()> task) {
        {
            // The task is queued under the lock, and waiters are woken after it is released so
            // they can take the lock at once.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_main_tasks.push_back(std::move(task));
        }
        m_changed.notify_all();
    });
    return refused == 0;
}

bool HostEvents::wait(const std::function<bool(const Received&)>& pred, std::chrono::milliseconds timeout)
{
    // One deadline for the whole wait, so running tasks and waking up again do not extend the
    // timeout.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            if (pred(m_received))
                return true;
            // Gives up only when no task is queued and either the deadline has passed or the wait
            // timed out without pred holding or a task arriving; the final pred call still reports
            // a change that came in at the last moment.
            if (m_main_tasks.empty() &&
                (std::chrono::steady_clock::now() >= deadline ||
                 !m_changed.wait_until(lock, deadline, [&] { return pred(m_received) || !m_main_tasks.empty(); })))
                return pred(m_received);
            // Takes every queued task out under the lock; they run below without it, so a task may
            // call the plug-in, and the plug-in may post again or fire callbacks that need
            // m_mutex.
            tasks.swap(m_main_tasks);
        }
        for (auto& task : tasks)
            task();
    }
}

Received HostEvents::received() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so the caller can inspect it without holding our lock while callbacks keep
    // recording.
    return m_received;
}

void HostEvents::drop_tasks()
{
    // The tasks are moved out under the lock and destroyed when this local deque goes out of
    // scope, after the lock is released; none of them runs.
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        tasks.swap(m_main_tasks);
    }
}

int Example::shown(const std::string& call, int result) const
{
    say("  " + call + " -> " + std::to_string(result));
    return result;
}

bool Example::shown(const std::string& call, bool result) const
{
    say("  " + call + " -> " + (result ? "true" : "false"));
    return result;
}

std::string Example::shown(const std::string& call, const std::string& result) const
{
    say("  " + call + " -> \"" + printable(result) + "\"");
    return result;
}

bool Example::fail(const std::string& why) const
{
    say("  FAILED: " + why);
    return false;
}

void Example::show_cloud_requests(bool with_queries)
{
    // Requests are numbered from the first the cloud ever received; only those past
    // m_cloud_requests_shown are printed, then the mark moves to the end.
    const auto requests = world.cloud().requests();
    for (size_t i = m_cloud_requests_shown; i < requests.size(); ++i) {
        const auto& r = requests[i];
        std::string line = "  cloud received: " + r.method + " " + r.path;
        if (with_queries && r.method == "GET" && !r.query.empty())
            line += "?" + printable(r.query);
        // Only the end of a token: enough to tell which one it was.
        const std::string authorization = r.header("Authorization");
        // The start of the last seven characters, or 0 for a shorter header; for an empty header
        // nothing is printed.
        const size_t shown_from = authorization.size() - std::min<size_t>(7, authorization.size());
        if (!authorization.empty())
            line += " (Authorization: ..." + authorization.substr(shown_from) + ")";
        say(line);
    }
    m_cloud_requests_shown = requests.size();
}

std::string write_project_file(const std::filesystem::path& path, size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131 + 7) & 0xff);
    zvf_test::write_file(path, bytes);
    return path.string();
}

ZVF::OnUpdateStatusFn shown_updates()
{
    struct Shown {
        int next_percent = 0;
        std::string last;
    };
    // Shared by every copy of the returned callback, so copies agree on what was already printed.
    auto shown = std::make_shared<Shown>();
    return [shown](int stage, int code, std::string text) {
        // Upload progress comes in hundreds of reports.
        const bool progress = stage == 1 && text.find('/') != std::string::npos;
        if (progress && code < shown->next_percent)
            return;
        // Sets the next quarter to print: code 37 gives 37 - 12 + 25 = 50, so progress reports
        // below 50 are skipped. The first progress report always prints, because next_percent
        // starts at 0.
        if (progress)
            shown->next_percent = code - code % 25 + 25;
        const std::string report = std::to_string(stage) + " " + std::to_string(code) + " " + text;
        // Identical stage, code and text in a row are printed once.
        if (report == shown->last)
            return;
        shown->last = report;
        say("  update(" + std::to_string(stage) + ", " + std::to_string(code) + ", \"" + printable(text) + "\")");
    };
}

std::string masked_url(const std::string& url)
{
    const size_t query = url.find('?');
    if (query == std::string::npos)
        return url;
    std::string out = url.substr(0, query);
    char separator = '?';
    size_t start = query + 1;
    // Uses <= so a query that is empty or ends in "&" still yields one empty piece; "x?" becomes
    // "x?".
    while (start <= url.size()) {
        size_t end = url.find('&', start);
        if (end == std::string::npos)
            end = url.size();
        const std::string piece = url.substr(start, end - start);
        const size_t equals = piece.find('=');
        out += separator;
        // Keeps a piece with no "=" or whose key is exactly "region"; for example
        // "h/v?region=us&key=abc" becomes "h/v?region=us&key=***".
        if (equals == std::string::npos || piece.compare(0, equals, "region") == 0)
            out += piece;
        else
            out += piece.substr(0, equals + 1) + "***";
        separator = '&';
        start = end + 1;
    }
    return out;
}

bool printer_reports(Example& ex, zvf_test::MqttPeer& printer,
                     std::vector<std::pair<std::string, std::string>> Received::*messages, const std::string& report)
{
    const std::string dev = LocalWorld::kPrinterId;
    const auto heard = [&](const Received& r) {
        const auto& got = r.*messages;
        // Matches only this printer's id together with this exact payload in the chosen list of
        // Received.
        return std::find(got.begin(), got.end(), std::make_pair(dev, report)) != got.end();
    };
    // Up to 25 publishes, each followed by a 200 ms wait: about 5 s in all.
    for (int i = 0; i < 25; ++i) {
        printer.publish("device/" + dev + "/report", report);
        if (ex.host.wait(heard, 200ms))
            return true;
    }
    return false;
}

bool printer_received(zvf_test::MqttPeer& printer, const std::string& command)
{
    const auto got = printer.next(5s);
    // No message within 5 s counts as not received.
    if (!got)
        return false;
    say("  printer received on " + got->topic + ": " + printable(got->payload));
    // The command must be followed by exactly one NUL byte; a payload without it, or with any
    // other tail, does not match.
    return got->payload == command + std::string(1, '\0');
}

} // namespace zvf_example
