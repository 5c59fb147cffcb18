/*
 * Exercises the router, the loopback-host check, the CORS policy, RecordReader and
 * HttpRequest::json through tables of inputs and expected outcomes. RouterTest registers one set
 * of routes in SetUp, and each test then calls match or openapi on it. Every handler answers with
 * its own name, and a match is identified by the matched route's pattern string. The remaining
 * tests build their object inline and check accept/reject cases or the HttpError they throw.
 */
#include "core/router.h"

#include <gtest/gtest.h>

#include "core/cors.h"
#include "core/record.h"

namespace obrik::core {
namespace {

// The name is captured by value, so each stored handler keeps its own copy after the caller's
// string is gone.
JsonHandler answer(std::string name) {
  return [name](HttpRequest&) -> Awaitable<Json> { co_return Json(name); };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The second argument is the group's tag, which openapi later lists each of the group's routes
    // under.
    auto repos = router.group("/api/repos", "repos");
    repos.get("/{repo_id}", answer("repo"));
    repos.post("/validate", answer("validate"));
    // This is registered after "/{repo_id}", yet the table expects this literal to win for GET
    // /api/repos/validate.
    repos.get("/validate", answer("validate-get"));
    // The ":path" converter captures the remaining segments, slashes and spaces included, and also
    // matches an empty remainder.
    repos.get("/{repo_id}/files/{path:path}", answer("file"));
    // This is reachable only when match is told the request is an upgrade; as plain GET,
    // "/api/repos/ws" falls through to "/{repo_id}".
    repos.websocket("/ws", [](HttpRequest&, std::shared_ptr<WebSocket>) -> Awaitable<void> { co_return; });
    // A second group with a shorter prefix shows that the full pattern is prefix plus route, here
    // "/api/sessions".
    router.group("/api", "sessions").get("/sessions", answer("sessions"));
  }
  Router router;
};

TEST_F(RouterTest, MatchesTable) {
  struct Case {
    const char* method;
    const char* path;
    const char* summary_of;  // pattern expected, or nullptr for no route
    std::map<std::string, std::string> params;
  };
  // HEAD is answered by the GET route. "/api/repos" and "/api/repos/" match nothing because
  // "{repo_id}" needs a non-empty segment. "/a/b" has one segment too many for any route.
  const Case cases[] = {
      {"GET", "/api/repos/abc", "/api/repos/{repo_id}", {{"repo_id", "abc"}}},
      // A literal segment wins over a parameter whatever the registration order.
      {"GET", "/api/repos/validate", "/api/repos/validate", {}},
      {"POST", "/api/repos/validate", "/api/repos/validate", {}},
      {"GET", "/api/repos/r1/files/src/a b/c.txt", "/api/repos/{repo_id}/files/{path:path}",
       {{"repo_id", "r1"}, {"path", "src/a b/c.txt"}}},
      {"GET", "/api/repos/r1/files/", "/api/repos/{repo_id}/files/{path:path}", {{"repo_id", "r1"}, {"path", ""}}},
      {"HEAD", "/api/sessions", "/api/sessions", {}},
      {"GET", "/api/repos", nullptr, {}},
      {"GET", "/api/repos/", nullptr, {}},
      {"GET", "/api/repos/a/b", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // No third argument is passed, so WebSocket routes are never considered here.
    auto m = router.match(c.method, c.path);
    if (!c.summary_of) {
      EXPECT_EQ(m.route, nullptr);
      continue;
    }
    ASSERT_NE(m.route, nullptr);
    EXPECT_EQ(m.route->pattern, c.summary_of);
    EXPECT_EQ(m.params, c.params);
  }
}

// An unmatched method on a known path still reports path_known and lists the registered methods,
// which lets a caller tell a wrong method from an unknown path.
TEST_F(RouterTest, WrongMethodIsKnownPathWithAllowedMethods) {
  auto m = router.match("DELETE", "/api/repos/validate");
  EXPECT_EQ(m.route, nullptr);
  EXPECT_TRUE(m.path_known);
  EXPECT_NE(std::find(m.allowed_methods.begin(), m.allowed_methods.end(), "POST"), m.allowed_methods.end());
}

TEST_F(RouterTest, WebSocketRoutesMatchOnlyUpgrades) {
  EXPECT_NE(router.match("GET", "/api/repos/ws", true).route, nullptr);
  // As plain HTTP the path is a repository id.
  EXPECT_EQ(router.match("GET", "/api/repos/ws").route->pattern, "/api/repos/{repo_id}");
}

TEST_F(RouterTest, OpenApiListsEveryRouteUnderItsTag) {
  auto doc = router.openapi("Title", "Desc", "1.2.3");
  EXPECT_EQ(doc["info"]["title"], "Title");
  EXPECT_EQ(doc["info"]["version"], "1.2.3");
  // The converter suffix is dropped in the document, so the key is "{path}" rather than
  // "{path:path}".
  EXPECT_EQ(doc["paths"]["/api/repos/{repo_id}/files/{path}"]["get"]["tags"][0], "repos");
  // Two entries, post and get, because both methods are registered for this path.
  EXPECT_EQ(doc["paths"]["/api/repos/validate"].size(), 2u);
  EXPECT_EQ(doc["paths"]["/api/sessions"]["get"]["tags"][0], "sessions");
  EXPECT_EQ(doc["tags"][0]["name"], "repos");
}

// The accepted forms are IPv4 loopback, "localhost" in any case, bracketed "::1" and the one
// listed subdomain of localhost, each with an optional numeric port. Lookalike suffixes, a
// non-numeric port, the empty string, trailing text after "]" and non-loopback addresses are
// rejected.
TEST(LoopbackHost, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},       {"127.0.0.1:7432", true}, {"localhost", true},   {"LOCALHOST:80", true},
      {"[::1]", true},           {"[::1]:7432", true},     {"tauri.localhost", true},
      {"evil.com", false},       {"127.0.0.1.evil.com", false}, {"localhost.evil.com:7432", false},
      {"127.0.0.1:abc", false},  {"[::2]:7432", false},    {"", false},           {"[::1]x", false},
      {"10.0.0.1:7432", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(is_loopback_host(host), ok) << host;
}

TEST(Cors, DaemonOriginsTable) {
  CorsPolicy cors({"http://localhost:3000", "tauri://localhost", "https://app.example"},
                  {R"(http://(localhost|127\.0\.0\.1):300[0-9])", R"(https://obrik-[a-z0-9-]+\.vercel\.app)"});
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:3000", true},       {"http://127.0.0.1:3009", true},
      {"http://localhost:3010", false},      {"https://localhost:3000", false},
      {"tauri://localhost", true},           {"https://app.example", true},
      {"https://app.example.evil", false},   {"https://obrik-pr-12.vercel.app", true},
      {"https://obrik-x.vercel.app.evil.com", false}, {"null", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(cors.allows(origin), ok) << origin;
}

// finish reports every recorded problem at once, in call order: path is not a string, missing is
// absent, flag "yes" is not a boolean, names has a non-string element. That makes four. The string
// "12" is accepted as integer 12 and adds no problem.
TEST(RecordReader, CollectsEveryProblemIntoOne422) {
  Json body = {{"path", 5}, {"limit", "12"}, {"flag", "yes"}, {"names", {"a", 1}}};
  RecordReader r(body);
  r.required_string("path");
  r.required_string("missing");
  EXPECT_EQ(r.integer_or("limit", 500), 12);
  r.boolean_or("flag", false);
  r.string_list_or("names");
  try {
    r.finish();
    FAIL() << "expected a 422";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.status, 422);
    ASSERT_EQ(e.detail.size(), 4u);
    EXPECT_EQ(e.detail[0]["loc"], Json::array({"body", "path"}));
    EXPECT_EQ(e.detail[1]["type"], "missing");
  }
}

// An explicit null counts as absent, and 7.0 is accepted as the integer 7. With no problems
// recorded, finish does not throw.
TEST(RecordReader, DefaultsAndNulls) {
  Json body = {{"a", nullptr}, {"n", 7.0}};
  RecordReader r(body);
  EXPECT_EQ(r.optional_string("a"), std::nullopt);
  EXPECT_EQ(r.string_or("b", "x"), "x");
  EXPECT_EQ(r.integer_or("n", 0), 7);
  EXPECT_EQ(r.integer_or("absent", 500), 500);
  EXPECT_NO_THROW(r.finish());
}

TEST(HttpRequestBody, ContentTypeAndShape) {
  struct Case {
    const char* content_type;
    const char* body;
    int status;  // 0: accepted
  };
  const Case cases[] = {
      {"application/json", R"({"a":1})", 0},
      {"application/json; charset=utf-8", R"({"a":1})", 0},
      {"text/plain", R"({"a":1})", 415},
      {"", R"({"a":1})", 415},
      {"application/json", "{not json", 422},
      {"application/json", "[1,2]", 422},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    // An empty case string means the header is left unset, which the table expects to be rejected
    // with 415 just like "text/plain".
    if (*c.content_type) req.headers["content-type"] = c.content_type;
    req.body = c.body;
    try {
      req.json();
      EXPECT_EQ(c.status, 0) << c.content_type << " " << c.body;
    } catch (const HttpError& e) {
      EXPECT_EQ(e.status, c.status) << c.content_type << " " << c.body;
    }
  }
}

}  // namespace
}  // namespace obrik::core
