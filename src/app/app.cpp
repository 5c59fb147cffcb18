#include "app/app.h"

#include "daemon/routes.h"

namespace obrik::app {

void install_all(daemon::Application& app) {
  // The daemon's own endpoints first, then each subsystem (one line each, lowest layer first).
  daemon::install_routes(app);
}

}  // namespace obrik::app
