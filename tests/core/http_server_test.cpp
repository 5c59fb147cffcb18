// The local server in process: routing, validation, error answers and WebSocket upgrades, spoken
// to by the daemon's own clients.
#include "core/http_server.h"

#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/record.h"
#include "core/ws_client.h"
#include "support/run.h"

namespace obrik::core {
namespace {

using test::run_sync;

// SetUp registers every route under the "/api/things" group, then listens on port 0 so the system
// picks a free port, which base() reads back. CORS allows one origin.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = router.group("/api/things", "things");
    g.post("/echo", [](HttpRequest& req) -> Awaitable<Json> {
      // A missing or mistyped "name" makes required_string fail, which the server answers with
      // 422. finish() still accepts the extra "unknown" key in ValidRecordIsAnswered.
      RecordReader r(req.json());
      auto name = r.required_string("name");
      auto limit = r.integer_or("limit", 500);
      r.finish();
      co_return Json{{"name", name}, {"limit", limit}};
    });
    // {path:path} captures the rest of the target including slashes. As
    // ErrorsBecomeDetailsAndTheServerGoesOn shows, %20 in the path and %26 in the query arrive
    // decoded.
    g.get("/{id}/files/{path:path}", [](HttpRequest& req) -> Awaitable<Json> {
      co_return Json{{"id", req.param("id")}, {"path", req.param("path")}, {"q", req.query_param("q").value_or("")}};
    });
    g.get("/teapot", [](HttpRequest&) -> Awaitable<Json> {
      throw HttpError(418, "I am a teapot");
      co_return Json();
    });
    g.get("/broken", [](HttpRequest&) -> Awaitable<Json> {
      throw std::runtime_error("unexpected");
      co_return Json();
    });
    g.websocket("/ws", [](HttpRequest& req, std::shared_ptr<WebSocket> ws) -> Awaitable<void> {
      ws->send_text("hello " + req.query_param("who").value_or("?"));
      for (;;) {
        auto m = co_await ws->receive();
        if (!m) break;
        ws->send(*m);
      }
    });
    server = std::make_unique<HttpServer>(router, CorsPolicy({"http://localhost:3000"}, {}));
    server->listen("127.0.0.1", 0);
  }
  void TearDown() override { server->stop(); }

  // An empty content_type omits the header entirely, which BadBodiesTable uses for its 415 case.
  HttpClientResponse call(const std::string& method, const std::string& path, std::string body = {},
                          std::string content_type = "application/json") {
    HttpClientRequest req;
    req.method = method;
    req.url = base() + path;
    req.body = std::move(body);
    if (!content_type.empty()) req.headers["Content-Type"] = content_type;
    req.timeout = 10s;
    return run_sync(http_fetch(req));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  Router router;
  std::unique_ptr<HttpServer> server;
};

TEST_F(HttpServerTest, ValidRecordIsAnswered) {
  auto r = call("POST", "/api/things/echo", R"({"name": "x", "unknown": 1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), Json::parse(R"({"name": "x", "limit": 500})"));
}

TEST_F(HttpServerTest, BadBodiesTable) {
  struct Case {
    std::string body;
    std::string content_type;
    int status;
  };
  // Body problems give 422 and any content type other than application/json gives 415, including
  // none at all. Each error answer carries a "detail" member.
  const Case cases[] = {
      {R"({"limit": 3})", "application/json", 422},            // missing field
      {R"({"name": 5})", "application/json", 422},             // wrong type
      {"not json", "application/json", 422},                   // not JSON
      {R"(["name"])", "application/json", 422},                // not an object
      {R"({"name": "x"})", "text/plain", 415},                 // a form a foreign page could post
      {R"({"name": "x"})", "", 415},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/things/echo", c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body << " / " << c.content_type;
    EXPECT_TRUE(r.json().contains("detail")) << r.body;
  }
}

TEST_F(HttpServerTest, ErrorsBecomeDetailsAndTheServerGoesOn) {
  auto t = call("GET", "/api/things/teapot");
  EXPECT_EQ(t.status, 418);
  EXPECT_EQ(t.json(), Json::parse(R"({"detail": "I am a teapot"})"));
  auto b = call("GET", "/api/things/broken");
  EXPECT_EQ(b.status, 500);
  // A plain exception becomes a generic 500 without its message, and the server still answers the
  // next call.
  EXPECT_EQ(b.json(), Json::parse(R"({"detail": "Internal Server Error"})"));
  EXPECT_EQ(call("GET", "/api/things/1/files/a/b%20c.txt?q=x%26y").json(),
            Json::parse(R"({"id": "1", "path": "a/b c.txt", "q": "x&y"})"));
}

TEST_F(HttpServerTest, WebSocketRouteEchoes) {
  run_sync([&]() -> Awaitable<void> {
    auto ws = co_await ws_connect("ws://127.0.0.1:" + std::to_string(server->port()) + "/api/things/ws?who=me");
    auto hello = co_await ws->receive();
    EXPECT_EQ(hello->data, "hello me");
    // The bytes include a zero byte, so the echo has to keep the exact length as well as the
    // binary flag.
    ws->send_binary(std::string("\x00\x01\xff", 3));
    auto echo = co_await ws->receive();
    EXPECT_TRUE(echo->binary);
    EXPECT_EQ(echo->data, std::string("\x00\x01\xff", 3));
    co_await ws->close_and_wait(1000, "bye");
  }());
}

TEST_F(HttpServerTest, WebSocketToUnknownPathIsRefused) {
  // The upgrade to an unregistered path is refused, and ws_connect throws WsConnectError.
  EXPECT_THROW(run_sync(ws_connect("ws://127.0.0.1:" + std::to_string(server->port()) + "/nope")), WsConnectError);
}

}  // namespace
}  // namespace obrik::core
