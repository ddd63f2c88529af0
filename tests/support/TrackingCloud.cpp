/*
 * Implements the tracking cloud's routes and the helpers that open what the plug-in uploaded. The
 * constructor installs the key route and wraps the upload-URL route already on the server: a
 * request for a tracking file registers a PUT route for that file name and answers with a
 * presigned URL pointing at it, so a storage path is routed only once its URL was asked for.
 * Recorded requests and injected replies are read and written under m_mutex. decrypt, open_archive
 * and lines are standalone checks that share nothing with the plug-in's code.
 */
#include "TrackingCloud.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

#include <nlohmann/json.hpp>

#include "TempDir.h"

namespace zvf_test {

namespace {

// Lists the archive's entries and reads each, as JSON on standard output.
constexpr const char* kReadArchive = R"PY(
import json, sys, zipfile
out = {"ok": False, "error": "", "comment": "", "entries": []}
try:
    with zipfile.ZipFile(sys.argv[1]) as z:
        bad = z.testzip()
        out["comment"] = z.comment.decode("latin-1")
        for info in z.infolist():
            out["entries"].append({"name": info.filename, "compress_type": info.compress_type,
                                   "flag_bits": info.flag_bits, "extra_size": len(info.extra),
                                   "comment": info.comment.decode("latin-1"),
                                   "text": z.read(info).decode("utf-8")})
        out["ok"] = bad is None
        if bad is not None:
            out["error"] = "bad entry " + bad
except Exception as e:
    out["error"] = repr(e)
print(json.dumps(out))
)PY";

} // namespace

TrackingCloud::TrackingCloud(CloudServer& server, std::string storage_base)
    : m_server(server), m_storage_base(storage_base.empty() ? server.base_url() : std::move(storage_base))
{
    m_server.on("GET", kKeyPath, [this](const RecordedRequest&) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The arrival time is recorded before the reply is chosen, so requests answered with an
        // injected reply count in key_requests too.
        m_key_times.push_back(std::chrono::steady_clock::now());
        if (m_key_reply)
            return *m_key_reply;
        // The public secret, iv and tag are read at request time, so a test may change them after
        // construction.
        return Reply::json(nlohmann::json{{"secret", secret}, {"iv", iv}, {"tag", tag}}.dump());
    });
    // The handler already on this path is saved before being replaced, so the route below can pass
    // requests that are not for a tracking file on to it.
    m_other_uploads = m_server.route("GET", kUploadPath);
    m_server.on("GET", kUploadPath, [this](const RecordedRequest& request) {
        const std::string key = "event_track/slicer=";
        // Without an earlier handler, a request lacking the prefix is served here with an empty
        // name, giving the path "/oss/track/".
        if (request.query.rfind(key, 0) != 0 && m_other_uploads)
            return m_other_uploads(request);
        // Tracking file names need no decoding: letters, digits, '_', '-', '.'.
        const std::string name = request.query.rfind(key, 0) == 0 ? request.query.substr(key.size()) : "";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Counted before the injected reply is checked, so refused URL requests are counted
            // too.
            ++m_url_requests;
            if (m_url_reply)
                return *m_url_reply;
        }
        const std::string path = kObjectDir + name;
        // Example: query "event_track/slicer=a_1.zip" gives name "a_1.zip" and the PUT path
        // "/oss/track/a_1.zip"; name is captured by value so the handler outlives this call.
        m_server.on("PUT", path, [this, name](const RecordedRequest& put) {
            std::lock_guard<std::mutex> lock(m_mutex);
            Reply reply(200, "", "text/plain", {{"ETag", "\"" + put.body_md5 + "\""}});
            // A count of zero means the injected reply is used up and a negative one means it
            // never is: with 2, two PUTs get it and later ones get the ETag answer.
            if (m_storage_reply && m_storage_reply_times != 0) {
                reply = *m_storage_reply;
                if (m_storage_reply_times > 0)
                    --m_storage_reply_times;
            }
            // Every PUT is recorded with the status actually sent, injected failures included.
            m_uploads.push_back({name, put.body, reply.status, std::chrono::steady_clock::now()});
            return reply;
        });
        const std::string url = m_storage_base + path + "?" + kSignature;
        return Reply::json(nlohmann::json{{"message", "success"}, {"urls", {{{"url", url}}}}}.dump());
    });
}

void TrackingCloud::key_reply(std::optional<Reply> reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_key_reply = std::move(reply);
}

void TrackingCloud::upload_url_reply(std::optional<Reply> reply)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_url_reply = std::move(reply);
}

void TrackingCloud::storage_reply(std::optional<Reply> reply, int times)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_storage_reply = std::move(reply);
    m_storage_reply_times = times;
}

std::vector<TrackingCloud::Upload> TrackingCloud::uploads() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads;
}

size_t TrackingCloud::key_requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_key_times.size();
}

std::vector<std::chrono::steady_clock::time_point> TrackingCloud::key_request_times() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_key_times;
}

size_t TrackingCloud::url_requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_url_requests;
}

size_t TrackingCloud::puts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uploads.size();
}

std::string TrackingCloud::decrypt(const std::string& cipher, const std::string& secret, const std::string& iv)
{
    // Shorter key material returns empty text; longer strings contribute only their first 32 and
    // 16 bytes.
    if (secret.size() < 32 || iv.size() < 16)
        return "";
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    // One extra block gives DecryptUpdate the room it may claim; the resize below trims to what
    // was written.
    std::string plain(cipher.size() + 16, '\0');
    int n = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    // A wrong key usually fails the padding check in DecryptFinal_ex, giving empty text that
    // callers cannot tell from an empty plaintext.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char*>(secret.data()),
                           reinterpret_cast<const unsigned char*>(iv.data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(cipher.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + n, &tail) != 1)
        return "";
    plain.resize(static_cast<size_t>(n + tail));
    return plain;
}

TrackingCloud::Archive TrackingCloud::open_archive(const std::string& bytes)
{
    Archive archive;
    TempDir dir;
    const auto path = dir.path() / "archive.zip";
    write_file(path, bytes);
    // The script goes inside single quotes and contains none, so the shell hands it over
    // unchanged.
    const std::string command = "python3 -c '" + std::string(kReadArchive) + "' '" + path.string() + "'";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) {
        archive.error = "python3 could not be started";
        return archive;
    }
    std::string output;
    char buffer[65536];
    // Reads to end of stream, so the whole JSON line is in hand before pclose waits for python3 to
    // exit.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;)
        output.append(buffer, n);
    // The non-throwing parse turns a crash or empty output into the error below instead of an
    // exception.
    const nlohmann::json result = nlohmann::json::parse(output, nullptr, false);
    if (!result.is_object()) {
        archive.error = "no answer from python3: " + output;
        return archive;
    }
    // ok is true only when the archive opened and testzip found every entry good; an exception in
    // the script, such as an entry that is not UTF-8, leaves ok false with its repr in error.
    archive.ok = result.at("ok").get<bool>();
    archive.error = result.at("error").get<std::string>();
    archive.comment = result.at("comment").get<std::string>();
    for (const auto& e : result.at("entries")) {
        archive.entries.push_back({e.at("name").get<std::string>(), e.at("compress_type").get<int>(),
                                   e.at("flag_bits").get<int>(), e.at("extra_size").get<size_t>(),
                                   e.at("comment").get<std::string>(), e.at("text").get<std::string>()});
    }
    return archive;
}

std::vector<std::string> TrackingCloud::lines(const std::string& text, bool* terminated)
{
    std::vector<std::string> out;
    size_t start = 0;
    // "a\nb\n" gives {"a","b"} with terminated true, "a\n\nb" gives {"a","","b"} with false, and
    // "" gives nothing.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (terminated)
        *terminated = !text.empty() && text.back() == '\n';
    return out;
}

} // namespace zvf_test
