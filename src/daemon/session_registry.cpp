/*
 * Holds one process-wide list of background jobs as (id, entry) pairs in registration order.
 * register_job adds or replaces by id, get_active reports live tasks and prunes finished ones, and
 * cancel removes an entry before cancelling its task.
 */
#include "daemon/session_registry.h"

#include <algorithm>
#include <chrono>

namespace obrik::daemon {

SessionRegistry& SessionRegistry::global() {
  static SessionRegistry registry;
  return registry;
}

void SessionRegistry::register_job(const std::string& job_id, std::shared_ptr<core::Task> task, std::string job_type,
                                   Json metadata) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // Metadata that is not a JSON object becomes an empty object, so every listed entry carries an
  // object.
  JobEntry entry{std::move(task), std::move(job_type), std::chrono::duration<double>(now).count(),
                 metadata.is_object() ? std::move(metadata) : Json::object()};
  for (auto& [id, existing] : entries_) {
    if (id == job_id) {
      existing = std::move(entry);
      return;
    }
  }
  entries_.emplace_back(job_id, std::move(entry));
}

void SessionRegistry::unregister(const std::string& job_id) {
  std::erase_if(entries_, [&](const auto& e) { return e.first == job_id; });
}

Json SessionRegistry::get_active() {
  Json active = Json::array();
  std::vector<std::string> finished;
  for (const auto& [id, entry] : entries_) {
    // A null task counts as finished, like a done one.
    if (!entry.task || entry.task->done()) {
      finished.push_back(id);
      continue;
    }
    active.push_back({{"id", id},
                      {"type", entry.job_type},
                      {"status", "running"},
                      {"startedAt", entry.started_at},
                      {"metadata", entry.metadata}});
  }
  // Removal waits until after the loop, since erasing from entries_ while iterating it would break
  // the range-for.
  for (const auto& id : finished) unregister(id);
  return active;
}

bool SessionRegistry::cancel(const std::string& job_id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == job_id; });
  if (it == entries_.end()) return false;
  // The task is moved out before erase so it can still be checked and cancelled once its entry is
  // gone; a finished task still loses its entry but answers false.
  auto task = std::move(it->second.task);
  entries_.erase(it);
  if (!task || task->done()) return false;
  task->cancel();
  return true;
}

bool SessionRegistry::contains(const std::string& job_id) const {
  return std::any_of(entries_.begin(), entries_.end(), [&](const auto& e) { return e.first == job_id; });
}

}  // namespace obrik::daemon
