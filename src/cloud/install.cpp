/*
 * Plugs the cloud subsystem into the daemon: it mounts the auth and config route groups,
 * contributes the cancel_session row, and registers lifespan hooks in named slots for the
 * repository getter, the task tables, the first connection and the disconnect at shutdown. The
 * connect hook does nothing when no token is stored.
 */
#include "cloud/install.h"

#include "cloud/connection.h"
#include "cloud/rest.h"
#include "cloud/task_handlers.h"
#include "core/log.h"
#include "daemon/config.h"

namespace obrik::cloud {
namespace {

// Rows whose work lives in the daemon core, below this subsystem.
void contribute_core_rows() {
  // task_row_order gives cancel_session position 50 of the Cloud group, so it is added after the
  // other 49 listed rows.
  contribute_task_rows(TaskGroup::Cloud, task_row_order("cancel_session"), [](TaskTable& t) {
    t.add("cancel_session", [](Json data) -> Awaitable<Json> {
      // The id becomes one path segment whatever it holds; an empty id yields //cancel, which
      // no route matches.
      const std::string endpoint = "/api/sessions/" + path_segment(text_or(data, "session_id")) + "/cancel";
      co_return co_await forward(endpoint, Json::object());
    });
  });
}

}  // namespace

void install(daemon::Application& app) {
  install_auth_routes(app);
  install_config_routes(app);

  // A static initialiser runs once per process, so installing into a second application
  // contributes no duplicate row.
  static const bool rows_contributed = (contribute_core_rows(), true);
  (void)rows_contributed;

  auto& lifespan = app.lifespan();
  lifespan.on_start(daemon::StartSlot::CloudWiring, "cloud repository getter", []() -> Awaitable<void> {
    cloud_connection().set_repos_getter([] { return daemon::get_repo_paths(); });
    co_return;
  });
  lifespan.on_start(daemon::StartSlot::TaskHandlers, "cloud task handlers", []() -> Awaitable<void> {
    register_cloud_task_handlers();
    register_terminal_task_handlers();
    co_return;
  });
  lifespan.on_start(daemon::StartSlot::CloudConnect, "cloud connection", []() -> Awaitable<void> {
    auto log = core::logger();
    auto& connection = cloud_connection();
    if (!connection.has_token()) {
      log->info("No cloud token configured, skipping cloud connection");
      co_return;
    }
    log->info("Cloud token found, connecting to PartyKit...");
    std::optional<std::string> failure;
    try {
      co_await connection.connect();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // A failed first connection is only logged as a warning; the start hook itself still finishes
    // normally.
    if (failure) log->warn("Initial cloud connection failed: {}", *failure);
  });
  lifespan.on_stop(daemon::StopSlot::Cloud, "cloud disconnect", []() -> Awaitable<void> {
    core::logger()->info("Disconnecting from cloud...");
    co_await cloud_connection().disconnect();
  });
}

}  // namespace obrik::cloud
