/*
 * Installs the host's callbacks on AccountManager. Each setter logs its own name and hands its
 * function to replace(), which wraps it in a shared const object and swaps it into its member
 * under m_callback_mutex. queue_on_main passes its task to call_host along with the queue
 * function's member.
 */
#include "core/AccountManager.h"
#include "core/Logging.h"

namespace ZVF {

namespace {

template <typename Fn>
void replace(std::mutex& mutex, std::shared_ptr<const Fn>& member, Fn fn, const char* name)
{
    get_logger()->info(name);
    // An empty function is stored as a null pointer rather than as an empty object.
    std::shared_ptr<const Fn> held = fn ? std::make_shared<const Fn>(std::move(fn)) : nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // After the swap, held owns the previous function and releases it when it goes out of
        // scope, once the lock is free.
        held.swap(member);
    }
    // The previous object is released outside the lock (or by the last call
    // still running it): its captures may run arbitrary host code.
}

} // namespace

void AccountManager::set_on_user_login_fn(OnUserLoginFn fn)
{
    replace(m_callback_mutex, on_user_login_fn, std::move(fn), "set_on_user_login_fn");
}

void AccountManager::set_on_printer_connected_fn(OnPrinterConnectedFn fn)
{
    replace(m_callback_mutex, on_printer_connected_fn, std::move(fn), "set_on_printer_connected_fn");
}

void AccountManager::set_on_server_connected_fn(OnServerConnectedFn fn)
{
    replace(m_callback_mutex, on_server_connected_fn, std::move(fn), "set_on_server_connected_fn");
}

void AccountManager::set_on_http_error_fn(OnHttpErrorFn fn)
{
    replace(m_callback_mutex, on_http_error_fn, std::move(fn), "set_on_http_error_fn");
}

void AccountManager::set_get_country_code_fn(GetCountryCodeFn fn)
{
    replace(m_callback_mutex, get_country_code_fn, std::move(fn), "set_get_country_code_fn");
}

void AccountManager::set_on_message_fn(OnMessageFn fn)
{
    replace(m_callback_mutex, on_message_fn, std::move(fn), "set_on_message_fn");
}

void AccountManager::set_on_local_connect_fn(OnLocalConnectFn fn)
{
    replace(m_callback_mutex, on_local_connect_fn, std::move(fn), "set_on_local_connect_fn");
}

void AccountManager::set_on_local_message_fn(OnLocalMessageFn fn)
{
    replace(m_callback_mutex, on_local_message_fn, std::move(fn), "set_on_local_message_fn");
}

void AccountManager::set_queue_on_main_fn(QueueOnMainFn fn)
{
    replace(m_callback_mutex, queue_on_main_fn, std::move(fn), "set_queue_on_main_fn");
}

void AccountManager::queue_on_main(std::function<void()> task)
{
    call_host(&AccountManager::queue_on_main_fn, std::move(task));
}

} // namespace ZVF
