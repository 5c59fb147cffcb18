/*
 * Builds a loopback HTTP request from the configured daemon host and port and sends the JSON body.
 * Error statuses become an error object rather than an exception.
 */
#include "daemon/local_api.h"

#include "core/http_client.h"
#include "core/log.h"
#include "daemon/config.h"

namespace obrik::daemon {

Awaitable<Json> call_local_api(const std::string& endpoint, const Json& body, const std::string& method) {
  auto& cfg = get_config();
  std::string host = cfg.daemon.host;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  core::HttpClientRequest req;
  req.method = method;
  req.url = "http://" + host + ":" + std::to_string(get_daemon_port()) + endpoint;
  req.headers["Content-Type"] = "application/json";
  req.body = body.dump();
  req.timeout = 900s;
  auto res = co_await core::http_fetch(std::move(req));
  if (res.status >= 400) {
    std::string text = res.body.empty() ? "HTTP " + std::to_string(res.status) : res.body;
    auto log = core::logger();
    // Statuses of 500 and above log at error level; 400–499 log only as warnings.
    auto level = res.status >= 500 ? spdlog::level::err : spdlog::level::warn;
    log->log(level, "Local API error on {}: {}", endpoint, text.substr(0, 1000));
    co_return Json{{"error", text}, {"status_code", res.status}};
  }
  co_return res.json();
}

}  // namespace obrik::daemon
