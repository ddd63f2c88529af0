/*
 * Plays the storage side of sharing on a shared cloud server. It serves temporary storage
 * credentials at both the OSS and the S3 config paths, plus fixed replies for staff picks, a task,
 * a rating and a ticket. Each PUT under the object prefix goes to store. store checks the request
 * as the storage services would: the bucket host, the scheme, the key id, the security token, an
 * HMAC-SHA1 signature and the body length. A PUT that passes is recorded as a stored picture; one
 * that fails records its reason and gets an XML error. m_mutex guards both records, since handlers
 * run on server threads while tests read stored() and refusals().
 */
#include "SharingCloud.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

namespace zvf_test {

namespace {

std::string lower(std::string text)
{
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

Reply storage_error(int status, const std::string& code, const std::string& details = "")
{
    // Laid out like the services' own XML error: the Code element first, then any details
    // elements.
    return Reply(status, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code>" + details +
                             "</Error>",
                 "application/xml");
}

// What the storage services quote back for a signature they do not take:
// the key id, the text they signed (with the security token in it), in
// clear and as bytes in hexadecimal, and the signature given.
std::string signature_mismatch_details(const std::string& scheme, const std::string& key_id,
                                       const std::string& to_sign, const std::string& provided)
{
    // Only "AWS" selects the AWS element name; any other scheme gets the OSS one.
    const std::string key_element = scheme == "AWS" ? "AWSAccessKeyId" : "OSSAccessKeyId";
    return "<Message>The request signature we calculated does not match the signature you provided. Check your "
           "key and signing method.</Message><" +
           key_element + ">" + key_id + "</" + key_element + "><StringToSign>" + to_sign +
           "</StringToSign><SignatureProvided>" + provided + "</SignatureProvided><StringToSignBytes>" + hex_bytes(to_sign) +
           "</StringToSignBytes>";
}

} // namespace

std::string hex_bytes(const std::string& text)
{
    // Lower-case pairs separated by single spaces: "PUT" gives "50 55 54", and an empty text gives
    // "".
    static const char* const hex = "0123456789abcdef";
    std::string bytes;
    for (const unsigned char c : text) {
        if (!bytes.empty())
            bytes += ' ';
        bytes += {hex[c >> 4], hex[c & 15]};
    }
    return bytes;
}

std::string storage_signature(const std::string& key, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The HMAC-SHA1 digest is 20 bytes long.
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), digest, &length);
    unsigned char text[64] = {};
    // Base64 of 20 bytes is 28 characters, plus the NUL that EVP_EncodeBlock writes, which fits in
    // 64; n excludes that NUL.
    const int n = EVP_EncodeBlock(text, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(n));
}

// With no endpoint given it is "localhost:<port>", so store expects a Host of
// "<bucket>.localhost:<port>".
SharingCloud::SharingCloud(CloudServer& server, std::string endpoint)
    : m_server(server),
      m_endpoint(endpoint.empty() ? "localhost:" + std::to_string(server.port()) : std::move(endpoint))
{
    serve();
}

void SharingCloud::serve()
{
    using json = nlohmann::json;
    // Both config paths give the same credentials, so the client signs the same way whichever path
    // it asks.
    const Reply config = Reply::json(storage_config());
    m_server.reply("GET", kOssConfigPath, config);
    m_server.reply("GET", kS3ConfigPath, config);
    // Every PUT below the prefix is handled by store, whatever the object name.
    m_server.on_prefix("PUT", kObjectPrefix, [this](const RecordedRequest& request) { return store(request); });
    m_server.reply("GET", kStaffPickPath, Reply::json(kStaffPicks));
    m_server.reply("GET", task_path(), Reply::json(json{{"instanceId", kInstanceId}, {"title", "Benchy"}}.dump()));
    m_server.reply("GET", rating_id_path(), Reply::json(json{{"id", kRatingId}, {"score", 4}}.dump()));
    m_server.reply("PUT", rating_path(), Reply::json(R"({"message":"success"})"));
    m_server.reply("GET", kTicketPath, Reply::json(json{{"ticket", kTicket}}.dump()));
    // The ticket path is built from kTicket, so it matches the ticket the GET above hands out.
    m_server.reply("POST", std::string("/v1/user-service/my/ticket/") + kTicket,
                   Reply::json(R"({"message":"success"})"));
}

std::string SharingCloud::storage_config() const
{
    return nlohmann::json{{"endpoint", m_endpoint},
                          {"accessKeyId", kKeyId},
                          {"accessKeySecret", kKeySecret},
                          {"securityToken", kToken},
                          {"expiration", "2099-01-01T00:00:00Z"},
                          {"bucketName", kBucket},
                          {"cdnUrl", kCdn}}
        .dump();
}

// A route per model id; a test calls this once for each model whose design it needs.
void SharingCloud::design(const std::string& model_id, int design_id)
{
    m_server.reply("GET", design_path(model_id), Reply::json(nlohmann::json{{"id", design_id}}.dump()));
}

// A signed PUT as the storage services check it: the bucket from the host
// name, the scheme from the Authorization marker, and the signature over
// the method, digest, type, date, the scheme's own headers (names in lower
// case, sorted) and the bucket's resource.
Reply SharingCloud::store(const RecordedRequest& request)
{
    // Each refusal records its reason under the lock and returns the XML error, with details when
    // given.
    auto refuse = [this](int status, const std::string& code, const std::string& why,
                         const std::string& details = "") {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_refusals.push_back(why);
        return storage_error(status, code, details);
    };
    // The bucket must be named in the host name; with the endpoint "localhost:8443", the Host
    // header has to be "<bucket>.localhost:8443".
    if (request.header("Host") != std::string(kBucket) + "." + m_endpoint)
        return refuse(404, "NoSuchBucket", "host " + request.header("Host"));
    const std::string authorization = request.header("Authorization");
    // The first four characters include the space, so only "AWS " or "OSS " are taken as a scheme.
    const std::string scheme = authorization.substr(0, 4);
    if (scheme != "AWS " && scheme != "OSS ")
        return refuse(403, "AccessDenied", "authorization " + authorization);
    const std::string own_prefix = scheme == "AWS " ? "x-amz-" : "x-oss-";
    // Expects "<scheme> <key id>:<signature>"; the key id lies between the space and the first
    // colon.
    const size_t colon = authorization.find(':');
    if (colon == std::string::npos || authorization.substr(4, colon - 4) != kKeyId)
        return refuse(403, "InvalidAccessKeyId", "key id in " + authorization);
    std::vector<std::string> own_headers;
    // Only the scheme's own headers are signed. Names are lowered and values kept as sent, and the
    // whole lines are then sorted.
    for (const auto& [name, value] : request.headers) {
        if (lower(name).rfind(own_prefix, 0) == 0)
            own_headers.push_back(lower(name) + ":" + value + "\n");
    }
    std::sort(own_headers.begin(), own_headers.end());
    // The token is checked before the signature, so a missing token shows up as InvalidToken and
    // not as a signature mismatch.
    if (request.header(own_prefix + "security-token") != kToken)
        return refuse(403, "InvalidToken", "security token");
    // Headers that are missing sign as empty lines, e.g.
    // "PUT\n\nimage/png\n<date>\nx-oss-security-token:<token>\n/<bucket>/files/a.png".
    std::string to_sign = request.method + "\n" + request.header("Content-MD5") + "\n" +
                          request.header("Content-Type") + "\n" + request.header("Date") + "\n";
    for (const std::string& line : own_headers)
        to_sign += line;
    to_sign += "/" + std::string(kBucket) + request.path;
    if (authorization.substr(colon + 1) != storage_signature(kKeySecret, to_sign))
        return refuse(
            403, "SignatureDoesNotMatch", "signature over " + to_sign,
            signature_mismatch_details(scheme.substr(0, 3), kKeyId, to_sign, authorization.substr(colon + 1)));
    // The two are compared as text, so a declared length of "0100" for a 100-byte body is refused.
    if (request.header("Content-Length") != std::to_string(request.body_size))
        return refuse(400, "IncompleteBody", "length " + request.header("Content-Length"));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stored.push_back({request.path, scheme.substr(0, 3), request.header("Content-Type"), request.body_md5,
                        request.body_size});
    Reply reply(200, "", "text/plain");
    // The ETag is the body's MD5 in quotes, which the client can compare with what it sent.
    reply.headers.emplace_back("ETag", "\"" + request.body_md5 + "\"");
    return reply;
}

std::vector<SharingCloud::StoredPicture> SharingCloud::stored() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Both accessors return copies taken under the lock, so a test can read them while uploads are
    // still going on.
    return m_stored;
}

std::vector<std::string> SharingCloud::refusals() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refusals;
}

} // namespace zvf_test
