#pragma once
#include "daemon/application.h"

namespace obrik::cloud {

// Mounts /api/auth and /api/config, contributes this subsystem's task rows, and plugs the cloud
// link into the daemon's start and stop: the repository getter, the task tables, the first
// connection when a token is stored, the disconnect at shutdown.
void install(daemon::Application& app);

// The route groups on their own (tests mount them on a bare application).
void install_auth_routes(daemon::Application& app);
void install_config_routes(daemon::Application& app);

}  // namespace obrik::cloud
