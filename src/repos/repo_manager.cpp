/*
 * Holds the registered repositories as an ordered vector of (path, index) pairs and finds them by
 * linear exact-string search. It also starts index builds, which run on a worker thread. Each
 * build takes the next number from next_build_ and records it in latest_build_ under its path.
 * When the build finishes, store_if_latest keeps the result only if no later build of that path
 * began meanwhile. All reads and writes of repos_ and latest_build_ happen in the coroutine code
 * around the co_await, never in the worker's walk.
 */
#include "repos/repo_manager.h"

#include <algorithm>

#include "core/log.h"
#include "daemon/config.h"
#include "repos/paths.h"
#include "repos/worker.h"

namespace obrik::repos {
namespace {

std::unique_ptr<RepoManager>& global_manager() {
  // The instance is a function-local static, so reset() can destroy it and the next instance()
  // builds a fresh one from the configuration.
  static std::unique_ptr<RepoManager> manager;
  return manager;
}

}  // namespace

RepoManager& RepoManager::instance() {
  auto& m = global_manager();
  if (!m) m.reset(new RepoManager());
  return *m;
}

void RepoManager::reset() { global_manager().reset(); }

RepoManager::RepoManager() {
  for (const auto& repo : daemon::get_config().repos) {
    // A path listed twice in the configuration gets a single placeholder entry.
    if (find(repo.path) == repos_.end()) {
      repos_.emplace_back(repo.path, std::make_shared<const RepoIndex>(placeholder_index(repo.path)));
    }
  }
}

std::vector<std::pair<std::string, IndexPtr>>::iterator RepoManager::find(const std::string& path) {
  return std::find_if(repos_.begin(), repos_.end(), [&](const auto& e) { return e.first == path; });
}

std::vector<std::pair<std::string, IndexPtr>>::const_iterator RepoManager::find(const std::string& path) const {
  return std::find_if(repos_.begin(), repos_.end(), [&](const auto& e) { return e.first == path; });
}

std::vector<IndexPtr> RepoManager::list_repos() const {
  std::vector<IndexPtr> out;
  out.reserve(repos_.size());
  for (const auto& e : repos_) out.push_back(e.second);
  return out;
}

IndexPtr RepoManager::get_index(const std::string& path) const {
  auto it = find(path);
  return it == repos_.end() ? nullptr : it->second;
}

std::optional<std::string> RepoManager::find_repo_for_path(const std::string& path) const {
  std::filesystem::path p(resolve_path(path));
  // The path itself, then each ancestor: the first hit is the innermost registered repository.
  while (true) {
    // Example: with "/a" registered, "/a/b/c" tries "/a/b/c", then "/a/b", then "/a", and returns
    // "/a".
    if (find(p.string()) != repos_.end()) return p.string();
    auto parent = p.parent_path();
    // At the root, parent_path returns the same path. For a path without a root it becomes empty.
    // Either way the search ends.
    if (parent == p || parent.empty()) return std::nullopt;
    p = parent;
  }
}

Awaitable<IndexPtr> RepoManager::build(std::string path) {
  // The path is captured by value, so the walk on the worker owns its own copy while this
  // coroutine is suspended.
  auto walk = [path]() { return std::make_shared<const RepoIndex>(build_index(path)); };
  co_return co_await run_on_worker(std::move(walk));
}

void RepoManager::put(IndexPtr index) {
  auto it = find(index->path);
  if (it != repos_.end()) {
    it->second = std::move(index);
  } else {
    auto path = index->path;
    repos_.emplace_back(std::move(path), std::move(index));
  }
}

void RepoManager::store_if_latest(const std::string& path, unsigned long long build_id, IndexPtr index) {
  auto it = latest_build_.find(path);
  // Example: add_repo takes id 3, then reindex takes id 4. When build 3 finishes, the record says
  // 4, so its result is dropped. When build 4 finishes, it is stored. A path with no record is
  // stored unconditionally.
  if (it != latest_build_.end() && it->second != build_id) return;  // a newer build of this path wins
  // The record is erased once a build is stored, so latest_build_ only holds paths with a build
  // outstanding.
  latest_build_.erase(path);
  put(std::move(index));
}

Awaitable<IndexPtr> RepoManager::add_repo(std::string path) {
  const auto id = ++next_build_;
  latest_build_[path] = id;
  auto index = co_await build(path);
  store_if_latest(path, id, index);
  // The built index is returned to the caller even when a newer build kept it out of the table.
  co_return index;
}

Awaitable<IndexPtr> RepoManager::update_repo_path(std::string old_path, std::string new_path) {
  // Checked before any build number is taken, so an unknown old path changes nothing.
  if (find(old_path) == repos_.end()) throw RepoNotFound("Repository not registered: " + old_path);
  const auto id = ++next_build_;
  latest_build_[new_path] = id;
  IndexPtr index;
  try {
    index = co_await build(new_path);
  } catch (...) {
    // The configuration already names the new path: keep the two in step with a placeholder.
    if (auto it = find(old_path); it != repos_.end()) repos_.erase(it);
    // The placeholder goes through store_if_latest, so a newer build already started on the new
    // path is not overwritten.
    store_if_latest(new_path, id, std::make_shared<const RepoIndex>(placeholder_index(new_path)));
    throw;
  }
  // Old entry out and new entry in within one loop turn: no reader sees neither.
  if (auto it = find(old_path); it != repos_.end()) repos_.erase(it);
  // Any earlier entry under the new path is removed so the path appears only once. This build is
  // stored without consulting latest_build_, and the entry moves to the end of the vector.
  if (auto it = find(new_path); it != repos_.end()) repos_.erase(it);
  latest_build_.erase(new_path);
  repos_.emplace_back(new_path, index);
  co_return index;
}

void RepoManager::remove_repo(const std::string& path) {
  auto it = find(path);
  if (it == repos_.end()) throw RepoNotFound("Repository not found: " + path);
  repos_.erase(it);
  // The pending build record is dropped too, but a build already running still finishes. Its
  // caller decides whether to store it.
  latest_build_.erase(path);
}

Awaitable<IndexPtr> RepoManager::reindex(std::string path) {
  if (find(path) == repos_.end()) throw RepoNotFound("Repository not registered: " + path);
  const auto id = ++next_build_;
  latest_build_[path] = id;
  auto index = co_await build(path);
  // Removed while the walk ran: the removal stands.
  if (find(path) != repos_.end()) store_if_latest(path, id, index);
  co_return index;
}

Json repo_index_json(const RepoIndex& index, const std::string& name, const std::optional<std::string>& remote_url) {
  return Json{{"path", index.path},
              {"name", name},
              {"git_remote_url", remote_url ? Json(*remote_url) : Json(nullptr)},
              {"files", files_json(index)},
              {"total_files", index.total_files},
              {"total_size", index.total_size},
              {"indexed_at", index.indexed_at ? *index.indexed_at : std::string()}};
}

}  // namespace obrik::repos
