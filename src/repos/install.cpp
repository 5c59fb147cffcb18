/*
 * Registers the repository subsystem: creates three route groups for the route adders, adds the
 * cloud task rows and reports each path's indexed-file count, 0 without an index.
 */
#include "repos/install.h"

#include "daemon/routes.h"
#include "repos/repo_manager.h"
#include "repos/routes.h"
#include "repos/task_rows.h"

namespace obrik::repos {

void install(daemon::Application& app) {
  auto repos = app.group("repos");
  auto worktrees = app.group("worktrees");
  auto files = app.group("files");
  add_registry_routes(repos);
  add_worktree_routes(repos, worktrees);
  add_working_copy_routes(repos);
  add_lookup_routes(repos, files);
  contribute_repo_task_rows();
  daemon::set_files_indexed_provider([](const std::string& path) -> long long {
    auto index = RepoManager::instance().get_index(path);
    return index ? index->total_files : 0;
  });
}

}  // namespace obrik::repos
