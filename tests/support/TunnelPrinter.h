#pragma once

// A P2P printer for the plug-in's message tunnel: the device emulator,
// listed in the device map that our P2P platform layer reads (the file that
// ZELVO_P2P_DEVICE_MAP names), and the cloud's answer to the camera-URL
// query naming it with its credentials. It records every tunnel request the
// printer receives and answers each with a success, unless told to hold
// its answers. Link zvf_device_emulator with it.

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "CloudServer.h"
#include "DeviceEmulator.h"

namespace zvf_test {

class TunnelPrinter {
public:
    static constexpr uint32_t kTunnelRequest = 0x3002;

    // `api_base` is the path the plug-in's API base adds on the cloud server
    // (as "/v1"); `device_map` is rewritten to list this printer alone.
    TunnelPrinter(CloudServer& cloud, const std::filesystem::path& device_map,
                  zvf_tools::DeviceEmulator::Options options = default_options(), const std::string& api_base = "/v1")
        : m_cloud(cloud),
          m_ticket_path(api_base + "/iot-service/api/user/ttcode"),
          m_authkey(options.authkey),
          m_password(options.password),
          m_emulator(options)
    {
        zvf_tools::write_device_map(device_map.string(), {m_emulator.map_line()});
        answer_url_queries(ticket_reply());
        m_emulator.set_request_handler([this](const nlohmann::json& request) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(request);
            if (m_hold)
                return std::vector<std::string>{};
            return std::vector<std::string>{
                zvf_tools::DeviceEmulator::reply_sample(0, request.value("sequence", 0u), nullptr)};
        });
    }

    static zvf_tools::DeviceEmulator::Options default_options()
    {
        zvf_tools::DeviceEmulator::Options options;
        options.device_id = "ZLVTUNNEL0000001";
        options.authkey = "53817264";
        options.password = "402719";
        return options;
    }

    const std::string& id() const { return m_emulator.device_id(); }
    zvf_tools::DeviceEmulator& device() { return m_emulator; }

    // The cloud's reply that names this printer with its credentials.
    nlohmann::json ticket_reply() const
    {
        return {{"ttcode", id()}, {"authkey", m_authkey}, {"passwd", m_password}};
    }
    // What the cloud answers from now on (the reply may be slowed down).
    void answer_url_queries(const nlohmann::json& body, std::chrono::milliseconds delay = {})
    {
        Reply reply = Reply::json(body.dump());
        if (delay.count() > 0) {
            reply.fault = Reply::Fault::Stall;
            reply.delay = delay;
        }
        m_cloud.reply("POST", m_ticket_path, reply);
    }
    size_t url_queries() const { return m_cloud.count("POST", m_ticket_path); }

    // Requests stay unanswered until answer() while held.
    void hold_answers(bool hold)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hold = hold;
    }
    bool answer(uint32_t sequence, int result = 0)
    {
        return m_emulator.send_frame(zvf_tools::DeviceEmulator::reply_sample(result, sequence, nullptr));
    }

    std::vector<nlohmann::json> requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    // Every message of the tunnel's type as the printer received it, bytes unchanged.
    std::vector<std::string> raw_requests() const
    {
        std::vector<std::string> texts;
        for (const auto& control : m_emulator.io_controls()) {
            if (control.type == kTunnelRequest)
                texts.push_back(control.body);
        }
        return texts;
    }

    // A printer report pushed through the tunnel (notification type 256).
    bool push_report(const std::string& payload, const std::string& topic = "")
    {
        const std::string on = topic.empty() ? "device/" + id() + "/report" : topic;
        return m_emulator.notify(256, {{"topic", on}, {"size", payload.size()}}, payload);
    }

private:
    CloudServer& m_cloud;
    const std::string m_ticket_path;
    const std::string m_authkey;
    const std::string m_password;
    zvf_tools::DeviceEmulator m_emulator;
    mutable std::mutex m_mutex;
    std::vector<nlohmann::json> m_requests;
    bool m_hold = false;
};

} // namespace zvf_test
