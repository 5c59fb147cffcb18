#pragma once
// The local API application: its router with the route-group table, its lifespan, and the
// identity the API description carries.
#include <functional>
#include <string>
#include <vector>

#include "core/cors.h"
#include "core/router.h"
#include "daemon/lifespan.h"

namespace obrik::daemon {

inline constexpr const char* APP_TITLE = "Obrik Daemon";
inline constexpr const char* APP_DESCRIPTION = "AI-powered development planning daemon";

class Application {
 public:
  core::Router& router() { return router_; }
  Lifespan& lifespan() { return lifespan_; }
  // The group named `tag` from the route-group table ("repos" → "/api/repos", "sessions" → "/api").
  // Throws std::out_of_range for a name the table does not have.
  core::RouteGroup group(const std::string& tag);
  // Routes of the daemon itself (no prefix), tagged "daemon".
  core::RouteGroup root() { return router_.group("", "daemon"); }
  Json openapi() const;
  // Asks the process to run its stop sequence and exit (set by main; POST /shutdown uses it).
  std::function<void()> request_shutdown;

 private:
  core::Router router_;
  Lifespan lifespan_;
};

// The product's web origins, allowed by the cross-origin policy beside the local development and
// desktop-shell origins. Settings of the build, not of the user.
inline constexpr const char* WEB_ORIGIN = "https://app.obrik.dev";
inline constexpr const char* STAGING_ORIGIN = "https://staging.obrik.dev";
inline constexpr const char* PREVIEW_ORIGIN_PATTERN = R"(https://obrik-[a-z0-9-]+\.vercel\.app)";

// Who may call the local API from a browser.
core::CorsPolicy cors_policy();

// The route-group table: prefix and group name, in mounting order.
struct RouteGroupEntry {
  const char* prefix;
  const char* tag;
};
const std::vector<RouteGroupEntry>& route_group_table();

}  // namespace obrik::daemon
