// The model-sharing platform: design records and staff picks, the detail
// page of a model, ratings of printed models with their pictures, which go
// straight to the storage that the cloud names, signed with its temporary
// credentials.

#include <ctime>
#include <iostream>
#include <limits>

#include <boost/filesystem/operations.hpp>
#include <nlohmann/json.hpp>

#include "cloud/SharingText.h"
#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"

namespace ZVF {

using json = nlohmann::json;

namespace sharing_detail {

// The status of a request whose final reply (1xx, 3xx) the client reports
// as neither a completion nor a failure: no status is ever this.
constexpr unsigned kNotReported = std::numeric_limits<unsigned>::max();

// A request that failed (a reply of 400 or more, or none): the outputs then
// take its status and body. A completed reply that the method cannot use,
// and a reply reported as neither, leave them.
bool request_failed(int result, unsigned status)
{
    // The status matters only when result is nonzero. For example, result -1 with status 404 gives
    // true; result -1 with status 200 (a completed reply that the success handler rejected) gives
    // false; a nonzero result whose status is still kNotReported gives false. Callers copy status
    // and body out only on true.
    return result != 0 && status != kNotReported && (status < 200 || status > 299);
}

// One GET that yields a numeric id: the request's log name, its URL template (%1% the host, %2%
// the argument), the reply key that holds the id, and the format of the error line.
struct IdLookup {
    const char* name;
    const char* url;
    const char* key;
    const char* failure_line;
};

// Task id to instance id, read from the reply's "instanceId".
constexpr IdLookup kInstanceLookup{"get_model_instance_id", "%1%/user-service/my/task/%2%", "instanceId",
                                   "get_model_instance_id failed code = {}, error = {}"};
// Instance id to rating id, read from the reply's "id".
constexpr IdLookup kRatingLookup{"get_model_rating_id", "%1%/comment-service/rating/inst/%2%", "id",
                                 "get_model_rating_id failed code = {}, error = {}"};

// 0 with the id read from the reply, else -1; `failed` tells whether the
// request itself failed (status and body are then written).
int lookup_id(AccountManager& am, const IdLookup& lookup, int argument, int& id, unsigned int& http_code,
              std::string& http_body, bool& failed)
{
    // Starts as kNotReported, which request_failed treats as neither outcome, so a reply whose
    // status perform_sync does not write leaves the caller's outputs alone.
    unsigned status = kNotReported;
    std::string body;
    // Only the success handler writes this, and it reaches the caller's id only when result is 0,
    // so a failed lookup leaves that id unchanged.
    int found = 0;
    const int result =
        am.cloud_request(CloudRequest::Verb::Get, lookup.name, lookup.url, {std::to_string(argument)})
            .success([&](unsigned, const std::string& reply_text) {
                // Parsing without exceptions turns malformed text into a discarded value that
                // fails is_object, so the handler returns false instead of throwing.
                const json reply = json::parse(reply_text, nullptr, false);
                return reply.is_object() && reply.contains(lookup.key) &&
                       json_number_to_int(reply.at(lookup.key), found);
            })
            .error_log([&lookup](unsigned code, const std::string& shown, const std::string&) {
                // fmt::runtime is needed because the format is a runtime pointer, not a
                // compile-time literal; it takes the code and the shown error text.
                get_logger()->error(fmt::runtime(lookup.failure_line), code, shown);
            })
            .perform_sync(status, body);
    // The failure flag is computed separately from the return value so that put_model_mall_rating
    // can tell this request's own 404 from a reply it could not use.
    failed = request_failed(result, status);
    if (failed) {
        http_code = status;
        http_body = std::move(body);
    }
    if (result != 0)
        return -1;
    id = found;
    return 0;
}

// Hands a staff-pick reply to the host on the request's thread; its
// callback's exception stays there.
void hand_over_staffpick(const OnResultStringFn& callback, std::string body) noexcept
{
    try {
        if (!callback) {
            get_logger()->warn("get_design_staffpick: no result callback, the result is dropped");
            return;
        }
        callback(std::move(body));
    } catch (const std::exception& e) {
        get_logger()->error("get_design_staffpick: the result callback failed, exception={}", e.what());
    } catch (...) {
        get_logger()->error("get_design_staffpick: the result callback failed");
    }
}

} // namespace sharing_detail

// Clears both HTTP outputs, then returns 0 with design_id set to the decimal text of the reply's
// "id". It also returns 0, with design_id empty, when the request fails with 404. Any other
// outcome returns -1. An empty model_id returns -1 before design_id is cleared.
int AccountManager::get_design_info(std::string model_id, std::string& design_id, unsigned int& http_code,
                                    std::string& http_body)
{
    http_code = 0;
    http_body.clear();
    if (model_id.empty())
        return -1;
    design_id.clear();
    std::string found;
    // Unlike lookup_id, perform_sync writes http_code and http_body directly, so the caller sees
    // whatever status and body it reports, even for a 200 reply the handler rejected.
    const int result = cloud_request(CloudRequest::Verb::Get, "get_design_info", "%1%/design-service/model/%2%",
                                     {model_id})
                           .timeout(15)
                           .success([&found](unsigned, const std::string& reply_text) {
                               const json reply = json::parse(reply_text, nullptr, false);
                               int id = 0;
                               if (!is_valid_property(reply, "id") || !json_number_to_int(reply.at("id"), id))
                                   return false;
                               // For example, a reply of {"id": 42} gives "42"; a reply without a
                               // usable numeric id is rejected and the method returns -1.
                               found = std::to_string(id);
                               return true;
                           })
                           .perform_sync(http_code, http_body);
    if (result == 0) {
        design_id = found;
        return 0;
    }
    // The model has no design yet.
    return sharing_detail::request_failed(result, http_code) && http_code == 404 ? 0 : -1;
}

// Returns at once; offset and limit are sent as decimal text without checks, and the callback is
// moved into the completion handler.
void AccountManager::get_design_staffpick(int offset, int limit, OnResultStringFn callback)
{
    cloud_request(CloudRequest::Verb::Get, "get_design_staffpick",
                  "%1%/design-service/design/staffpick?offset=%2%&limit=%3%",
                  {std::to_string(offset), std::to_string(limit)})
        .content_type()
        .perform_async([callback = std::move(callback)](std::string body, unsigned, bool) {
            // The status and flag are ignored, so the host receives the body text whatever the
            // request's outcome.
            sharing_detail::hand_over_staffpick(callback, std::move(body));
        });
}

// Always returns 0 and always writes *url, so url must point to a string. The plain detail address
// is written first; it is replaced by a sign-in address only when a user is logged in and a bind
// ticket is obtained.
int AccountManager::get_model_mall_detail_url(std::string* url, std::string model_id)
{
    const std::string portal = sharing::portal_base(get_host());
    std::string language = Http::get_extra_header("X-ZVF-Language");
    // Keeps the part before the first "-": "en-US" gives "en", "fr" stays "fr", and an empty
    // header gives an empty path segment.
    language = language.substr(0, language.find('-'));
    const std::string detail = CloudRequest::make_url("%1%/%2%/models/%3%", portal, {language, model_id});
    *url = detail;
    if (is_user_login()) {
        std::string ticket;
        unsigned status = 0;
        std::string body;
        // If the ticket request fails, its status and body are discarded and the plain detail
        // address stays. Otherwise the detail address and the ticket are both percent-encoded into
        // the query.
        if (request_bind_ticket(ticket, status, body) == 0)
            *url = portal + "/api/sign-in/ticket?to=" + Http::url_encode(detail) +
                   "&ticket=" + Http::url_encode(ticket);
    }
    return 0;
}

int AccountManager::get_model_instance_id(int& instance_id, int task_id, unsigned int& http_code,
                                          std::string& http_body)
{
    bool failed = false;
    // The failure flag is dropped, so the caller cannot tell a failed request from an unusable
    // reply; http_code and http_body are written only in the first case.
    return sharing_detail::lookup_id(*this, sharing_detail::kInstanceLookup, task_id, instance_id, http_code,
                                     http_body, failed);
}

int AccountManager::get_model_rating_id(int& rating_id, int instance_id, unsigned int& http_code,
                                        std::string& http_body)
{
    bool failed = false;
    return sharing_detail::lookup_id(*this, sharing_detail::kRatingLookup, instance_id, rating_id, http_code,
                                     http_body, failed);
}

// The storage family is chosen from the given country_code. On success the raw reply body becomes
// config, unparsed; read_storage_config parses it later. The HTTP outputs are written only when
// the request fails.
int AccountManager::get_oss_config(std::string& config, std::string country_code, unsigned int& http_code,
                                   std::string& http_body)
{
    const char* path = sharing::is_cn_family(country_code) ? "%1%/user-service/my/ossconfig?useType=1"
                                                            : "%1%/user-service/my/s3config?useType=1";
    unsigned status = sharing_detail::kNotReported;
    std::string body;
    const int result = CloudRequest(CloudRequest::Verb::Get, "get_oss_config", CloudRequest::make_url(path, get_host()))
                           .no_authorization()
                           .error_log([](unsigned code, const std::string& shown, const std::string&) {
                               get_logger()->error("get_oss_config failed code = {}, error = {}", code, shown);
                           })
                           .perform_sync(status, body);
    if (result == 0) {
        config = std::move(body);
        return 0;
    }
    if (sharing_detail::request_failed(result, status)) {
        http_code = status;
        http_body = std::move(body);
    }
    return -1;
}

// Resolves task to instance to rating id, then PUTs the rating. Returns -25 when the instance
// lookup fails, -21 when the rating lookup fails with 404, -1 for any other failure, and 0 on
// success with http_code set to the reply's status.
int AccountManager::put_model_mall_rating(int task_id, int score, std::string content, std::vector<std::string> images,
                                          unsigned int& http_code, std::string& http_body)
{
    int instance_id = -1;
    if (get_model_instance_id(instance_id, task_id, http_code, http_body) == -1)
        return -25;
    int rating_id = -1;
    bool failed = false;
    if (sharing_detail::lookup_id(*this, sharing_detail::kRatingLookup, instance_id, rating_id, http_code, http_body,
                                  failed) != 0) {
        // Only this lookup's own 404 means the instance has no rating; no
        // rating is ever sent to the id -1.
        return failed && http_code == 404 ? -21 : -1;
    }
    // Sent as the JSON object {"content": text, "images": array of strings, "score": number}.
    const json body = {{"content", content}, {"images", images}, {"score", score}};
    unsigned status = sharing_detail::kNotReported;
    std::string reply;
    const int result = cloud_request(CloudRequest::Verb::Put, "put_model_mall_rating", "%1%/comment-service/rating/%2%",
                                     {std::to_string(rating_id)})
                           .body(body)
                           .error_log([](unsigned code, const std::string& shown, const std::string&) {
                               get_logger()->error("put_model_mall_rating failed code = {}, error = {}", code, shown);
                           })
                           .perform_sync(status, reply);
    // A success writes the status but leaves http_body as it was.
    if (result == 0) {
        http_code = status;
        return 0;
    }
    if (sharing_detail::request_failed(result, status)) {
        http_code = status;
        http_body = std::move(reply);
    }
    return -1;
}

// Works in a fixed order: parse and check the configuration (-23), derive and check the picture's
// extension and file (-22), sign, then upload. Returns 0 only from the completion handler, with
// picture replaced by its public address; a failed upload returns -1.
int AccountManager::put_rating_picture_oss(std::string& config, std::string& picture, std::string model_id, int item,
                                           unsigned int& http_code, std::string& http_body)
{
    const std::optional<sharing::StorageConfig> storage = sharing::read_storage_config(config);
    if (!storage) {
        get_logger()->error("Exception parsing config to json");
        return -23;
    }
    // The storage's credentials open it until they expire, well after
    // this upload: held while it runs, remembered after it.
    logmask::Held credentials;
    credentials.hold({storage->access_key_id, storage->access_key_secret, storage->security_token});
    // The configuration names where the picture, the signature and the
    // token go, and fills header lines: values that could do more are refused.
    std::string refused;
    if (!sharing::is_usable_storage_config(*storage, refused)) {
        get_logger()->error("put_rating_picture_oss: the storage configuration's {} is refused", refused);
        return -23;
    }

    // A copy is taken because picture is overwritten by the completion handler.
    const std::string local_path = picture;
    const std::time_t now = std::time(nullptr);
    const std::optional<std::string> extension = sharing::picture_extension(local_path);
    if (!extension) {
        get_logger()->error("put_rating_picture_oss: the picture's extension is refused, path = {}", local_path);
        return -22;
    }
    // For example, now = 100 and path "/a/b.png" give md5("100/a/b.png") + ".png"; the same path
    // uploaded in another second gets another name.
    const std::string object_name = sharing::md5_lower_hex(std::to_string(now) + local_path) + "." + *extension;
    // The key begins with "/", so it can be appended directly to the host for the URL and to the
    // bucket in the signed text. For example, model "my model" with item 2 gives
    // ".../model/my_model/2/ratings/<name>".
    const std::string object_key =
        "/fabrovia/model/" + sharing::model_segment(model_id) + "/" + std::to_string(item) + "/ratings/" + object_name;
    // Addresses the bucket as a subdomain: bucket B and endpoint E give host "B.E". Both values
    // were checked above, so neither can add a path or credentials to the URL.
    const std::string host = storage->bucket + "." + storage->endpoint;
    const std::string upload_url = "https://" + host + object_key;
    const std::string public_url = storage->cdn_url + object_key;
    // Computed once from the same now; the Date header and the signed text must carry identical
    // text.
    const std::string date = sharing::http_date(now);
    const std::string content_type = "image/" + *extension;

    boost::system::error_code ec;
    const bool exists = boost::filesystem::exists(local_path, ec);
    if (ec || !exists) {
        std::cerr << "File does not exist: " << local_path << std::endl;
        get_logger()->error("open file {} is failed", local_path);
        return -22;
    }
    // The size is sent as Content-Length.
    const uintmax_t size = boost::filesystem::file_size(local_path, ec);
    if (ec) {
        std::cerr << "Failed to get file size: " << ec.message() << std::endl;
        get_logger()->error("open file {} is failed", local_path);
        return -22;
    }

    // The signing scheme follows current_country_code at this moment, applying the same test
    // get_oss_config used on its argument when it chose which configuration to fetch.
    const bool oss = sharing::is_cn_family(current_country_code());
    const std::string token_header = oss ? "x-oss-security-token" : "x-amz-security-token";
    // The signature is HMAC-SHA1 keyed with the secret over picture_string_to_sign,
    // base64-encoded. The Authorization header is then "OSS <id>:<signature>" or "AWS
    // <id>:<signature>".
    const std::string signature = hmac_sha1_to_base64_encode(
        storage->access_key_secret, sharing::picture_string_to_sign(content_type, date, token_header,
                                                                    storage->security_token, storage->bucket,
                                                                    object_key));
    remember_secret(signature);
    const std::string authorization = (oss ? "OSS " : "AWS ") + storage->access_key_id + ":" + signature;

    // Stays -1 unless the completion handler runs. perform_sync blocks, so the references captured
    // by [&] outlive the request.
    int result = -1;
    // The request carries the storage's token: it goes to that host over
    // https and follows no redirect.
    Http::put2(upload_url)
        .https_only()
        .redirects_within_origin()
        .set_put_body(local_path)
        .header("Authorization", authorization)
        .header("Date", date)
        .header("Host", host)
        .header(token_header, storage->security_token)
        .header("Content-Type", content_type)
        .header("Content-Length", std::to_string(size))
        .on_complete([&](std::string, unsigned status) {
            // picture changes only here; after an error it still holds the local path.
            picture = public_url;
            http_code = status;
            result = 0;
        })
        .on_error([&](std::string body, std::string error, unsigned status) {
            get_logger()->error("upload rating picture error = {}, body = {}, status = {}", error,
                                loggable_storage_body(body), status);
            http_code = status;
            http_body = std::move(body);
        })
        .perform_sync();
    return result;
}

int AccountManager::get_model_publish_url(std::string*)
{
    return 0;
}

int AccountManager::get_model_mall_home_url(std::string*)
{
    return 0;
}

int AccountManager::del_rating_picture_oss(std::string&, std::string&, unsigned int&, std::string&)
{
    return 0;
}

// The host's callback is copied under m_callback_mutex and called without that lock held. The
// fallback reads the session configuration's "country_code" under m_session_mutex. The two locks
// are never held together, and a missing or non-text code gives an empty string.
std::string AccountManager::current_country_code()
{
    HostFn<GetCountryCodeFn> host_fn;
    {
        std::lock_guard<std::mutex> lock(m_callback_mutex);
        host_fn = get_country_code_fn;
    }
    // Both the holder and the function inside it must be set before the host is asked.
    if (host_fn && *host_fn)
        return (*host_fn)();
    std::lock_guard<std::mutex> lock(m_session_mutex);
    const auto it = m_config.is_object() ? m_config.find("country_code") : m_config.end();
    return it != m_config.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a copy taken under the session lock, so callers never read the member while another
// thread changes it.
std::string AccountManager::design_url() const
{
    std::lock_guard<std::mutex> lock(m_session_mutex);
    return m_design_url;
}

} // namespace ZVF
