// Binding a printer on the local network to the signed-in user: a framed
// login exchange with the printer's bind port and the ticket calls to the
// cloud, reported stage by stage to the host.

#include <chrono>
#include <thread>

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"
#include "jobs/JobSteps.h"
#include "printer/LocalClient.h"

namespace ZVF {

using json = nlohmann::json;

namespace bind_detail {

constexpr int kBindPort = 3000;
constexpr int kConnectTries = 3;
constexpr auto kConnectPause = std::chrono::milliseconds(3000);
constexpr int kTicketPolls = 21;
constexpr int kReportPolls = 21;
constexpr auto kReportPause = std::chrono::milliseconds(1000);
constexpr int kCloudTries = 3;

// A printer report as the log may show it, masked. Its ticket, which the
// cloud accepts as proof of the user's consent, is remembered as a secret
// first, since the report's other text may quote it, and shown by its
// length.
std::string loggable_report(const std::string& payload)
{
    json report = json::parse(payload, nullptr, false);
    if (report.is_discarded())
        return "<" + std::to_string(payload.size()) + " bytes, not JSON>";
    if (report.is_object() && report.contains("login") && report["login"].is_object()) {
        json& login = report["login"];
        if (login.contains("ticket") && login["ticket"].is_string()) {
            const std::string& ticket = login["ticket"].get_ref<const std::string&>();
            remember_secret(ticket);
            login["ticket"] = "<" + std::to_string(ticket.size()) + " bytes>";
        }
    }
    return mask_secrets(report.dump(-1, ' ', false, json::error_handler_t::replace));
}

// The printer's failure reason for the host: the "error" text of a JSON
// reason, else its "err_code" as the code text when the error is empty.
void read_failure_reason(std::string& reason, std::string& code_text)
{
    try {
        const json parsed = json::parse(reason);
        if (!parsed.is_object() || !parsed.contains("error"))
            return;
        reason = parsed.at("error").get<std::string>();
        if (reason.empty() && parsed.contains("err_code")) {
            const json& code = parsed.at("err_code");
            if (code.is_number_unsigned())
                code_text = std::to_string(code.get<uint64_t>());
            else if (code.is_number_integer())
                code_text = std::to_string(code.get<int64_t>());
        }
    } catch (...) {
        // A reason that is not such an object stays as the printer sent it.
    }
}

} // namespace bind_detail

std::string AccountManager::build_login_request(std::string timezone, bool improved)
{
    const uint32_t sequence = m_sequence_id.fetch_add(1);
    json login = json::object();
    {
        std::lock_guard<std::mutex> lock(m_session_mutex);
        login["apix"] = m_api_url;
        login["base_domain"] = m_base_domain;
        login["environment"] = m_environment;
        login["iot"] = m_host;
        login["tutk"] = m_tutk_region;
        login["wifi"] = m_wifi_code;
    }
    login["command"] = "login";
    login["e-improved"] = improved;
    login["emqx"] = get_emqx_server_host();
    login["sequence_id"] = std::to_string(sequence);
    login["timezone"] = std::move(timezone);
    try {
        return json{{"login", std::move(login)}}.dump();
    } catch (const std::exception& e) {
        get_logger()->info("login_bind: build_login_request, exception={}", e.what());
        return "";
    }
}

int AccountManager::_parse_login_report(std::string report, std::string& reason)
{
    try {
        const json parsed = json::parse(report);
        const json& login = parsed.at("login");
        if (login.at("command").get<std::string>() != "login_report")
            return -1;
        const std::string status = login.at("status").get<std::string>();
        if (status == "SUCCESS")
            return 0;
        if (status == "wait_auth")
            return 1;
        reason = login.at("reason").get<std::string>();
    } catch (...) {
    }
    return -1;
}

namespace {

// The binding's steps; 0 bound, -1 failed (its code went to the host).
int bind_printer(AccountManager& am, jobs::JobRun& run, const std::string& dev_ip, const std::string& dev_id,
                 const std::string& sec_link, const std::string& timezone, bool improved)
{
    auto log = get_logger();
    std::string ota_version;
    if (!am.get_track_property_str("dev_ota_ver", ota_version))
        ota_version.clear();
    run.event = {{"dev_ota_ver", ota_version}, {"dev_ip", dev_ip}, {"dev_id", dev_id}, {"sec_link", sec_link}};
    auto finish = [&](bool success, const char* stage, std::string error_msg, const std::string* recv_err) {
        if (recv_err)
            run.event["recv_err"] = *recv_err;
        if (success) {
            run.succeed(stage);
            return 0;
        }
        return run.fail_unreported(-1, stage, error_msg);
    };

    run.at(0, -1020, "connect");
    run.update(0, 0, "connecting");
    log->info("login_bind: start bind dev_ip = {0}", dev_ip);

    // Stage 0: the printer's bind port, plain TCP.
    LocalClient client(false);
    bool connected = false;
    for (int attempt = 0; attempt < bind_detail::kConnectTries && !connected && !run.cancelled(); ++attempt) {
        connected = client.connect(dev_ip, bind_detail::kBindPort) == 0;
        if (!connected)
            std::this_thread::sleep_for(bind_detail::kConnectPause);
    }
    if (!connected) {
        log->info("login_bind: local connect failed!");
        run.update(0, -1020, "connect failed");
        return finish(false, "connect", "ip:" + dev_ip, nullptr);
    }

    // Stage 1: the login request tells the printer which cloud to use.
    run.at(1, -1030, "send msg");
    run.update(1, 0, "");
    const std::string request = am.build_login_request(timezone, improved);
    const int sent = request.empty() ? -1 : client.publish(request);
    if (sent < 0) {
        log->info("login_bind: send login request failed, str = {}, result={}", request, sent);
        run.update(1, -1030, "publish login request failed");
        client.disconnect();
        return finish(false, "send msg", request, nullptr);
    }

    // Stage 2: a "wait_auth" report with a ticket.
    run.at(2, -1040, "recv_ticket");
    run.update(2, 0, "");
    std::string payload;
    std::string recv_error;
    std::string ticket;
    bool qualified = false;
    for (int poll = 0; poll < bind_detail::kTicketPolls && !qualified && !run.cancelled(); ++poll) {
        payload.clear();
        recv_error.clear();
        if (client.recv(payload, recv_error) != 0 || payload.empty())
            continue;
        log->info("login_bind: json_str = {}", bind_detail::loggable_report(payload));
        try {
            const json parsed = json::parse(payload);
            if (!is_valid_property(parsed, "login"))
                continue;
            const json& login = parsed.at("login");
            const std::string command = login.at("command").get<std::string>();
            std::string status;
            if (login.is_object() && login.contains("status"))
                status = login.at("status").get<std::string>();
            if (login.is_object() && login.contains("ticket"))
                ticket = login.at("ticket").get<std::string>();
            // Only a ticket that stays one path segment may reach a request
            // that carries the user's token.
            qualified = command == "login_report" && status == "wait_auth" && AccountManager::is_usable_ticket(ticket);
        } catch (...) {
        }
    }
    if (!qualified) {
        log->info("login_bind: timeout to get ticket from printer");
        run.update(2, -1040, "");
        client.disconnect();
        return finish(false, "recv_ticket", "get ticket timeout", &recv_error);
    }

    // Stage 3: the cloud checks the ticket, then takes it for the user;
    // each call is tried three times in a row.
    run.at(3, -1050, "get_ticket");
    run.update(3, 0, "");
    struct TicketCall {
        int (AccountManager::*call)(std::string, unsigned int&, std::string&);
        int code;
        const char* stage;
        const char* error_msg;
    };
    const TicketCall calls[] = {{&AccountManager::get_ticket, -1050, "get_ticket", "get ticket failed, code="},
                                {&AccountManager::post_ticket, -1060, "post_ticket", "post ticket failed,code="}};
    unsigned int http_code = 0;
    std::string http_body;
    for (const TicketCall& step : calls) {
        run.at(3, step.code, step.stage);
        bool ok = false;
        for (int attempt = 0; attempt < bind_detail::kCloudTries && !ok && !run.cancelled(); ++attempt)
            ok = (am.*step.call)(ticket, http_code, http_body) == 0;
        if (!ok) {
            log->info("login_bind: http_code = {}, http_body = {}", http_code, loggable_body(http_body));
            run.update(3, step.code, format_http_result(http_code, http_body));
            client.disconnect();
            return finish(false, step.stage, step.error_msg + std::to_string(http_code) + ",body=" + http_body,
                          nullptr);
        }
    }

    // Stage 4: the printer's final word.
    run.at(4, -1090, "wait_auth");
    run.update(4, 0, "");
    for (int poll = 0; poll < bind_detail::kReportPolls && !run.cancelled(); ++poll) {
        std::this_thread::sleep_for(bind_detail::kReportPause);
        payload.clear();
        recv_error.clear();
        if (client.recv(payload, recv_error) != 0)
            continue;
        log->info("login_bind: json_str = {}", bind_detail::loggable_report(payload));
        std::string reason;
        const int state = am._parse_login_report(payload, reason);
        if (state == 1)
            continue;
        if (state == 0) {
            client.disconnect();
            // A host update that throws here ends the run as a failure of
            // this last step, recorded as such, like one at any other stage.
            run.at(5, -1, "finish");
            run.update(5, 0, "");
            return finish(true, "finish", "", nullptr);
        }
        log->info("login_bind: bind failed reason = {}", reason);
        std::string code_text;
        bind_detail::read_failure_reason(reason, code_text);
        if (!reason.empty())
            run.update(4, -1070, reason);
        else
            run.update(4, -1080, code_text);
        client.disconnect();
        return finish(false, "wait_auth", "parse login report failed,reason=" + reason, &recv_error);
    }
    run.update(4, -1090, "");
    log->info("login_bind: timeout to receive login_report");
    client.disconnect();
    return finish(false, "wait_auth", "receive login report timeout", &recv_error);
}

} // namespace

int AccountManager::start_bind(std::string dev_ip, std::string dev_id, std::string sec_link, std::string timezone,
                               bool improved, OnUpdateStatusFn update)
{
    // A host callback that throws ends the binding as a failure of its
    // stage, reported and recorded as any other; destroying the agent asks
    // it to stop between its steps.
    jobs::JobRun run(*this, "login_bind: ", "start_bind", std::move(update), nullptr);
    const int result =
        run.guard([&] { return bind_printer(*this, run, dev_ip, dev_id, sec_link, timezone, improved); });
    return result == 0 ? 0 : -1;
}

} // namespace ZVF
