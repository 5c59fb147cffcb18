#include "support/cloud_rest_standin.h"

#include <map>

#include "core/http_server.h"
#include "core/router.h"

namespace obrik::test {

struct CloudRestStandIn::State {
  core::Router router;
  std::unique_ptr<core::HttpServer> server;
  std::map<std::string, std::pair<int, Json>> answers;  // "METHOD path" → answer
  std::vector<Request> requests;
};

namespace {

// A key with no entry gets {} with HttpResponse::json's default status, while a scripted key gets
// its own status and body.
Awaitable<core::HttpResponse> serve(std::shared_ptr<CloudRestStandIn::State> st, CloudRestStandIn::Request req) {
  const std::string key = req.method + " " + req.path;
  // req is moved into the record here, which is why the key is built from it on the line before.
  st->requests.push_back(std::move(req));
  if (auto it = st->answers.find(key); it != st->answers.end()) {
    co_return core::HttpResponse::json(it->second.second, it->second.first);
  }
  co_return core::HttpResponse::json(Json::object());
}

}  // namespace

Json CloudRestStandIn::Request::json() const {
  Json j = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? Json(nullptr) : j;
}

CloudRestStandIn::CloudRestStandIn() : state_(std::make_shared<State>()) {
  // The weak capture keeps State from owning itself through router, lambda and State.
  std::weak_ptr<State> weak = state_;
  auto root = state_->router.group("", "cloud");
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    root.raw(method, "/{path:path}", [weak](core::HttpRequest& r) -> Awaitable<core::HttpResponse> {
      Request req{r.method, r.path, r.target, r.headers, r.body};
      // A plain function holds the state in its frame; this lambda may be gone when it resumes.
      return serve(weak.lock(), std::move(req));
    });
  }
  // Port 0 leaves the choice of port to listen; port() reads back the port in use.
  state_->server = std::make_unique<core::HttpServer>(state_->router, core::CorsPolicy({}, {}));
  state_->server->listen("127.0.0.1", 0);
}

// No route here ever suspends, so the destructor only stops the server.
CloudRestStandIn::~CloudRestStandIn() { state_->server->stop(); }

std::uint16_t CloudRestStandIn::port() const { return state_->server->port(); }

std::string CloudRestStandIn::base_url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void CloudRestStandIn::answer(const std::string& method, const std::string& path, int status, Json body) {
  // Overwrites any earlier answer for the same key.
  state_->answers[method + " " + path] = {status, std::move(body)};
}

const std::vector<CloudRestStandIn::Request>& CloudRestStandIn::requests() const { return state_->requests; }

}  // namespace obrik::test
