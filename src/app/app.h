#pragma once
#include "daemon/application.h"

namespace obrik::app {

// Mounts every subsystem's routes and lifespan steps on `app`, in the daemon's order.
void install_all(daemon::Application& app);

}  // namespace obrik::app
