/*
 * Supplies the repository subsystem's handlers for the cloud task table. Each Row pairs a task
 * name with a coroutine that takes the task's JSON data and returns a JSON answer. Some rows call
 * the registry, search and folder functions directly. Others forward to the local HTTP API through
 * forward_mapped, which first reshapes the data into the route's body, or forward_whole.
 * contribute_repo_task_rows registers every row in the Cloud group at the position task_row_order
 * gives its name.
 */
#include "repos/task_rows.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "cloud/task_handlers.h"
#include "cloud/task_table.h"
#include "core/http.h"
#include "daemon/local_api.h"
#include "repos/file_search.h"
#include "repos/folder_picker.h"
#include "repos/registry.h"

namespace obrik::repos {
namespace {

using namespace asio::experimental::awaitable_operators;

// How long cleanup_worktree waits for the local API before answering with a timeout error.
constexpr auto CLEANUP_TIMEOUT = std::chrono::seconds(30);

std::string string_member(const Json& data, const char* key, std::string fallback = {}) {
  auto it = data.find(key);
  // A missing or non-string member yields the fallback. For example, {"path": 5} reads as "".
  return it != data.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<std::string> optional_string_member(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The table's rows of this subsystem; each takes its place in the daemon's order.
struct Row {
  const char* name;
  cloud::TaskHandler handler;
};

std::vector<Row> rows() {
  using cloud::forward_mapped;
  using cloud::forward_whole;
  std::vector<Row> out;
  out.push_back({"validate_repo_path",
                 [](Json data) -> Awaitable<Json> { co_return co_await get_repo_info(string_member(data, "path")); }});
  out.push_back({"add_repo", [](Json data) -> Awaitable<Json> {
                   // Failures here become an {"error": ...} answer instead of propagating. For
                   // example, HttpError 400 "Not a git repository: /x" becomes "400: Not a git
                   // repository: /x".
                   try {
                     co_return co_await add_repository(string_member(data, "path"),
                                                       optional_string_member(data, "cloud_project_id"));
                   } catch (const core::HttpError& e) {
                     // A detail that is not a string is written as its JSON text.
                     auto detail = e.detail.is_string() ? e.detail.get<std::string>() : e.detail.dump();
                     co_return Json{{"error", std::to_string(e.status) + ": " + detail}};
                   } catch (const std::exception& e) {
                     co_return Json{{"error", e.what()}};
                   }
                 }});
  out.push_back({"browse_folder", [](Json data) -> Awaitable<Json> {
                   co_return folder_choice_json(co_await browse_folder(optional_string_member(data, "startPath")));
                 }});
  out.push_back(
      {"update_repo_path", forward_mapped("/api/repos/update-path", [](const Json& data) {
         // Missing fields are sent as empty strings rather than left out.
         return Json{{"old_path", string_member(data, "old_path")}, {"new_path", string_member(data, "new_path")}};
       })});
  out.push_back({"search_files", [](Json data) -> Awaitable<Json> {
                   // The default of 500 matches the HTTP route. Only integer JSON numbers replace
                   // it, so 10.5 or "10" leave 500.
                   long long limit = 500;
                   if (auto it = data.find("limit"); it != data.end() && it->is_number_integer()) {
                     limit = it->get<long long>();
                   }
                   co_return co_await search_files(cloud::repo_path_of(data), string_member(data, "query"), limit);
                 }});
  out.push_back({"list_slash_commands", forward_mapped("/api/repos/slash-commands", [](const Json& data) {
                   // The field is renamed to repoPath, the name the slash-commands route reads.
                   return Json{{"repoPath", cloud::repo_path_of(data)}};
                 })});
  out.push_back({"create_worktree", forward_whole("/api/worktrees")});
  out.push_back({"worktree_merge", forward_whole("/api/repos/worktree/merge")});
  out.push_back({"cleanup_worktree", [](Json data) -> Awaitable<Json> {
                   Json body{{"worktree_path", string_member(data, "worktree_path")}};
                   // The || operator runs the call and the timer together. Whichever finishes
                   // first cancels the other, and the variant's index tells which one won.
                   auto outcome = co_await (daemon::call_local_api("/api/repos/worktree", body, "DELETE") ||
                                            core::sleep_for(CLEANUP_TIMEOUT));
                   // Index 1 means the 30-second timer finished first.
                   if (outcome.index() == 1) co_return Json{{"error", "Worktree cleanup timed out"}};
                   Json answer = std::get<0>(std::move(outcome));
                   // This row answers a refusal without a status, unlike the forwarding rows.
                   if (answer.is_object() && answer.contains("status_code")) answer.erase("status_code");
                   co_return answer;
                 }});
  out.push_back({"git_status", forward_whole("/api/repos/git-status")});
  out.push_back({"git_stage", forward_whole("/api/repos/git-stage")});
  out.push_back({"git_unstage", forward_whole("/api/repos/git-unstage")});
  out.push_back({"git_commit", forward_whole("/api/repos/git-commit")});
  out.push_back({"git_push", forward_whole("/api/repos/git-push")});
  out.push_back({"git_pull", forward_whole("/api/repos/git-pull")});
  out.push_back({"git_list_branches", forward_whole("/api/repos/git-list-branches")});
  return out;
}

}  // namespace

void contribute_repo_task_rows() {
  // The name is copied into a std::string and the handler moved into the callback, which adds both
  // to the table when the table is built.
  for (auto& row : rows()) {
    cloud::contribute_task_rows(cloud::TaskGroup::Cloud, cloud::task_row_order(row.name),
                                [name = std::string(row.name), handler = std::move(row.handler)](cloud::TaskTable& t) {
                                  t.add(name, handler);
                                });
  }
}

}  // namespace obrik::repos
