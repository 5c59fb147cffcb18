#pragma once
// Routes of the local API: method + path pattern → handler. Patterns name parameters in braces,
// "{repo_id}" for one path segment and "{path:path}" for the rest of the path. Every route
// belongs to a group whose name is its tag in the API description.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/http.h"

namespace obrik::core {

using Handler = std::function<Awaitable<HttpResponse>(HttpRequest&)>;
using JsonHandler = std::function<Awaitable<Json>(HttpRequest&)>;
using WebSocketHandler = std::function<Awaitable<void>(HttpRequest&, std::shared_ptr<WebSocket>)>;

struct Route {
  std::string method;  // "GET", ... or "WEBSOCKET"
  std::string pattern;
  std::string tag;
  std::string summary;
  Handler handler;
  WebSocketHandler ws_handler;
  std::vector<std::string> segments;  // split pattern
};

class Router;

// Routes under one prefix with one tag.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, std::string tag) : router_(router), prefix_(std::move(prefix)), tag_(std::move(tag)) {}
  RouteGroup& get(const std::string& path, JsonHandler h, std::string summary = {});
  RouteGroup& post(const std::string& path, JsonHandler h, std::string summary = {});
  RouteGroup& put(const std::string& path, JsonHandler h, std::string summary = {});
  RouteGroup& patch(const std::string& path, JsonHandler h, std::string summary = {});
  RouteGroup& del(const std::string& path, JsonHandler h, std::string summary = {});
  // A handler that builds its own answer (status, content type).
  RouteGroup& raw(const std::string& method, const std::string& path, Handler h, std::string summary = {});
  RouteGroup& websocket(const std::string& path, WebSocketHandler h, std::string summary = {});
  const std::string& prefix() const { return prefix_; }
  const std::string& tag() const { return tag_; }

 private:
  Router& router_;
  std::string prefix_;
  std::string tag_;
};

class Router {
 public:
  void add(Route route);
  RouteGroup group(std::string prefix, std::string tag) { return RouteGroup(*this, std::move(prefix), std::move(tag)); }

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool path_known = false;  // some route has this path (for 405)
    std::vector<std::string> allowed_methods;
  };
  // `websocket` selects WebSocket routes.
  Match match(const std::string& method, const std::string& path, bool websocket = false) const;

  // Routes in the order they were added.
  const std::vector<Route>& routes() const { return routes_; }

  // An OpenAPI 3 description of every route, grouped by tag.
  Json openapi(const std::string& title, const std::string& description, const std::string& version) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace obrik::core
