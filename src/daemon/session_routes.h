#pragma once
#include "daemon/application.h"

namespace obrik::daemon {

// GET /api/sessions and POST /api/sessions/{session_id}/cancel over the job registry.
void install_session_routes(Application& app);

}  // namespace obrik::daemon
