// Sign-in state of the daemon: the desktop shell (or the web app) hands it the cloud token.
#include "cloud/connection.h"
#include "cloud/install.h"
#include "core/http.h"
#include "core/log.h"
#include "core/record.h"
#include "daemon/config.h"

namespace obrik::cloud {
namespace {

auto log() { return core::logger("auth"); }

// Reads token, plus the optional partykit_host and api_url, from the body and applies any
// non-empty override to the settings. It then hands the token to the connection. Body errors
// raised before the try escape unchanged. Any exception after that is logged and turned into HTTP
// 500 carrying its message.
Awaitable<Json> post_cloud_token(core::HttpRequest& req) {
  core::RecordReader body(req.json());
  const std::string token = body.required_string("token");
  const auto partykit_host = body.optional_string("partykit_host");
  const auto api_url = body.optional_string("api_url");
  body.finish();

  auto& connection = cloud_connection();
  std::string failure;
  try {
    auto& settings = daemon::get_config();
    bool changed = false;
    // An empty string counts as not given, so this route cannot clear a host or URL.
    if (partykit_host && !partykit_host->empty()) {
      log()->info("Updated partykit_host: {} → {}", settings.cloud.partykit_host, *partykit_host);
      settings.cloud.partykit_host = *partykit_host;
      changed = true;
    }
    if (api_url && !api_url->empty()) {
      settings.cloud.api_url = *api_url;
      log()->info("Updated api_url: {}", *api_url);
      changed = true;
    }
    // The settings are written here only when the host or URL changed; set_token saves the token
    // itself.
    if (changed) daemon::save_config();
    log()->info("set_token called: host={}, has_existing_token={}, already_connected={}", settings.cloud.partykit_host,
                connection.has_token(), connection.is_connected());
    co_await connection.set_token(token);
    const bool connected = connection.is_connected();
    log()->info("set_token result: connected={}", connected);
    // connected describes the link right after set_token. It can be false when the attempt failed
    // and a retry was scheduled, or when a reconnect was already pending.
    co_return Json{{"success", true}, {"connected", connected}};
  } catch (const std::exception& e) {
    failure = e.what();
  }
  log()->error("Failed to set cloud token: {}", failure);
  throw core::HttpError(500, failure);
}

}  // namespace

void install_auth_routes(daemon::Application& app) {
  auto g = app.group("auth");
  g.get(
      "/status",
      [](core::HttpRequest&) -> Awaitable<Json> {
        auto& connection = cloud_connection();
        // user is always null; only the token's presence and the link state are reported.
        co_return Json{{"authenticated", connection.has_token()},
                       {"cloud_connected", connection.is_connected()},
                       {"user", nullptr}};
      },
      "Sign-in and relay state");
  g.get(
      "/cloud-debug", [](core::HttpRequest&) -> Awaitable<Json> { co_return cloud_connection().get_connection_info(); },
      "Relay connection diagnostics");
  g.post("/cloud-token", post_cloud_token, "Store the cloud token and connect");
  g.del(
      "/cloud-token",
      [](core::HttpRequest&) -> Awaitable<Json> {
        co_await cloud_connection().clear_token();
        co_return Json{{"success", true}};
      },
      "Forget the cloud token and disconnect");
  g.post(
      "/login",
      [](core::HttpRequest&) -> Awaitable<Json> {
        // Always answers 501, whatever the request holds.
        throw core::HttpError(501, "Authentication not implemented yet");
        co_return Json();
      },
      "Not available: the desktop shell signs in");
  g.post(
      "/logout",
      [](core::HttpRequest&) -> Awaitable<Json> {
        co_return Json{{"success", true}};
      },
      "Accepted; changes nothing");
  g.post(
      "/callback",
      [](core::HttpRequest& req) -> Awaitable<Json> {
        // The code is read (the parameter is part of the route's contract) and never logged.
        (void)req.query_param("code");
        throw core::HttpError(501, "Authentication not implemented yet");
        co_return Json();
      },
      "Not available: the desktop shell signs in");
}

}  // namespace obrik::cloud
