/*
 * Validates repository paths and keeps the configuration store and RepoManager in step as
 * repositories are added, moved, removed, re-indexed and listed. Failures are turned into
 * HttpError statuses. Info, add and move resolve the request path first. Remove and sync use the
 * path exactly as sent, so they match only the registered form. Add and move change the
 * configuration before the manager, so a failed index build leaves the repository configured with
 * a placeholder index until a sync succeeds.
 */
#include "repos/registry.h"

#include "core/http.h"
#include "core/log.h"
#include "daemon/config.h"
#include "repos/git.h"
#include "repos/paths.h"
#include "repos/repo_manager.h"

namespace obrik::repos {
namespace {

auto log() { return core::logger("repos"); }

// The first problem of a path that should be a repository, or nullopt.
std::optional<std::string> repo_path_problem(const std::string& resolved) {
  // The checks run in this order and only the first failure is reported. For example, a missing
  // path says "Path does not exist", not "Path is not a directory".
  if (!path_exists(resolved)) return "Path does not exist";
  if (!is_directory(resolved)) return "Path is not a directory";
  if (!has_git_entry(resolved)) return "Not a git repository";
  return std::nullopt;
}

// This is an exact string comparison against the configured list, so callers pass the resolved
// form.
bool is_configured(const std::string& path) {
  for (const auto& r : daemon::get_config().repos) {
    if (r.path == path) return true;
  }
  return false;
}

}  // namespace

Awaitable<Json> get_repo_info(std::string path) {
  const auto resolved = resolve_path(path);
  // Every key is present from the start, so the early return for a bad path still has the full
  // answer shape.
  Json info{{"path", resolved},           {"name", last_component(resolved)},
            {"git_remote_url", nullptr},  {"branch", nullptr},
            {"is_valid", false},          {"error", nullptr},
            {"already_registered", false}};
  // A bad path is reported in "error" with is_valid false, not thrown.
  if (auto problem = repo_path_problem(resolved)) {
    info["error"] = *problem;
    co_return info;
  }
  info["is_valid"] = true;
  info["already_registered"] = is_configured(resolved);
  // The remote and the branch are looked up one after the other. Either may be absent, and the key
  // then stays null.
  auto remote = co_await get_git_remote_url(resolved);
  auto branch = co_await get_git_branch(resolved);
  if (remote) info["git_remote_url"] = *remote;
  if (branch) info["branch"] = *branch;
  co_return info;
}

Awaitable<Json> add_repository(std::string path, std::optional<std::string> cloud_project_id) {
  const auto resolved = resolve_path(path);
  if (auto problem = repo_path_problem(resolved)) throw core::HttpError(400, *problem + ": " + resolved);
  auto& manager = RepoManager::instance();
  const auto name = last_component(resolved);

  // Adding a path that is already configured does not fail. The answer is the index held for it,
  // or a placeholder when none is held, and the configuration is left alone.
  if (is_configured(resolved)) {
    auto index = manager.get_index(resolved);
    if (!index) index = std::make_shared<const RepoIndex>(placeholder_index(resolved));
    co_return repo_index_json(*index, name, co_await get_git_remote_url(resolved));
  }

  try {
    // Any configuration refusal becomes a 400 carrying its message, and the manager is not
    // touched.
    daemon::ConfigStore::global().add_repo(resolved, cloud_project_id);
  } catch (const daemon::ConfigError& e) {
    throw core::HttpError(400, e.what());
  }
  IndexPtr index;
  try {
    // If this build fails, the configuration already lists the path. The catch stores a
    // placeholder so the manager also knows it, then answers 500.
    index = co_await manager.add_repo(resolved);
  } catch (const std::exception& e) {
    // Registered all the same; the placeholder stays until a sync succeeds.
    manager.put(std::make_shared<const RepoIndex>(placeholder_index(resolved)));
    log()->error("Failed to index repository {}: {}", resolved, e.what());
    throw core::HttpError(500, std::string("Failed to index repository: ") + e.what());
  }
  log()->info("Added repository: {} ({} files)", resolved, index->total_files);
  co_return repo_index_json(*index, name, co_await get_git_remote_url(resolved));
}

Awaitable<Json> update_repository_path(std::string old_path, std::string new_path) {
  const auto old_resolved = resolve_path(old_path);
  const auto new_resolved = resolve_path(new_path);
  if (auto problem = repo_path_problem(new_resolved)) throw core::HttpError(400, *problem + ": " + new_resolved);

  IndexPtr index;
  // If the configuration update throws, the manager is never called. ConfigError and RepoNotFound
  // become 400, and anything else becomes 500.
  try {
    daemon::ConfigStore::global().update_repo_path(old_resolved, new_resolved);
    index = co_await RepoManager::instance().update_repo_path(old_resolved, new_resolved);
  } catch (const daemon::ConfigError& e) {
    throw core::HttpError(400, e.what());
  } catch (const RepoNotFound& e) {
    throw core::HttpError(400, e.what());
  } catch (const std::exception& e) {
    log()->error("Failed to update repo path: {}", e.what());
    throw core::HttpError(500, e.what());
  }
  log()->info("Updated repository path: {} -> {}", old_resolved, new_resolved);
  // The name in the answer comes from the new path.
  auto answer = repo_index_json(*index, last_component(new_resolved), co_await get_git_remote_url(new_resolved));
  co_return answer;
}

Json remove_repository(const std::string& path) {
  try {
    // The manager is checked first, so an unknown path gives 404 without touching the
    // configuration.
    RepoManager::instance().remove_repo(path);
  } catch (const RepoNotFound&) {
    throw core::HttpError(404, "Repository not found");
  }
  daemon::ConfigStore::global().remove_repo(path);
  log()->info("Removed repository: {}", path);
  return Json{{"success", true}};
}

Awaitable<Json> sync_repository(std::string path) {
  IndexPtr index;
  try {
    index = co_await RepoManager::instance().reindex(path);
  } catch (const RepoNotFound&) {
    throw core::HttpError(404, "Repository not registered");
  } catch (const std::exception& e) {
    log()->error("Failed to re-index repository {}: {}", path, e.what());
    throw core::HttpError(500, e.what());
  }
  log()->info("Re-indexed repository: {} ({} files)", path, index->total_files);
  // Unlike add, the sync answer has an empty name and a null remote URL.
  co_return repo_index_json(*index, "", std::nullopt);
}

Json list_repositories() {
  auto& manager = RepoManager::instance();
  Json out = Json::array();
  for (const auto& repo : daemon::get_config().repos) {
    auto index = manager.get_index(repo.path);
    // A configured repository with no held index lists zero files, zero size and a null
    // indexed_at.
    out.push_back(Json{{"path", repo.path},
                       {"files_indexed", index ? index->total_files : 0},
                       {"total_size", index ? index->total_size : 0},
                       {"indexed_at", index && index->indexed_at ? Json(*index->indexed_at) : Json(nullptr)}});
  }
  return out;
}

}  // namespace obrik::repos
