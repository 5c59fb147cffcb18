#pragma once
// The HTTP routes of the repository subsystem, one function per concern; install() mounts them.
#include "core/router.h"

namespace obrik::repos {

// /api/repos: registry, info, browse, sync.
void add_registry_routes(core::RouteGroup& repos);
// /api/repos/worktree*, and the /api/worktrees group.
void add_worktree_routes(core::RouteGroup& repos, core::RouteGroup& worktrees);
// /api/repos/git-*.
void add_working_copy_routes(core::RouteGroup& repos);
// /api/files/search and /api/repos/slash-commands.
void add_lookup_routes(core::RouteGroup& repos, core::RouteGroup& files);

}  // namespace obrik::repos
