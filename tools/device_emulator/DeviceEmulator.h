#pragma once

// A printer on loopback as our P2P platform layer reaches it: it accepts
// sessions for one device id, checks the key and the AV password, streams
// camera frames after the "start" IO-control, answers tunnel requests
// (type 0x3002) with tunnel samples (a JSON header, "\n\n", the payload),
// and records what it saw. Switches make it misbehave the ways a real
// device does: offline for some attempts, slow to answer, silent, never
// acknowledging "stop", sending oversized, lost or incomplete frames,
// closing or breaking the connection. Its writes wait, in the order they
// were asked for, while a client takes nothing (TCP flow control): nothing
// it is asked to send is dropped.
//
// Point the layer at it with write_device_map() and the environment
// variable the layer reads (ZELVO_P2P_DEVICE_MAP).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace zvf_tools {

class DeviceEmulator {
public:
    struct VideoFrame {
        std::string bytes;
        bool key = false;
        uint32_t timestamp_ms = 0;
    };

    struct Options {
        std::string device_id = "ZLVEMU00000000001";
        std::string authkey;  // the key the device expects (first eight characters count)
        std::string password; // the AV password it expects for the account "admin"
        // The first N connection attempts are answered "not reachable now".
        int offline_attempts = 0;
        // Waited before each hello is answered: a device slow to connect.
        std::chrono::milliseconds hello_delay{0};
        bool acknowledge_io_controls = true; // false: no IO-control is ever acknowledged
        bool acknowledge_stop = true;        // false: "stop" (0x2FF) is never acknowledged
        // Connected but mute: no frames and no tunnel replies (IO-controls
        // are still acknowledged, as the device's P2P stack does).
        bool silent = false;
        std::vector<VideoFrame> video; // sent, in order, after each "start"
    };

    enum class FrameState : uint8_t { Whole = 0, Incomplete = 1, Lost = 2 };

    struct IoControl {
        uint32_t type = 0;
        std::string body;
    };

    // The tunnel samples that answer one request; the default answers once
    // with result 0, the request's sequence and its "req" as "reply".
    using RequestHandler = std::function<std::vector<std::string>(const nlohmann::json& request)>;

    explicit DeviceEmulator(Options options);
    ~DeviceEmulator();
    DeviceEmulator(const DeviceEmulator&) = delete;
    DeviceEmulator& operator=(const DeviceEmulator&) = delete;

    int port() const { return m_port; }
    const std::string& device_id() const { return m_options.device_id; }
    // The device map line: "<device id> 127.0.0.1:<port>".
    std::string map_line() const;

    void set_request_handler(RequestHandler handler);
    void set_silent(bool silent) { m_silent = silent; }

    // Sends a frame to the newest client whose AV channel is up; false when
    // there is none. Number 0 takes the next one of the connection.
    bool send_frame(const std::string& bytes, bool key = false, uint32_t timestamp_ms = 0,
                    FrameState state = FrameState::Whole, uint32_t number = 0);
    // A notification sample {"cmdtype","notify","sequence":0} "\n\n" payload.
    bool notify(int cmdtype, const nlohmann::json& notify, const std::string& payload = {});
    // A reply sample {"reply","result","sequence"} "\n\n".
    static std::string reply_sample(int result, uint32_t sequence, const nlohmann::json& reply);

    // The device says goodbye and closes every connection. A client that
    // takes nothing (or a write waiting on it) gets no goodbye: within a
    // second its connection is closed all the same.
    void close_sessions();
    // Every connection breaks without a word (a reset).
    void break_sessions();

    // What the device saw.
    std::vector<IoControl> io_controls() const;
    bool wait_for_io_control(uint32_t type, std::chrono::milliseconds timeout) const;
    bool wait_for_av_client(std::chrono::milliseconds timeout) const;
    int hellos() const;
    int av_starts() const;
    int av_stops() const;
    int byes() const;
    int open_connections() const;

private:
    struct Connection;

    void accept_loop();
    void serve(std::shared_ptr<Connection> connection);
    bool handle(Connection& connection, uint8_t kind, const std::string& payload);
    std::shared_ptr<Connection> av_client() const;
    bool send_frame_to(Connection& connection, const std::string& bytes, bool key, uint32_t timestamp_ms,
                       FrameState state, uint32_t number);

    Options m_options;
    std::atomic<bool> m_silent;
    int m_listen_fd = -1;
    int m_port = 0;
    std::thread m_acceptor;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_stopping = false;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<std::thread> m_threads;
    RequestHandler m_handler;
    std::vector<IoControl> m_io_controls;
    int m_offline_left = 0;
    int m_hellos = 0;
    int m_av_starts = 0;
    int m_av_stops = 0;
    int m_byes = 0;
};

// Writes a device map for the layer (one emulator's map_line() a line).
void write_device_map(const std::string& path, const std::vector<std::string>& lines);

} // namespace zvf_tools
