#pragma once

#include <mqtt/async_client.h>

namespace ZVF {

class AccountManager;

// Callback object of the cloud MQTT client.
class cloud_conn_callback : public virtual mqtt::callback {
public:
    explicit cloud_conn_callback(AccountManager& manager) : m_manager(manager) {}

private:
    AccountManager& m_manager;
};

// Callback object of the LAN MQTT client.
class local_conn_callback : public virtual mqtt::callback {
public:
    explicit local_conn_callback(AccountManager& manager) : m_manager(manager) {}

private:
    AccountManager& m_manager;
};

} // namespace ZVF
