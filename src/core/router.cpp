/*
 * Matches request paths to registered routes and describes them as OpenAPI. add() splits each
 * pattern into segments once. match() splits the request path, tries every route of the requested
 * kind (WebSocket or HTTP), and scores each by its count of literal segments, so the most literal
 * route wins. Routes that match the path but not the method are gathered for a 405 answer.
 * RouteGroup prepends its prefix and tag, then hands each route to Router::add; JSON handlers are
 * wrapped so their value becomes the response body.
 */
#include "core/router.h"

#include <algorithm>

namespace obrik::core {
namespace {

std::vector<std::string> split_path(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 1;  // paths begin with "/"
  // "/repos/a/" gives ["repos", "a", ""], because a trailing slash leaves an empty last segment.
  // Since start is 1, the first character is always skipped.
  if (path.empty() || path == "/") return out;
  while (true) {
    auto slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// The length check makes "{}" a literal segment.
bool is_param(const std::string& seg) { return seg.size() > 2 && seg.front() == '{' && seg.back() == '}'; }

// "{name}" → name; "{name:path}" → name with `rest` set.
std::string param_name(const std::string& seg, bool& rest) {
  auto inner = seg.substr(1, seg.size() - 2);
  auto colon = inner.find(':');
  rest = colon != std::string::npos && inner.substr(colon + 1) == "path";
  // "{p:path}" gives "p" with rest set. "{p:int}" gives "p" with rest unset, so any other suffix
  // is dropped and matches a single segment.
  return colon == std::string::npos ? inner : inner.substr(0, colon);
}

// Matches `segs` against a route; returns the number of literal segments matched, or -1.
int match_route(const Route& r, const std::vector<std::string>& segs, std::map<std::string, std::string>& params) {
  int literals = 0;
  std::size_t i = 0;
  for (; i < r.segments.size(); ++i) {
    const auto& pat = r.segments[i];
    if (is_param(pat)) {
      bool rest = false;
      auto name = param_name(pat, rest);
      if (rest) {
        // A rest parameter takes all remaining segments joined by "/", possibly none:
        // "/files/{p:path}" matches "/files" with p = "". Pattern segments after it are ignored,
        // and the parameter adds nothing to the score.
        std::string joined;
        for (std::size_t j = i; j < segs.size(); ++j) {
          if (j > i) joined += '/';
          joined += segs[j];
        }
        params[name] = joined;
        return literals;
      }
      // An empty segment, as in "/repos//x", never fills a one-segment parameter.
      if (i >= segs.size() || segs[i].empty()) return -1;
      params[name] = segs[i];
    } else {
      if (i >= segs.size() || segs[i] != pat) return -1;
      ++literals;
    }
  }
  // Leftover request segments mean no match.
  return i == segs.size() ? literals : -1;
}

Handler wrap_json(JsonHandler h) {
  return [h = std::move(h)](HttpRequest& req) -> Awaitable<HttpResponse> {
    co_return HttpResponse::json(co_await h(req));
  };
}

}  // namespace

void Router::add(Route route) {
  route.segments = split_path(route.pattern);
  routes_.push_back(std::move(route));
}

Router::Match Router::match(const std::string& method, const std::string& path, bool websocket) const {
  Match best;
  int best_score = -1;
  auto segs = split_path(path);
  for (const auto& r : routes_) {
    bool is_ws_route = r.method == "WEBSOCKET";
    if (is_ws_route != websocket) continue;
    std::map<std::string, std::string> params;
    int score = match_route(r, segs, params);
    if (score < 0) continue;
    // path_known is set before the method check, so a path served only for other methods still
    // yields 405 rather than 404.
    best.path_known = true;
    // HEAD is served by GET routes. WebSocket routes accept any method.
    bool method_ok = websocket || r.method == method || (method == "HEAD" && r.method == "GET");
    if (!method_ok) {
      if (std::find(best.allowed_methods.begin(), best.allowed_methods.end(), r.method) == best.allowed_methods.end())
        best.allowed_methods.push_back(r.method);
      continue;
    }
    // Example: "/repos/{id}" scores 1 and "/repos/new" scores 2 for "/repos/new", so the literal
    // route wins. Because the comparison is strict, the first route added wins a tie.
    if (score > best_score) {
      best_score = score;
      best.route = &r;
      best.params = std::move(params);
    }
  }
  return best;
}

Json Router::openapi(const std::string& title, const std::string& description, const std::string& version) const {
  Json paths = Json::object();
  std::vector<std::string> tags;
  for (const auto& r : routes_) {
    std::string path;
    Json parameters = Json::array();
    for (const auto& seg : r.segments) {
      path += '/';
      if (is_param(seg)) {
        bool rest = false;
        auto name = param_name(seg, rest);
        // The ":path" suffix is dropped, so "{p:path}" is documented as "{p}". A route with no
        // segments yields "" and becomes "/".
        path += "{" + name + "}";
        parameters.push_back(Json{{"name", name}, {"in", "path"}, {"required", true}, {"schema", {{"type", "string"}}}});
      } else {
        path += seg;
      }
    }
    if (path.empty()) path = "/";
    std::string method = r.method == "WEBSOCKET" ? "get" : r.method;
    std::transform(method.begin(), method.end(), method.begin(), ::tolower);
    Json op{{"tags", Json::array({r.tag})}};
    if (!r.summary.empty()) op["summary"] = r.summary;
    if (r.method == "WEBSOCKET") op["description"] = "WebSocket endpoint";
    if (!parameters.empty()) op["parameters"] = parameters;
    op["responses"] = {{"200", {{"description", "Successful Response"}}}};
    // A later route with the same path and method overwrites the earlier one's entry.
    paths[path][method] = op;
    // Tags keep first-seen order. An empty tag is left out of the list but still appears in the
    // operation's tags.
    if (!r.tag.empty() && std::find(tags.begin(), tags.end(), r.tag) == tags.end()) tags.push_back(r.tag);
  }
  Json tag_list = Json::array();
  for (const auto& t : tags) tag_list.push_back(Json{{"name", t}});
  return Json{{"openapi", "3.1.0"},
              {"info", {{"title", title}, {"description", description}, {"version", version}}},
              {"tags", tag_list},
              {"paths", paths}};
}

RouteGroup& RouteGroup::raw(const std::string& method, const std::string& path, Handler h, std::string summary) {
  Route r;
  r.method = method;
  // The prefix is joined as plain text, so it should carry the leading slash and no trailing one.
  r.pattern = prefix_ + path;
  r.tag = tag_;
  r.summary = std::move(summary);
  r.handler = std::move(h);
  router_.add(std::move(r));
  return *this;
}

RouteGroup& RouteGroup::get(const std::string& path, JsonHandler h, std::string summary) {
  return raw("GET", path, wrap_json(std::move(h)), std::move(summary));
}
RouteGroup& RouteGroup::post(const std::string& path, JsonHandler h, std::string summary) {
  return raw("POST", path, wrap_json(std::move(h)), std::move(summary));
}
RouteGroup& RouteGroup::put(const std::string& path, JsonHandler h, std::string summary) {
  return raw("PUT", path, wrap_json(std::move(h)), std::move(summary));
}
RouteGroup& RouteGroup::patch(const std::string& path, JsonHandler h, std::string summary) {
  return raw("PATCH", path, wrap_json(std::move(h)), std::move(summary));
}
RouteGroup& RouteGroup::del(const std::string& path, JsonHandler h, std::string summary) {
  return raw("DELETE", path, wrap_json(std::move(h)), std::move(summary));
}

RouteGroup& RouteGroup::websocket(const std::string& path, WebSocketHandler h, std::string summary) {
  Route r;
  r.method = "WEBSOCKET";
  r.pattern = prefix_ + path;
  r.tag = tag_;
  r.summary = std::move(summary);
  r.ws_handler = std::move(h);
  router_.add(std::move(r));
  return *this;
}

}  // namespace obrik::core
