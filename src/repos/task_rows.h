#pragma once

namespace obrik::repos {

// Adds this subsystem's rows to the cloud task table (registered when the daemon starts).
void contribute_repo_task_rows();

}  // namespace obrik::repos
