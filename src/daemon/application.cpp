/*
 * Holds the route-group table, the cross-origin policy and two Application methods built on them.
 * group finds a tag in the table and asks the router for a group at that tag's prefix. openapi
 * hands the title, description and build version to the router's description builder.
 */
#include "daemon/application.h"

#include <stdexcept>

#include "daemon/config.h"

namespace obrik::daemon {

const std::vector<RouteGroupEntry>& route_group_table() {
  // Built once on first use. "/api" is the prefix of the "sessions" group.
  static const std::vector<RouteGroupEntry> table = {
      {"/api/repos", "repos"},
      {"/api/plans", "plans"},
      {"/api/keys", "keys"},
      {"/api/auth", "auth"},
      {"/api/claude-code", "claude-code"},
      {"/api/worktrees", "worktrees"},
      {"/api/terminal", "terminal"},
      {"/api/ollama", "ollama"},
      {"/api/context", "context"},
      {"/api/files", "files"},
      {"/api/investigations", "investigations"},
      {"/api/config", "config"},
      {"/api", "sessions"},
      {"/api/specs", "spec-chat"},
      {"/api/work-sessions-chat", "work-session-chat"},
      {"/api/plan-agent", "plan-agent"},
      {"/api/hooks", "work-sessions"},
  };
  return table;
}

core::CorsPolicy cors_policy() {
  // The first list holds exact origins. The second holds patterns, such as local ports 3000 to
  // 3009 on either loopback name.
  return core::CorsPolicy({"http://localhost:3000", "http://127.0.0.1:3000", "http://tauri.localhost", "tauri://localhost",
                           WEB_ORIGIN, STAGING_ORIGIN},
                          {R"(http://(localhost|127\.0\.0\.1):300[0-9])", PREVIEW_ORIGIN_PATTERN});
}

core::RouteGroup Application::group(const std::string& tag) {
  // Linear search by tag, and the first match wins.
  for (const auto& e : route_group_table())
    if (tag == e.tag) return router_.group(e.prefix, e.tag);
  throw std::out_of_range("no route group named " + tag);
}

Json Application::openapi() const { return router_.openapi(APP_TITLE, APP_DESCRIPTION, version()); }

}  // namespace obrik::daemon
