#include "support/api_standin.h"

#include <map>

#include "core/http_server.h"
#include "core/loop.h"
#include "core/router.h"

namespace obrik::test {

// Coroutines hold this through shared_ptr, so a request suspended in hang keeps it alive after
// ApiStandIn itself is destroyed.
struct ApiStandIn::State {
  core::Router router;
  std::unique_ptr<core::HttpServer> server;
  std::map<std::string, Responder> responders;  // "METHOD path"; an empty responder hangs
  Responder fallback;                           // for the rest; none: 404
  std::vector<Request> requests;
  core::Event released;  // set when the stand-in goes away: hanging requests end
};

namespace {

// Takes the state by value, so the frame owns a reference for its whole life, including while it
// is suspended on released. Every request is recorded before lookup, so requests() also lists 404s
// and hung calls. Lookup tries the exact key first, then the fallback, then 404. Example: POST /x
// with no entry and no fallback is recorded and gets 404.
Awaitable<core::HttpResponse> serve(std::shared_ptr<ApiStandIn::State> st, ApiStandIn::Request req) {
  if (!st) co_return core::HttpResponse::json(Json{{"detail", "gone"}}, 503);
  // The path carries no query, so GET /a?b=1 matches the key "GET /a".
  const std::string key = req.method + " " + req.path;
  st->requests.push_back(req);
  auto it = st->responders.find(key);
  if (it == st->responders.end()) {
    if (st->fallback) co_return st->fallback(req);
    co_return core::HttpResponse::json(Json{{"detail", "Not Found"}}, 404);
  }
  // An entry holding an empty responder waits for the destructor's signal and then answers 503.
  if (!it->second) {
    co_await st->released.wait();
    co_return core::HttpResponse::json(Json{{"detail", "released"}}, 503);
  }
  co_return it->second(req);
}

core::HttpResponse unauthorized(Json body) { return core::HttpResponse::json(body, 401); }

}  // namespace

Json ApiStandIn::Request::json() const {
  // Parses without throwing; an invalid or empty body comes back discarded and is turned into
  // null.
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? Json(nullptr) : j;
}

std::string ApiStandIn::Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

ApiStandIn::ApiStandIn() : state_(std::make_shared<State>()) {
  // A strong capture would close a cycle: State owns the router, the router owns the lambda, and
  // the lambda would own State, so State would never be freed.
  std::weak_ptr<State> weak = state_;
  auto root = state_->router.group("", "stand-in");
  // Only these five methods get the catch-all route, so other methods never reach serve.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    root.raw(method, "/{path:path}", [weak](core::HttpRequest& r) -> Awaitable<core::HttpResponse> {
      Request req{r.method, r.path, r.target, r.headers, r.body};
      // A plain function holds the state in its frame; this lambda may be gone when it resumes.
      return serve(weak.lock(), std::move(req));
    });
  }
  // Port 0 leaves the choice of port to listen; port() reports the port actually in use.
  state_->server = std::make_unique<core::HttpServer>(state_->router, core::CorsPolicy({}, {}));
  state_->server->listen("127.0.0.1", 0);
}

ApiStandIn::~ApiStandIn() {
  // Setting released first wakes hung handlers so they answer 503 rather than stay suspended.
  state_->released.set();
  state_->server->stop();
}

std::uint16_t ApiStandIn::port() const { return state_->server->port(); }

std::string ApiStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void ApiStandIn::on(const std::string& method, const std::string& path, Responder responder) {
  // Replaces any earlier entry for the same key; an empty Responder passed here behaves like hang.
  state_->responders[method + " " + path] = std::move(responder);
}

void ApiStandIn::answer(const std::string& method, const std::string& path, int status, Json body) {
  on(method, path, [status, body](const Request&) { return core::HttpResponse::json(body, status); });
}

void ApiStandIn::answer_text(const std::string& method, const std::string& path, int status, std::string body,
                             std::string content_type) {
  on(method, path, [=](const Request&) { return core::HttpResponse::text(body, status, content_type); });
}

void ApiStandIn::hang(const std::string& method, const std::string& path) {
  // Stores an empty std::function, which serve treats as "never answer".
  state_->responders[method + " " + path] = nullptr;
}

void ApiStandIn::otherwise(Responder responder) { state_->fallback = std::move(responder); }

const std::vector<ApiStandIn::Request>& ApiStandIn::requests() const { return state_->requests; }

// Copies the matching records in arrival order, comparing method and decoded path exactly.
std::vector<ApiStandIn::Request> ApiStandIn::requests_to(const std::string& method, const std::string& path) const {
  std::vector<Request> out;
  for (const auto& r : state_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void serve_anthropic_models(ApiStandIn& api, std::string key, std::vector<std::string> ids) {
  api.on("GET", "/v1/models", [key, ids](const ApiStandIn::Request& r) {
    // A request passes only when x-api-key equals key and anthropic-version is present and
    // non-empty; anything else gets 401.
    if (r.header("x-api-key") != key || r.header("anthropic-version").empty()) {
      return unauthorized({{"type", "error"},
                           {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}});
    }
    Json data = Json::array();
    for (const auto& id : ids) data.push_back({{"type", "model"}, {"id", id}, {"display_name", id}});
    return core::HttpResponse::json({{"data", data}, {"has_more", false}});
  });
}

void serve_openai_models(ApiStandIn& api, std::string key, std::vector<std::string> ids) {
  api.on("GET", "/v1/models", [key, ids](const ApiStandIn::Request& r) {
    if (r.header("Authorization") != "Bearer " + key) {
      return unauthorized({{"error", {{"message", "Incorrect API key provided"}, {"type", "invalid_request_error"}}}});
    }
    Json data = Json::array();
    for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}, {"owned_by", "openai"}});
    return core::HttpResponse::json({{"object", "list"}, {"data", data}});
  });
}

void serve_ollama_tags(ApiStandIn& api, std::vector<std::string> names, std::optional<std::string> key) {
  api.on("GET", "/api/tags", [names, key](const ApiStandIn::Request& r) {
    // With no key every request passes; with one, only the exact "Bearer <key>" header does.
    if (key && r.header("Authorization") != "Bearer " + *key) return unauthorized({{"error", "unauthorized"}});
    Json models = Json::array();
    for (const auto& n : names) models.push_back({{"name", n}, {"model", n}, {"size", 1234}});
    return core::HttpResponse::json({{"models", models}});
  });
}

void serve_recallo(ApiStandIn& api, std::string key, std::vector<Json> memories) {
  // A single key check guards both routes; remember always answers with id mem-1, whatever the
  // body.
  auto refuse = [key](const ApiStandIn::Request& r) { return r.header("X-API-Key") != key; };
  api.on("POST", "/mcp/tools/remember", [refuse](const ApiStandIn::Request& r) {
    if (refuse(r)) return unauthorized({{"detail", "invalid key"}});
    return core::HttpResponse::json({{"status", "stored"}, {"id", "mem-1"}});
  });
  api.on("POST", "/mcp/tools/recall", [refuse, memories](const ApiStandIn::Request& r) {
    if (refuse(r)) return unauthorized({{"detail", "invalid key"}});
    Json list = Json::array();
    for (const auto& m : memories) list.push_back(m);
    return core::HttpResponse::json({{"memories", list}});
  });
}

}  // namespace obrik::test
