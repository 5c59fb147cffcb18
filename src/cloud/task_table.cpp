/*
 * A TaskTable is an ordered list of name and handler pairs searched linearly. Subsystems push
 * contributions into one process-wide list while installing; the two register functions pick a
 * group's contributions, sort them by order and run each against a table, so rows land in the
 * daemon's order. Forwarding handlers and small readers of task data complete the file.
 */
#include "cloud/task_table.h"

#include <algorithm>
#include <array>

#include "cloud/rest.h"
#include "cloud/task_handlers.h"
#include "core/log.h"
#include "daemon/local_api.h"

namespace obrik::cloud {

// ---- The table ----

TaskTable& TaskTable::global() {
  static TaskTable table;
  return table;
}

// Replacing keeps the row's first position, so names() reflects first registration and registering
// a group again does not grow the table.
void TaskTable::add(const std::string& name, TaskHandler handler) {
  for (auto& row : rows_) {
    if (row.first == name) {
      row.second = std::move(handler);
      return;
    }
  }
  rows_.emplace_back(name, std::move(handler));
}

// The pointer lives in rows_, so adding a new name (which may reallocate) or clear() invalidates
// it.
const TaskHandler* TaskTable::find(const std::string& name) const {
  for (const auto& row : rows_) {
    if (row.first == name) return &row.second;
  }
  return nullptr;
}

std::vector<std::string> TaskTable::names() const {
  std::vector<std::string> out;
  out.reserve(rows_.size());
  for (const auto& row : rows_) out.push_back(row.first);
  return out;
}

void TaskTable::clear() { rows_.clear(); }

// ---- Contributions of the subsystems ----

namespace {

struct Contribution {
  TaskGroup group;
  int order;
  std::function<void(TaskTable&)> rows;
};

// Created on first use, so every translation unit's contribution lands in the same list.
std::vector<Contribution>& contributions() {
  static std::vector<Contribution> all;
  return all;
}

void register_group(TaskGroup group, TaskTable& table) {
  std::vector<const Contribution*> mine;
  for (const auto& c : contributions()) {
    if (c.group == group) mine.push_back(&c);
  }
  // A stable sort keeps call order among equal orders, such as several unlisted names all at 1000.
  // The table is not cleared first.
  std::stable_sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->order < b->order; });
  for (const auto* c : mine) c->rows(table);
}

// The rows of the general registration, in the daemon's order.
constexpr std::array<std::string_view, 53> kCloudRowOrder = {
    "validate_repo_path",
    "add_repo",
    "browse_folder",
    "update_repo_path",
    "generate_plan",
    "execute_step",
    "start_execution",
    "cancel_execution",
    "generate_title",
    "read_file",
    "get_diff",
    "repo_context",
    "search_files",
    "list_slash_commands",
    "create_worktree",
    "worktree_merge",
    "cleanup_worktree",
    "list_local_models",
    "check_keys",
    "generate_structured",
    "list_claude_profiles",
    "git_status",
    "git_stage",
    "git_unstage",
    "git_commit",
    "git_commit_message",
    "git_push",
    "git_pull",
    "git_create_pr",
    "git_generate_pr_info",
    "git_list_branches",
    "git_pr_status",
    "code_review",
    "install_claude_hooks",
    "claude_hooks_status",
    "set_claude_capture",
    "get_work_session_settings",
    "update_work_session_settings",
    "fetch_session_transcript",
    "fetch_session_documents",
    "fetch_session_document",
    "chat_message",
    "cancel_chat",
    "spec_chat_message",
    "spec_chat_cancel",
    "work_session_chat_message",
    "work_session_chat_cancel",
    "plan_agent_message",
    "plan_agent_cancel",
    "cancel_session",
    "open_mcp_oauth_listener",
    "check_mcp_oauth_capture",
    "run_follow_up_step",
};

// Terminal positions restart at 1; orders are only compared within one group.
constexpr std::array<std::string_view, 2> kTerminalRowOrder = {"create_terminal_session", "kill_terminal_session"};

}  // namespace

void contribute_task_rows(TaskGroup group, int order, std::function<void(TaskTable&)> rows) {
  contributions().push_back({group, order, std::move(rows)});
}

void register_cloud_task_handlers(TaskTable& table) {
  register_group(TaskGroup::Cloud, table);
  core::logger("cloud")->info("Registered cloud task handlers for all daemon operations");
}

void register_terminal_task_handlers(TaskTable& table) {
  register_group(TaskGroup::Terminal, table);
  core::logger("cloud")->info("Registered cloud task handlers for terminal operations");
}

// The cloud list is searched first, so "cancel_session" gives 50 and "kill_terminal_session" gives
// 2; 1000 places unknown names after both lists.
int task_row_order(std::string_view name) {
  for (std::size_t i = 0; i < kCloudRowOrder.size(); ++i) {
    if (kCloudRowOrder[i] == name) return static_cast<int>(i) + 1;
  }
  for (std::size_t i = 0; i < kTerminalRowOrder.size(); ++i) {
    if (kTerminalRowOrder[i] == name) return static_cast<int>(i) + 1;
  }
  return 1000;
}

// ---- Forwarding and data readers ----

Awaitable<Json> forward(std::string endpoint, Json body, std::string method) {
  co_return co_await daemon::call_local_api(endpoint, body, method);
}

TaskHandler forward_whole(std::string endpoint) {
  // Data is posted unchanged, taskId included, with the default POST method.
  return [endpoint = std::move(endpoint)](Json data) { return forward(endpoint, std::move(data)); };
}

TaskHandler forward_mapped(std::string endpoint, std::function<Json(const Json&)> map) {
  return [endpoint = std::move(endpoint), map = std::move(map)](Json data) {
    // The body is built before the coroutine starts, so nothing here outlives the call.
    return forward(endpoint, map(data));
  };
}

// A present null is returned as it is, not replaced by the fallback; non-object data always gives
// the fallback.
Json value_or(const Json& data, const std::string& key, Json fallback) {
  if (data.is_object()) {
    if (auto it = data.find(key); it != data.end()) return *it;
  }
  return fallback;
}

std::string text_or(const Json& data, const std::string& key, const std::string& fallback) {
  if (!data.is_object()) return fallback;
  auto it = data.find(key);
  if (it == data.end()) return fallback;
  // {"n": 5} read as n gives "5", while {"n": null} gives "" rather than the fallback.
  if (it->is_string()) return it->get<std::string>();
  if (it->is_null()) return "";
  return it->dump();
}

std::string repo_path_of(const Json& data) {
  // A present repoPath wins even when null or empty, giving "" without consulting repo_path.
  if (data.is_object() && data.contains("repoPath")) return text_or(data, "repoPath");
  return text_or(data, "repo_path");
}

std::string file_path_of(const Json& data) {
  if (data.is_object() && data.contains("filePath")) return text_or(data, "filePath");
  return text_or(data, "file_path");
}

bool is_empty_value(const Json& value) {
  if (value.is_null()) return true;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_boolean()) return !value.get<bool>();
  // Any number equal to zero as a double is empty, so 0, 0.0 and -0.0 all count; types not listed
  // here, such as binary, never do.
  if (value.is_number()) return value.get<double>() == 0;
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

void copy_non_empty(Json& out, const Json& data, std::initializer_list<const char*> keys) {
  if (!data.is_object()) return;
  for (const char* key : keys) {
    auto it = data.find(key);
    // False and 0 are skipped too: {"a": 0, "b": "x"} with keys a and b copies only b.
    if (it != data.end() && !is_empty_value(*it)) out[key] = *it;
  }
}

}  // namespace obrik::cloud
