#pragma once
// The table of named tasks the cloud sends over the relay. Each subsystem contributes its own rows
// (registered while the daemon starts); a name without a row gets the unknown-task answer.
// A handler receives the task's data object (with "taskId" added) and returns the result object;
// {"error": ..., "status_code": n} makes the result carry status n.
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::cloud {

using TaskHandler = std::function<Awaitable<Json>(Json data)>;

class TaskTable {
 public:
  static TaskTable& global();
  // Adds or replaces the row `name`.
  void add(const std::string& name, TaskHandler handler);
  const TaskHandler* find(const std::string& name) const;
  // Row names in registration order.
  std::vector<std::string> names() const;
  void clear();

 private:
  std::vector<std::pair<std::string, TaskHandler>> rows_;
};

// Which registration a subsystem's rows belong to: the daemon's general rows or the terminal rows.
enum class TaskGroup { Cloud, Terminal };

// Subsystems call this at installation; `register_cloud_task_handlers` and
// `register_terminal_task_handlers` then add the rows in the daemon's order (`order` ascending,
// then call order).
void contribute_task_rows(TaskGroup group, int order, std::function<void(TaskTable&)> rows);

// Forwarding rows: post the data to one of the daemon's own endpoints through the loopback client.
// Whole data (taskId included):
TaskHandler forward_whole(std::string endpoint);
// Mapped data:
TaskHandler forward_mapped(std::string endpoint, std::function<Json(const Json&)> map);

// "repoPath" when present (whatever its value), else "repo_path", else "" (likewise file paths).
std::string repo_path_of(const Json& data);
std::string file_path_of(const Json& data);

}  // namespace obrik::cloud
