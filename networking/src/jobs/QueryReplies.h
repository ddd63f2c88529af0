#pragma once

// Readers of the cloud's replies to the task and project queries and to the
// further project requests. Each takes any text: a reply that is not JSON,
// holds values of other types or misses keys gives the reader's failure
// result and changes the records only as far as its rules say, never an
// exception.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "core/CloudRequest.h"
#include "zelvo_networking.h"

namespace ZVF {

class ZVFProject;
class ZVFProfile;
class ZVFTask;

namespace jobs {

// The largest reply a query reads; the property-tree reader needs about a
// hundred times the text's size for a list of small values.
constexpr size_t kQueryReplyLimit = 4u << 20;

// Runs a query on a request thread of its own: `read` gets the body of a
// completed reply, then `done` (if any) runs, whatever the outcome. Neither
// runs once the request has been cancelled. The reads of all queries take
// turns (see lock_records), so two queries given one record never write it
// at once; `done` runs after the turn.
void run_record_query(CloudRequest request, std::function<void(const std::string&)> read, std::function<void()> done);
// Runs the caller's `done`, keeping its exceptions inside.
void finish_record_query(const std::function<void()>& done);
// The turn for writing a reply into the caller's records. Held only while a
// reply is read: never across a request or a host callback.
std::unique_lock<std::mutex> lock_records();

// ---- Task replies (typed values) ----
// The job id of a task reply whose "message" is "success"; false for any
// other reply (job_id is then unchanged). A job id of -1 means none.
bool read_job_id(const std::string& body, int& job_id);
// Fills the five model fields of a job reply (absent texts empty, absent
// numbers -1, a reply that is not an object gives these too); false, with
// the record untouched, for a reply that is not JSON or a value of another type.
bool read_task_info(const std::string& body, ZVFModelTask& task);
// The plate index of a task reply's content; false and unchanged otherwise.
bool read_plate_index(const std::string& body, int& plate_index);

// ---- Task reply (property tree) ----
// Applies a task reply whose "message" is "success" to the task; false and
// the task unchanged for any other reply.
bool read_task(const std::string& body, ZVFTask& task);

// ---- Project replies ----
// Writes the last plate of the profile whose "index" equals `plate`, as
// JSON indented by four spaces; stops silently at the first value of
// another type, keeping what it wrote. True when "message" was "success".
bool read_slice_info(const std::string& body, const std::string& profile_id, int plate, std::string& slice_info);
// Property-tree readers of a project reply; true when it was applied.
bool read_profile(const std::string& body, ZVFProject& project, ZVFProfile& profile);
bool read_project_info(const std::string& body, ZVFProject& project);
bool read_profile_info(const std::string& body, ZVFProject& project, ZVFProfile& profile);

// ---- Replies of the further project requests (typed values) ----
// True for a success reply whose ids (each only when given) were all texts.
bool read_project_id(const std::string& body, ZVFProject& project);
// True, with the three fields set, only when the success reply gives all
// three as texts; the profile is unchanged otherwise.
bool read_profile_id(const std::string& body, ZVFProfile& profile);
// True for a success reply; its file fields are copied until the first
// value that is not a text.
bool read_profile_3mf(const std::string& body, ZVFProfile& profile);

} // namespace jobs
} // namespace ZVF
