// The daemon process: resolve the configuration, prepare the environment, mount every route
// group, serve on loopback, and run the ordered start and stop of the background services.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "app/app.h"
#include "core/http_server.h"
#include "core/log.h"
#include "daemon/config.h"
#include "daemon/search_path.h"

using namespace obrik;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto& io = core::event_loop();
  auto& store = daemon::ConfigStore::global();  // resolves the configuration directory
  daemon::augment_search_path();

  daemon::Application app;
  app::install_all(app);

  try {
    core::init_logging(store.dir() / "daemon.log");
    daemon::get_config();
  } catch (const std::exception& e) {
    // One write per message: the key vault's worker may be logging at the same moment.
    std::cerr << ("obrik-daemon: " + std::string(e.what()) + "\n") << std::flush;
    return 1;
  }
  auto log = core::logger();
  auto& cfg = daemon::get_config();
  int port = daemon::get_daemon_port();

  core::HttpServer server(app.router(), daemon::cors_policy());
  try {
    server.listen(cfg.daemon.host, static_cast<std::uint16_t>(port));
  } catch (const std::exception& e) {
    std::cerr << fmt::format("obrik-daemon: cannot listen on {}:{}: {}\n", cfg.daemon.host, port, e.what()) << std::flush;
    return 1;
  }
  log->info("Obrik daemon starting on http://{}:{}", cfg.daemon.host, port);

  bool stopping = false;
  auto shutdown = [&] {
    if (stopping) return;
    stopping = true;
    asio::co_spawn(io, [&]() -> Awaitable<void> {
      co_await app.lifespan().stop();
      server.stop();
      io.stop();
    }, asio::detached);
  };
  app.request_shutdown = shutdown;

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) shutdown();
  });

  asio::co_spawn(io, app.lifespan().start(), asio::detached);
  io.run();
  return 0;
}
