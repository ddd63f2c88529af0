// Uploads to the cloud's object storage: presigned URLs from the cloud API,
// then a plain PUT of the file whose ETag must carry the file's MD5.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "jobs/JobSteps.h"
#include "jobs/NetworkProjectTask.h"

namespace ZVF {

namespace {

std::string upper_hex(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Called from inside the transfer, which must not see an exception.
void log_in_transfer(const std::string& line) noexcept
{
    try {
        get_logger()->info("{}", line);
    } catch (...) {
    }
}

struct StoragePutOptions {
    int start_result;       // what a transfer without completion or error gives
    const char* error_line; // the error-level line of a failed transfer
    bool is_3mf;            // the 3MF variant logs its body and its mismatch
};

// The PUT itself. Presigned URLs are capabilities handed over by a reply, so
// the transfer speaks https alone, redirects included: no reply can turn
// the upload into a write to a local file or a send to another protocol.
// HTTP/1.1 keeps the "ETag:" header name as the check below reads it.
int put_to_storage(const std::string& url, const boost::filesystem::path& file, const std::string& expected_md5,
                   const StoragePutOptions& options, unsigned int& http_code, std::string& error_text,
                   const Http::ProgressFn& progress)
{
    http_code = 0;
    error_text.clear();
    int result = options.start_result;
    bool mismatch = false;
    Http::put2(url)
        .https_only()
        .http_1_1()
        .set_put_body(file.string())
        .on_progress(progress)
        .on_header_callback([&](std::string headers) {
            // Runs once per header line with all lines so far; the first
            // "ETag:" is checked again each time, which changes nothing.
            if (headers.empty())
                return;
            const size_t name = headers.find("ETag:");
            if (name == std::string::npos || name == 0)
                return;
            const size_t quote = headers.find('"', name);
            const size_t start = quote == std::string::npos ? 0 : quote + 1;
            const std::string etag = upper_hex(headers.substr(start, 32));
            if (!expected_md5.empty() && etag != expected_md5) {
                mismatch = true;
                if (options.is_3mf)
                    log_in_transfer("print_job: upload_3mf_to_oss check md5 failed");
            }
            log_in_transfer("print_job: found Etag = " + etag);
        })
        .on_complete([&](std::string body, unsigned status) {
            if (options.is_3mf)
                get_logger()->info("print_job: upload_3mf_to_oss, body = {}, status = {}",
                                   loggable_storage_body(body), status);
            result = 0;
            http_code = status;
            error_text = std::move(body);
        })
        .on_error([&](std::string body, std::string error, unsigned status) {
            get_logger()->error(fmt::runtime(options.error_line), error, loggable_storage_body(body), status);
            result = -1;
            http_code = status;
            error_text = std::move(error);
        })
        .perform_sync();
    return mismatch ? -16 : result;
}

bool refuse_upload_scheme(const std::string& url, std::string& error_text)
{
    if (jobs::is_https_url(url))
        return false;
    get_logger()->error("print_job: upload url refused, it is not https: {}", jobs::loggable_url(url));
    error_text = "upload url is not https";
    return true;
}

} // namespace

int AccountManager::get_user_upload(std::vector<std::string> names, std::vector<std::string>& urls)
{
    std::string query;
    for (const std::string& name : names) {
        if (!query.empty())
            query += "&";
        query += "models=" + Http::url_encode(name);
    }
    const std::string url = CloudRequest::make_url("%1%/iot-service/api/user/upload", get_host()) + "?" + query;
    unsigned status = 0;
    std::string body;
    int result = jobs::job_request(CloudRequest(CloudRequest::Verb::Get, "get_user_upload", url))
                     .authorization(get_token_str(false))
                     .success([&urls](unsigned, const std::string& reply_text) {
                         const nlohmann::json reply = nlohmann::json::parse(reply_text);
                         if (!is_valid_property(reply, "message") || reply.at("message") != "success")
                             return false;
                         // One rebuild of the masking for all of them, done
                         // also when a later URL does not parse.
                         logmask::Batch secrets;
                         for (const auto& element : reply.at("urls")) {
                             urls.push_back(element.at("url").get<std::string>());
                             secrets.remember_url(urls.back());
                         }
                         secrets.commit();
                         return true;
                     })
                     .error_log([](unsigned code, const std::string& reply, const std::string& error) {
                         get_logger()->error("print_job, get_user_upload error = {}, body = {}, status = {}", error,
                                             reply, code);
                     })
                     .perform_sync(status, body);
    if (urls.size() != names.size())
        result = -1;
    return result;
}

int AccountManager::upload_3mf_to_oss(ZVFProfile* profile, unsigned int& http_code, std::string& error_text,
                                      Http::ProgressFn progress)
{
    if (!profile || !profile->project) {
        error_text = "profile or project is null";
        return -1;
    }
    if (profile->upload_url.empty()) {
        error_text = "upload url is empty";
        return -1;
    }
    if (refuse_upload_scheme(profile->upload_url, error_text))
        return -1;
    const boost::filesystem::path& file = profile->project->file_path;
    std::string md5;
    if (!jobs::is_job_file(file) || !zvf_calc_md5(file.string(), md5)) {
        error_text = "project_path is not exists";
        get_logger()->info("file is not exists!");
        return -1;
    }
    get_logger()->info("print_job: upload_3mf md5 = {}", md5);
    const StoragePutOptions options{-18, "print_job, upload_3mf put2 error = {}, body = {}, status = {}", true};
    return put_to_storage(profile->upload_url, file, md5, options, http_code, error_text, progress);
}

int AccountManager::upload_file_to_oss(std::string url, boost::filesystem::path file, std::string expected_md5,
                                       unsigned int& http_code, std::string& error_text, Http::ProgressFn progress)
{
    if (refuse_upload_scheme(url, error_text))
        return -1;
    if (!jobs::is_job_file(file)) {
        get_logger()->info("file is not exists!");
        return -1;
    }
    if (expected_md5.empty()) {
        // Logged for the record; an upload without an expected digest is not checked.
        std::string md5;
        zvf_calc_md5(file.string(), md5);
        get_logger()->info("print_job: upload_3mf md5 = {}", md5);
    }
    const StoragePutOptions options{-1, "print_job, upload_file put2 error = {}, body = {}, status = {}", false};
    return put_to_storage(url, file, upper_hex(expected_md5), options, http_code, error_text, progress);
}

} // namespace ZVF
