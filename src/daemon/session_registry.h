#pragma once
// The registry of long-running background jobs (plan executions, chats, investigations ...), so
// the user can see what the daemon is busy with and cancel any of it by id without knowing which
// subsystem started it. Lives on the event loop; no locks. Nothing is persisted.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/task.h"

namespace obrik::daemon {

// One registered job.
struct JobEntry {
  std::shared_ptr<core::Task> task;  // the running work
  std::string job_type;              // "execution", "chat", "spec_chat", "investigation" ...
  double started_at = 0;             // registration time, seconds since the Unix epoch
  Json metadata = Json::object();    // display data of the registering subsystem
};

class SessionRegistry {
 public:
  static SessionRegistry& global();

  // Stores a job under `job_id`. An entry already there is replaced (keeping its place in the
  // list) and its task is left running. (`register` itself is a C++ keyword.)
  void register_job(const std::string& job_id, std::shared_ptr<core::Task> task, std::string job_type,
                    Json metadata = Json::object());
  // Removes the entry if there is one.
  void unregister(const std::string& job_id);
  // {"id", "type", "status": "running", "startedAt", "metadata"} per entry whose task has not
  // finished, in registration order; entries of finished tasks are dropped on the way.
  Json get_active();
  // Removes the entry; when its task was still running, requests its cancellation (which stops
  // the child processes it owns) and answers true.
  bool cancel(const std::string& job_id);

  bool contains(const std::string& job_id) const;
  std::size_t size() const { return entries_.size(); }
  void clear() { entries_.clear(); }

  // Asked when the registry does not know an id, before /api/sessions/{id}/cancel answers
  // "not_found" (the investigation poller knows investigations the registry no longer holds).
  void set_fallback_canceller(std::function<bool(const std::string&)> cancel) { fallback_ = std::move(cancel); }
  const std::function<bool(const std::string&)>& fallback_canceller() const { return fallback_; }

 private:
  std::vector<std::pair<std::string, JobEntry>> entries_;
  std::function<bool(const std::string&)> fallback_;
};

inline SessionRegistry& session_registry() { return SessionRegistry::global(); }

}  // namespace obrik::daemon
