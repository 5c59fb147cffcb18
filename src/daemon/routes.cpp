/*
 * Registers the daemon's basic HTTP routes and two lifespan steps on an Application. Files indexed
 * per repository and the cloud link's status come from providers held in function-local statics,
 * which are installed through set_files_indexed_provider and set_cloud_status_provider. Until they
 * are installed, the routes fall back to zero and an offline status. read_log_tail serves /logs by
 * reading the whole log and slicing lines from its end.
 */
#include "daemon/routes.h"

#include <fstream>
#include <sstream>

#include "core/log.h"
#include "core/util.h"
#include "daemon/config.h"

namespace obrik::daemon {
namespace {

// A function-local static, so the provider exists, empty, before any caller sets it.
std::function<long long(const std::string&)>& files_indexed_provider() {
  static std::function<long long(const std::string&)> p;
  return p;
}

std::function<Json()>& cloud_status_provider() {
  static std::function<Json()> p;
  return p;
}

// Until the cloud link is installed: not connected, the configured host without its scheme.
Json offline_cloud_status() {
  std::string host = get_config().cloud.partykit_host;
  // A value containing "://" keeps only what follows it; a bare host is unchanged.
  if (auto p = host.find("://"); p != std::string::npos) host = host.substr(p + 3);
  return Json{{"connected", false}, {"partykit_host", host}, {"user_id", nullptr}};
}

}  // namespace

void set_files_indexed_provider(std::function<long long(const std::string&)> provider) {
  files_indexed_provider() = std::move(provider);
}

void set_cloud_status_provider(std::function<Json()> provider) { cloud_status_provider() = std::move(provider); }

Json read_log_tail(const std::filesystem::path& log_file, long long lines) {
  std::error_code ec;
  // A missing file is not an error; the answer is a single explanatory line.
  if (!std::filesystem::exists(log_file, ec)) return Json{{"lines", Json::array({"No log file found"})}};
  std::ifstream in(log_file, std::ios::binary);
  if (!in) return Json{{"lines", Json::array({"Error reading logs: cannot open " + log_file.string()})}};
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string content = ss.str();
  // Trimming first means a trailing newline does not produce an empty last line.
  std::string_view text = core::trim(content);  // a view: `content` must outlive it
  std::vector<std::string_view> all;
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    auto nl = text.find('\n', start);
    all.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // An empty or all-whitespace log still yields one empty line.
  if (text.empty()) all.push_back("");
  // A negative count keeps the whole log except its first lines, as slicing from the end does.
  std::size_t from = 0;
  // With lines = 50 over 120 lines, from = 70 and the last 50 are returned. With only 30 lines,
  // from = 0. With lines = 0, every line is returned.
  if (lines >= 0) {
    from = all.size() > static_cast<std::size_t>(lines) ? all.size() - static_cast<std::size_t>(lines) : 0;
    if (lines == 0) from = 0;
  } else {
    // With lines = -3 over 10 lines, output starts at index 3 and returns 7 lines; a count past
    // the size returns nothing.
    from = std::min(all.size(), static_cast<std::size_t>(-lines));
  }
  Json out = Json::array();
  for (std::size_t i = from; i < all.size(); ++i) out.push_back(std::string(all[i]));
  return Json{{"lines", out}};
}

void install_routes(Application& app) {
  auto root = app.root();
  root.get("/health", [](core::HttpRequest&) -> Awaitable<Json> {
    auto& cfg = get_config();
    std::string id = get_daemon_id();
    // Uses the installed provider when set, otherwise the offline status, so /health answers
    // before the cloud link exists.
    Json cloud = cloud_status_provider() ? cloud_status_provider()() : offline_cloud_status();
    co_return Json{{"status", "ok"},
                   {"version", version()},
                   {"daemon_id", id},
                   {"repos_in_config", cfg.repos.size()},
                   {"cloud_connected", cloud.value("connected", false)},
                   {"partykit_host", cloud.value("partykit_host", Json())},
                   {"cloud_user_id", cloud.value("user_id", Json())},
                   {"cloud_api_url", cfg.cloud.api_url}};
  }, "Health check");

  root.get("/api/status", [](core::HttpRequest&) -> Awaitable<Json> {
    Json repos = Json::array();
    for (const auto& r : get_config().repos) {
      // Without a provider, each repository reports 0 files.
      long long n = files_indexed_provider() ? files_indexed_provider()(r.path) : 0;
      repos.push_back(Json{{"path", r.path}, {"files_indexed", n}});
    }
    co_return Json{{"version", version()}, {"repos", repos}, {"keys", Json::array()}};
  }, "Daemon status");

  root.get("/logs", [](core::HttpRequest& req) -> Awaitable<Json> {
    auto lines = core::query_int(req, "lines", 50);
    co_return read_log_tail(ConfigStore::global().dir() / "daemon.log", lines);
  }, "Recent log lines");

  root.post("/shutdown", [&app](core::HttpRequest&) -> Awaitable<Json> {
    // Answer first; the process stops half a second later.
    if (app.request_shutdown) {
      auto stop = app.request_shutdown;
      // The handler's shared_ptr capture keeps the timer alive after this coroutine returns, until
      // the timer fires.
      auto timer = std::make_shared<asio::steady_timer>(core::event_loop(), 500ms);
      timer->async_wait([timer, stop](boost::system::error_code) { stop(); });
    }
    co_return Json{{"status", "shutting down"}};
  }, "Stop the daemon");

  root.get("/openapi.json", [&app](core::HttpRequest&) -> Awaitable<Json> { co_return app.openapi(); },
           "API description");

  // Announce is the first start slot; get_config here loads the record if nothing has yet.
  app.lifespan().on_start(StartSlot::Announce, "announce", []() -> Awaitable<void> {
    auto log = core::logger();
    log->info("Starting Obrik daemon...");
    log->info("Config loaded from {}", ConfigStore::global().config_file().string());
    log->info("Registered repos: {}", get_config().repos.size());
    co_return;
  });
  // Final is the last stop slot, so this message is logged after the other stop steps.
  app.lifespan().on_stop(StopSlot::Final, "farewell", []() -> Awaitable<void> {
    core::logger()->info("Shutting down Obrik daemon...");
    co_return;
  });
}

}  // namespace obrik::daemon
