// The user's ticket calls to the cloud: check and post a printer's bind
// ticket, and draw a fresh ticket for the host.

#include "core/AccountManager.h"
#include "core/Helpers.h"
#include "core/LogText.h"
#include "core/Logging.h"

namespace ZVF {

using json = nlohmann::json;

namespace bind_ticket {

constexpr size_t kMaxTicketLength = 1024;
constexpr const char* kTicketPath = "%1%/user-service/my/ticket/%2%";

} // namespace bind_ticket

bool AccountManager::is_usable_ticket(const std::string& ticket)
{
    // The ticket becomes one path segment of a request that carries the
    // user's token. Encoding keeps '/' and '?' inside it, but "." and ".."
    // are dot segments that the client would resolve away.
    if (ticket.empty() || ticket == "." || ticket == ".." || ticket.size() > bind_ticket::kMaxTicketLength)
        return false;
    for (const char c : ticket) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return false;
    }
    return true;
}

int AccountManager::get_ticket(std::string ticket, unsigned int& http_code, std::string& http_body)
{
    if (!is_usable_ticket(ticket))
        return -1;
    remember_secret(ticket);
    return cloud_request(CloudRequest::Verb::Get, "get_ticket", bind_ticket::kTicketPath, {ticket})
        .content_type()
        .success([](unsigned status, const std::string& body) {
            if (status != 200)
                return false;
            const json reply = json::parse(body);
            return reply.at("isValid").get<bool>();
        })
        .perform_sync(http_code, http_body);
}

int AccountManager::post_ticket(std::string ticket, unsigned int& http_code, std::string& http_body)
{
    if (!is_usable_ticket(ticket))
        return -1;
    remember_secret(ticket);
    return cloud_request(CloudRequest::Verb::Post, "post_ticket", bind_ticket::kTicketPath, {ticket})
        .body({{"ticket", ticket}})
        .credentials_in_body()
        .success(CloudRequest::status_200)
        .perform_sync(http_code, http_body);
}

std::string AccountManager::get_new_ticket(unsigned int& http_code, std::string& http_body)
{
    std::string ticket;
    cloud_request(CloudRequest::Verb::Get, "get_new_ticket", "%1%/user-service/user/ticket")
        .content_type()
        .success([&](unsigned status, const std::string& body) {
            if (status != 200)
                return false;
            const json reply = json::parse(body);
            ticket = reply.at("ticket").get<std::string>();
            remember_secret(ticket);
            return true;
        })
        .perform_sync(http_code, http_body);
    return ticket;
}

int AccountManager::request_bind_ticket(std::string& ticket, unsigned int& http_code, std::string& http_body)
{
    ticket = get_new_ticket(http_code, http_body);
    return post_ticket(ticket, http_code, http_body);
}

} // namespace ZVF
