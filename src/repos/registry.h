#pragma once
// The repository registry: which repositories the daemon may work on. The configuration's list
// and the manager's indexes change together, configuration first.
#include <optional>
#include <string>

#include "core/json.h"
#include "core/loop.h"

namespace obrik::repos {

// Validation of a path (never an error status): {"path", "name", "git_remote_url", "branch",
// "is_valid", "error", "already_registered"}.
Awaitable<Json> get_repo_info(std::string path);

// Registers and indexes a repository; the answer is the repository index. Throws HttpError 400
// for a bad path or a duplicate registration.
Awaitable<Json> add_repository(std::string path, std::optional<std::string> cloud_project_id);

// Moves a registered repository (HttpError 400 for a bad new path or an unknown old one).
Awaitable<Json> update_repository_path(std::string old_path, std::string new_path);

// Unregisters the path exactly as sent (HttpError 404 "Repository not found").
Json remove_repository(const std::string& path);

// Re-indexes the path exactly as sent (HttpError 404 "Repository not registered").
Awaitable<Json> sync_repository(std::string path);

// One summary per configured repository, in registration order.
Json list_repositories();

}  // namespace obrik::repos
