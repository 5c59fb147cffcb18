#pragma once
#include "daemon/application.h"

namespace obrik::daemon {

// /health, /api/status, /logs, /shutdown, /openapi.json and the daemon's start/stop steps.
void install_routes(Application& app);

}  // namespace obrik::daemon
