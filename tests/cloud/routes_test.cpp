// /api/auth and /api/config over HTTP, with the process's cloud connection and a relay stand-in.
#include "cloud/install.h"
#include "cloud_fixture.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "daemon/application.h"

namespace obrik::test {
namespace {

class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // reset_global points the global config at the temporary directory, so save_config and route
    // writes land there and on_disk reads them back.
    daemon::ConfigStore::reset_global(config_dir.path());
    auto& s = daemon::get_config();
    s.cloud.partykit_host = relay.host();
    daemon::save_config();
    cloud::install_auth_routes(app);
    cloud::install_config_routes(app);
    server = std::make_unique<core::HttpServer>(app.router(), core::CorsPolicy({}, {}));
    // Port 0 lets the system choose a free port, which is read back through server->port().
    server->listen("127.0.0.1", 0);
  }
  void TearDown() override {
    // The routes act on the global cloud_connection, so TearDown disconnects it; otherwise a link
    // from one test would stay open into the next.
    run_sync(cloud::cloud_connection().disconnect());
    server->stop();
    // Runs the handlers queued by the disconnect and the server stop before the fixture's members
    // are destroyed.
    run_ready_handlers();
  }

  // Sends a request and waits on the loop for the response. A body is serialized and tagged with
  // content_type, which defaults to JSON, so tests can provoke a 415 with another type.
  core::HttpClientResponse call(const std::string& method, const std::string& path, std::optional<Json> body = {},
                                const std::string& content_type = "application/json") {
    core::HttpClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + path;
    if (body) {
      req.headers["Content-Type"] = content_type;
      req.body = body->dump();
    }
    return run_sync(core::http_fetch(req));
  }
  // Expects status 200 and returns the parsed body. On any other status, the failure message
  // includes the method, path and response body.
  Json call_json(const std::string& method, const std::string& path, std::optional<Json> body = {}) {
    auto res = call(method, path, std::move(body));
    EXPECT_EQ(res.status, 200) << method << " " << path << ": " << res.body;
    return res.json();
  }
  // config.json as a fresh load sees it.
  daemon::Settings on_disk() { return daemon::ConfigStore(config_dir.path()).load(); }

  TempDir config_dir{"obrik-auth"};
  RelayStandIn relay;
  daemon::Application app;
  std::unique_ptr<core::HttpServer> server;
};

// Walks one token through the routes: absent, posted and connected, replaced for the same user
// with a new host and API URL, then deleted. "user" stays null in the status throughout.
TEST_F(SettingsRoutesTest, TokenLifecycle) {
  EXPECT_EQ(call_json("GET", "/api/auth/status"),
            (Json{{"authenticated", false}, {"cloud_connected", false}, {"user", nullptr}}));

  const std::string token = token_for("user-1");
  EXPECT_EQ(call_json("POST", "/api/auth/cloud-token", Json{{"token", token}, {"partykit_host", nullptr}}),
            (Json{{"success", true}, {"connected", true}}));
  EXPECT_EQ(on_disk().cloud.token, token);
  EXPECT_EQ(call_json("GET", "/api/auth/status"),
            (Json{{"authenticated", true}, {"cloud_connected", true}, {"user", nullptr}}));
  Json debug = call_json("GET", "/api/auth/cloud-debug");
  EXPECT_EQ(debug["user_id"], "user-1");
  EXPECT_EQ(debug["ws_state"], "OPEN");

  // Same user, new host and API URL: both stored, the open link kept.
  const std::string elsewhere = "relay.example.com";
  EXPECT_EQ(call_json("POST", "/api/auth/cloud-token",
                      Json{{"token", make_token({{"userId", "user-1"}, {"v", 2}})},
                           {"partykit_host", elsewhere},
                           {"api_url", "https://api.example.com"}}),
            (Json{{"success", true}, {"connected", true}}));
  // One link in total shows that the same-user token kept the open socket even though the host
  // stored on disk changed.
  EXPECT_EQ(relay.links().size(), 1u);
  EXPECT_EQ(on_disk().cloud.partykit_host, elsewhere);
  EXPECT_EQ(on_disk().cloud.api_url, "https://api.example.com");

  EXPECT_EQ(call_json("DELETE", "/api/auth/cloud-token"), (Json{{"success", true}}));
  EXPECT_FALSE(on_disk().cloud.token.has_value());
  EXPECT_EQ(call_json("GET", "/api/auth/status")["authenticated"], false);
  // Deleting the token closes the link; the wait lets the close reach the relay.
  ASSERT_TRUE(run_loop_until([&] { return relay.open_links() == 0; }, 10s));
}

// The route stores the token even without a user id, which only matters for connecting, so status
// still reports authenticated.
TEST_F(SettingsRoutesTest, ATokenWithoutUserIdIsStoredButConnectsNothing) {
  EXPECT_EQ(call_json("POST", "/api/auth/cloud-token", Json{{"token", make_token({{"name", "x"}})}}),
            (Json{{"success", true}, {"connected", false}}));
  EXPECT_EQ(relay.attempts(), 0u);
  EXPECT_EQ(call_json("GET", "/api/auth/status")["authenticated"], true);
}

// A relay refusal does not become an HTTP error. The route answers 200 with connected false and
// leaves the back-off pending.
TEST_F(SettingsRoutesTest, ARefusingRelayStillAnswersSuccess) {
  relay.refuse(401);
  EXPECT_EQ(call_json("POST", "/api/auth/cloud-token", Json{{"token", token_for("user-1")}}),
            (Json{{"success", true}, {"connected", false}}));
  // The back-off took over.
  EXPECT_TRUE(cloud::cloud_connection().reconnect_pending());
}

// DELETE saves the config even when no token was stored, recreating the removed config.json.
TEST_F(SettingsRoutesTest, DeleteWithoutATokenStillWritesTheFile) {
  std::filesystem::remove(config_dir / "config.json");
  EXPECT_EQ(call_json("DELETE", "/api/auth/cloud-token"), (Json{{"success", true}}));
  EXPECT_TRUE(std::filesystem::exists(config_dir / "config.json"));
}

// A missing or non-string token gives 422, and a non-JSON content type gives 415. None of them
// stores a token.
TEST_F(SettingsRoutesTest, BadTokenRequests) {
  EXPECT_EQ(call("POST", "/api/auth/cloud-token", Json{{"partykit_host", "x"}}).status, 422);
  EXPECT_EQ(call("POST", "/api/auth/cloud-token", Json{{"token", 5}}).status, 422);
  EXPECT_EQ(call("POST", "/api/auth/cloud-token", Json{{"token", "t"}}, "text/plain").status, 415);
  EXPECT_FALSE(on_disk().cloud.token.has_value());
}

// login and callback answer 501 with a fixed detail whatever query they carry, while logout
// answers success.
TEST_F(SettingsRoutesTest, SignInEndpointsThatAreNotAvailable) {
  for (const std::string path : {"/api/auth/login", "/api/auth/callback?code=secret-code"}) {
    auto res = call("POST", path);
    EXPECT_EQ(res.status, 501) << path;
    EXPECT_EQ(res.json(), (Json{{"detail", "Authentication not implemented yet"}})) << path;
  }
  EXPECT_EQ(call_json("POST", "/api/auth/logout"), (Json{{"success", true}}));
}

// GET reports the defaults of a fresh directory. PATCH stores ai_model and ollama_base_url as
// given, including an empty string. A null field is skipped, an empty object still writes the
// file, and a non-string value gives 422.
TEST_F(SettingsRoutesTest, ReadAndChangeTheAiSettings) {
  EXPECT_EQ(
      call_json("GET", "/api/config"),
      (Json{{"ai",
             {{"default_provider", "claude"}, {"model", "claude-opus-4-5-20250514"}, {"context_token_limit", 100000}}},
            {"ollama",
             {{"base_url", daemon::DEFAULT_OLLAMA_BASE_URL}, {"is_cloud", true}, {"default_model", "llama3.3"}}}}));

  EXPECT_EQ(call_json("PATCH", "/api/config", Json{{"ai_model", "ollama:qwen3"}, {"ollama_base_url", ""}}),
            (Json{{"status", "ok"}}));
  EXPECT_EQ(on_disk().ai.model, "ollama:qwen3");
  EXPECT_EQ(on_disk().ollama.base_url, "");

  // Nulls change nothing; an empty change still rewrites the file.
  EXPECT_EQ(call_json("PATCH", "/api/config", Json{{"ai_model", nullptr}}), (Json{{"status", "ok"}}));
  EXPECT_EQ(on_disk().ai.model, "ollama:qwen3");
  // Removing config.json before the empty PATCH shows that the route writes the file itself; the
  // model survives because it comes from the in-memory settings.
  std::filesystem::remove(config_dir / "config.json");
  EXPECT_EQ(call_json("PATCH", "/api/config", Json::object()), (Json{{"status", "ok"}}));
  EXPECT_EQ(on_disk().ai.model, "ollama:qwen3");
  EXPECT_EQ(call("PATCH", "/api/config", Json{{"ai_model", 3}}).status, 422);
}

}  // namespace
}  // namespace obrik::test
