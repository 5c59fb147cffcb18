#pragma once
#include "daemon/application.h"

namespace obrik::repos {

// Mounts the "repos", "worktrees" and "files" routes, contributes the subsystem's cloud task rows
// and gives /api/status the indexed-file count of each repository.
void install(daemon::Application& app);

}  // namespace obrik::repos
