// What forwarding a cloud task costs: one task sent by a relay stand-in, dispatched by the
// connection's receive loop, posted over loopback HTTP to a daemon endpoint and answered as a
// "result" frame, beside a direct HTTP call of the same endpoint, in the same process run.
// Usage: cloud_forward_bench [iterations]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cloud/connection.h"
#include "cloud/task_table.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "core/log.h"
#include "daemon/application.h"
#include "daemon/config.h"
#include "support/relay_standin.h"
#include "support/run.h"
#include "support/temp_dir.h"

using namespace obrik;

namespace {

// A token whose payload is {"userId":"bench"}.
constexpr const char* kToken = "eyJhbGciOiJub25lIn0.eyJ1c2VySWQiOiJiZW5jaCJ9.x";

double micros_per_op(Clock::duration total, int n) {
  return std::chrono::duration<double, std::micro>(total).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int warmup = std::max(10, iterations / 20);
  ::unsetenv("OBRIK_DAEMON_PORT");
  spdlog::set_level(spdlog::level::warn);
  for (const char* part : {"", "cloud", "core"}) core::logger(part)->set_level(spdlog::level::warn);

  test::TempDir dir("obrik-cloud-bench");
  daemon::ConfigStore::reset_global(dir.path());

  daemon::Application app;
  app.root().post("/bench/echo", [](core::HttpRequest& req) -> Awaitable<Json> {
    co_return Json{{"ok", true}, {"echo", req.json().value("n", 0)}};
  });
  core::HttpServer server(app.router(), core::CorsPolicy({}, {}));
  server.listen("127.0.0.1", 0);

  test::RelayStandIn relay;
  auto& settings = daemon::get_config();
  settings.daemon.host = "127.0.0.1";
  settings.daemon.port = server.port();
  settings.cloud.partykit_host = relay.host();
  settings.cloud.token = kToken;
  daemon::save_config();

  cloud::TaskTable table;
  table.add("bench_echo", cloud::forward_whole("/bench/echo"));
  cloud::CloudConnection connection(table);
  test::run_sync(connection.connect());
  if (!connection.is_connected()) {
    std::fprintf(stderr, "could not connect to the relay stand-in\n");
    return 1;
  }

  auto forwarded = [&](int n) {
    for (int i = 0; i < n; ++i) {
      const auto before = relay.frame_count("result");
      relay.send_task("bench_echo", Json{{"n", i}}, i);
      test::run_loop_until([&] { return relay.frame_count("result") > before; });
    }
  };
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/bench/echo";
  auto direct = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto res = test::run_sync(core::http_post_json(url, Json{{"n", i}}));
      if (res.status != 200) std::abort();
    }
  };

  // The relay keeps every frame; counting them grows with the run, so the forwarded side carries
  // that cost too (a scan without copies, small next to the round trip: an upper bound).
  forwarded(warmup);
  direct(warmup);
  auto t0 = Clock::now();
  forwarded(iterations);
  auto t1 = Clock::now();
  direct(iterations);
  auto t2 = Clock::now();

  const double f = micros_per_op(t1 - t0, iterations);
  const double d = micros_per_op(t2 - t1, iterations);
  std::printf("iterations: %d\n", iterations);
  std::printf("forwarded cloud task (relay -> handler -> loopback HTTP -> endpoint -> result): %.1f us/task\n", f);
  std::printf("direct local call of the same endpoint (baseline):                          %.1f us/call\n", d);
  std::printf("ratio forwarded / direct: %.2f\n", f / d);

  test::run_sync(connection.disconnect());
  server.stop();
  test::run_ready_handlers();
  return 0;
}
