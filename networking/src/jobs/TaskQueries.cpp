// The cloud's task queries: a printer's task list, one task with its
// subtasks and plates, a task's model information and its plate index.

#include <string>

#include "core/AccountManager.h"
#include "core/Logging.h"
#include "jobs/NetworkProjectTask.h"
#include "jobs/QueryReplies.h"

namespace ZVF {

namespace {

// Shared by get_task, get_subtask and get_plate_index, with the task id as its second placeholder;
// the job query below takes a numeric job id instead.
constexpr const char* kTaskQueryUrl = "%1%/iot-service/api/user/task/%2%";
constexpr const char* kJobQueryUrl = "%1%/user-service/my/task/%2%";

} // namespace

namespace jobs {

// Runs the caller's completion, if there is one, and logs anything it throws instead of letting it
// leave the request's reply handler or the caller.
void finish_record_query(const std::function<void()>& done)
{
    if (!done)
        return;
    try {
        done();
    } catch (const std::exception& e) {
        get_logger()->error("query: the completion function failed, exception={}", e.what());
    } catch (...) {
        get_logger()->error("query: the completion function failed");
    }
}

// One process-wide mutex, created on first use, so replies that arrive on different threads never
// write into task records at the same time.
std::unique_lock<std::mutex> lock_records()
{
    static std::mutex records;
    return std::unique_lock<std::mutex>(records);
}

// Only a completed reply is read, under the records lock, and the lock is released before done
// runs. done runs once in every case: after the reply, or at once if no thread could start. It is
// copied into the lambda rather than moved so that the catch below can still call it.
void run_record_query(CloudRequest request, std::function<void(const std::string&)> read, std::function<void()> done)
{
    try {
        request.perform_async([read = std::move(read), done](std::string body, unsigned, bool completed) {
            if (completed) {
                auto turn = lock_records();
                read(body);
            }
            finish_record_query(done);
        });
    } catch (const std::exception& e) {
        // No thread could be started: the query is over before it began.
        get_logger()->error("query: not started, exception={}", e.what());
        finish_record_query(done);
    }
}

} // namespace jobs

// An empty device id returns -1 without a request. Otherwise the out-values are reset first, so a
// failure leaves 0 and "".
int AccountManager::get_tasks(std::string dev_id, unsigned int limit, unsigned int& http_code, std::string& http_body)
{
    if (dev_id.empty())
        return -1;
    http_code = 0;
    http_body.clear();
    // Only a completed reply reaches the out-values; a failure leaves 0 and "".
    unsigned status = 0;
    std::string reply;
    return cloud_request(CloudRequest::Verb::Get, "get_tasks", "%1%/user-service/my/tasks?deviceId=%2%&limit=%3%",
                         {dev_id, std::to_string(limit)})
        .quiet()
        .success([&](unsigned code, const std::string& body) {
            http_code = code;
            http_body = body;
            // A non-200 reply still fills the out-values but counts as a failure.
            return code == 200;
        })
        .perform_sync(status, reply);
}

// The pointer is copied out of the reference, and the lambda writes through that copy on another
// thread. The task therefore has to stay alive until done runs. A null task calls done at once.
void AccountManager::get_task(ZVFTask*& task, std::function<void()> done)
{
    ZVFTask* record = task;
    if (!record) {
        jobs::finish_record_query(done);
        return;
    }
    jobs::run_record_query(
        cloud_request(CloudRequest::Verb::Get, "get_task", kTaskQueryUrl, {record->task_id})
            .size_limit(jobs::kQueryReplyLimit)
            .error_log([](unsigned status, const std::string& body, const std::string& error) {
                get_logger()->info("get_task info failed! body={}, error = {}, status = {}", body, error, status);
            }),
        [record](const std::string& body) { jobs::read_task(body, *record); }, std::move(done));
}

int AccountManager::get_subtask(ZVFModelTask* task)
{
    if (!task)
        return -1;
    int job_id = -1;
    bool read = false;
    unsigned status = 0;
    std::string reply;
    cloud_request(CloudRequest::Verb::Get, "get_subtask", kTaskQueryUrl, {task->task_id})
        .size_limit(jobs::kQueryReplyLimit)
        .error_log([](unsigned, const std::string& body, const std::string&) {
            get_logger()->info("get_task info failed! body={}", body);
        })
        .success([&](unsigned, const std::string& body) { return read = jobs::read_job_id(body, job_id); })
        .perform_sync(status, reply);
    // Two queries in a row. For example, if the first reply yields job id 42, the task gets job_id
    // 42 and its information comes from the job query for 42. A reply that cannot be read, or a
    // job id of -1, stops after the first query.
    if (!read || job_id == -1)
        return -1;
    task->job_id = job_id;
    return get_task_info(job_id, task);
}

int AccountManager::get_task_info(int job_id, ZVFModelTask* task)
{
    if (!task)
        return -1;
    unsigned status = 0;
    std::string reply;
    // The reply's status is not looked at: any completed reply is read.
    return cloud_request(CloudRequest::Verb::Get, "get_task_info", kJobQueryUrl, {std::to_string(job_id)})
        .size_limit(jobs::kQueryReplyLimit)
        .success([task](unsigned, const std::string& body) { return jobs::read_task_info(body, *task); })
        .perform_sync(status, reply);
}

// Nothing is returned, so a failed query shows only in the log; plate_index holds whatever
// read_plate_index wrote.
void AccountManager::get_plate_index(std::string task_id, int& plate_index)
{
    unsigned status = 0;
    std::string reply;
    cloud_request(CloudRequest::Verb::Get, "get_plate_index", kTaskQueryUrl, {task_id})
        .size_limit(jobs::kQueryReplyLimit)
        .error_log([](unsigned status, const std::string& body, const std::string& error) {
            get_logger()->error("get_task info failed! body={}, error={}, status={}", body, error, status);
        })
        .success(
            [&plate_index](unsigned, const std::string& body) { return jobs::read_plate_index(body, plate_index); })
        .perform_sync(status, reply);
}

} // namespace ZVF
