#include "app/app.h"

#include "cloud/connection.h"
#include "cloud/install.h"
#include "daemon/routes.h"
#include "daemon/session_routes.h"
#include "keys/install.h"
#include "llm/install.h"
#include "repos/install.h"
#include "terminal/install.h"

namespace obrik::app {

void install_all(daemon::Application& app) {
  // The daemon's own endpoints first, then each subsystem (one line each, lowest layer first).
  daemon::install_routes(app);
  daemon::install_session_routes(app);
  cloud::install(app);
  keys::install(app);
  llm::install(app);
  repos::install(app);
  terminal::install(app);
  daemon::set_cloud_status_provider([] { return cloud::cloud_connection().get_connection_info(); });
}

}  // namespace obrik::app
