/*
 * Runs a loopback MQTT broker for each test and hooks the agent's LAN callbacks so that tests can
 * wait on them. SetUp starts the broker with both listeners and the access-code user, points the
 * agent at cert_dir, and registers two callbacks that append to host under its mutex and wake the
 * waiters. LanEvents is shared between the agent's callback threads and the test thread. Its
 * locking accessors return copies or counts, and wait checks its predicate with the mutex held.
 * TearDown tears down the agent's fixture first and stops the broker last.
 */
#pragma once

// A printer's MQTT broker on loopback (mosquitto, with a plain anonymous
// listener and a TLS listener with a password file) and an agent set up to
// reach it, recording the LAN callbacks it receives.

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "AgentFixture.h"
#include "Eventually.h"
#include "Mosquitto.h"
#include "MqttPeer.h"
#include "TestCerts.h"
#include "cloud/TrackingManager.h"

namespace zvf_test {

using namespace std::chrono_literals;

// Distinctive, so that a search of the log cannot miss it.
inline const std::string kAccessCode = "AcC3ss-C0de-9f1e7";
// Broker user whose password is kAccessCode; the broker's users list in SetUp pairs the two.
inline const std::string kLanUser = "lanuser";

// Each State is the state code, device and detail of one connect callback, in arrival order.
struct LanEvents {
    using State = std::tuple<int, std::string, std::string>;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<State> states;
    std::vector<std::pair<std::string, std::string>> messages;

    // Returns false if pred still fails when the timeout ends. pred runs with the mutex held, so
    // it must use count_state and not the locking accessors, which would lock the same std::mutex
    // again.
    template <typename Pred>
    bool wait(Pred pred, std::chrono::milliseconds timeout = 15s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return pred(*this); });
    }
    // The caller holds the mutex.
    size_t count_state(int state)
    {
        size_t n = 0;
        for (const auto& s : states)
            n += std::get<0>(s) == state ? 1 : 0;
        return n;
    }
    size_t states_now(int state)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return count_state(state);
    }
    std::vector<State> states_copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return states;
    }
    std::vector<std::pair<std::string, std::string>> messages_copy()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }
    size_t message_count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages.size();
    }
};


class LanPrinter : public AgentFixture {
protected:
    TempDir broker_dir;
    TempDir cert_dir;
    // The certificates are written into broker_dir, which is declared above this member and so
    // already exists when this initializer runs. cert_dir starts empty.
    TestCerts certs = TestCerts::make(broker_dir.path());
    std::unique_ptr<Mosquitto> broker;
    LanEvents host;

    void SetUp() override
    {
        AgentFixture::SetUp();
        Mosquitto::Options options;
        options.certs = &certs;
        options.plain_listener = true;
        options.users = {{kLanUser, kAccessCode}};
        broker = std::make_unique<Mosquitto>(broker_dir.path(), options);
        // The agent takes its certificates from cert_dir, where trust_printer puts the printer's
        // CA.
        ASSERT_EQ(zelvo_network_set_cert_file(agent, cert_dir.str(), "ca.crt"), 0);
        zelvo_network_set_on_local_connect_fn(agent, [this](int state, std::string dev, std::string detail) {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.states.emplace_back(state, dev, detail);
            host.changed.notify_all();
        });
        zelvo_network_set_on_local_message_fn(agent, [this](std::string dev, std::string payload) {
            std::lock_guard<std::mutex> lock(host.mutex);
            host.messages.emplace_back(dev, payload);
            host.changed.notify_all();
        });
    }

    void TearDown() override
    {
        AgentFixture::TearDown();
        broker.reset();
    }

    // The printer's CA, where the host puts it for LAN printers.
    void trust_printer() { std::filesystem::copy_file(certs.ca_cert, cert_dir.path() / "printer.cer"); }

    std::string tls_address() const { return "127.0.0.1:" + std::to_string(broker->tls_port()); }
    std::string plain_address() const { return "127.0.0.1:" + std::to_string(broker->plain_port()); }

    // Connects to the plain anonymous listener with empty credentials; lasting is passed through
    // unchanged.
    std::unique_ptr<MqttPeer> peer(bool lasting = false)
    {
        return std::make_unique<MqttPeer>("tcp://" + plain_address(), "", "", "", lasting);
    }

    // Connects over plain TCP and waits until the report topic is subscribed.
    void connect_plain(const std::string& dev = "DEV2")
    {
        // Both counts are taken before connecting, so callbacks and subscriptions from earlier
        // connects cannot satisfy the waits. A new state-0 callback and a new start_mqtt_sub event
        // must both appear.
        const size_t subscribed = events("start_mqtt_sub").size();
        const size_t up = host.states_now(0);
        ASSERT_EQ(zelvo_network_connect_printer(agent, dev, plain_address(), "", "", false), 0);
        ASSERT_TRUE(host.wait([&](LanEvents& h) { return h.count_state(0) > up; }));
        ASSERT_TRUE(eventually([&] { return events("start_mqtt_sub").size() > subscribed; }));
    }
};

} // namespace zvf_test
