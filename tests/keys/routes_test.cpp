// /api/keys, /api/ollama and the two cloud tasks, over HTTP, with stand-ins for the providers.
#include "cloud/task_handlers.h"
#include "core/http_client.h"
#include "core/http_server.h"
#include "daemon/application.h"
#include "daemon/config.h"
#include "keys/install.h"
#include "keys/keys_fixture.h"
#include "support/api_standin.h"
#include "support/env_guard.h"

namespace obrik::test {
namespace {

class KeyRoutesTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    daemon::ConfigStore::reset_global(dir_ / "config");
    daemon::get_config().ollama.base_url = ollama_cloud_.base_url() + "/";
    keys::install(app_);
    server_ = std::make_unique<core::HttpServer>(app_.router(), core::CorsPolicy({}, {}));
    server_->listen("127.0.0.1", 0);
  }
  void TearDown() override {
    server_->stop();
    run_ready_handlers();
  }

  core::HttpClientResponse call(const std::string& method, const std::string& path, std::optional<Json> body = {},
                                const std::string& content_type = "application/json") {
    core::HttpClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    if (body) {
      req.headers["Content-Type"] = content_type;
      req.body = body->dump();
    }
    return run_sync(core::http_fetch(req));
  }

  ApiStandIn anthropic_;
  ApiStandIn openai_;
  ApiStandIn ollama_cloud_;
  ApiStandIn local_ollama_;
  EnvGuard anthropic_env_{"ANTHROPIC_BASE_URL", anthropic_.base_url()};
  EnvGuard openai_env_{"OPENAI_BASE_URL", openai_.base_url() + "/v1"};
  EnvGuard ollama_env_{"OLLAMA_HOST", local_ollama_.base_url()};
  daemon::Application app_;
  std::unique_ptr<core::HttpServer> server_;
};

struct Exchange {
  std::string method;
  std::string path;
  std::optional<Json> body;
  int status;
  Json answer;  // null: not checked
};

void run_table(const std::vector<Exchange>& table,
               const std::function<core::HttpClientResponse(const Exchange&)>& send) {
  for (const auto& x : table) {
    SCOPED_TRACE(x.method + " " + x.path);
    auto res = send(x);
    EXPECT_EQ(res.status, x.status) << res.body;
    if (!x.answer.is_null()) {
      EXPECT_EQ(Json::parse(res.body, nullptr, false), x.answer);
    }
  }
}

TEST_F(KeyRoutesTest, KeyEndpointsAnswerWithTheRightStatus) {
  const std::string long_id(65, 'p');
  std::vector<Exchange> table = {
      {"GET", "/api/keys", {}, 200, {{"providers", Json::array()}}},
      {"POST", "/api/keys", Json{{"ignored", true}}, 200, {{"providers", Json::array()}}},
      {"POST", "/api/keys/gemini", Json{{"key", "g-1"}}, 400,
       {{"detail", "Unsupported provider. Supported: claude, ollama, openai"}}},
      {"POST", "/api/keys/claude", Json::object(), 422, nullptr},
      {"POST", "/api/keys/claude", Json{{"key", 5}}, 422, nullptr},
      {"POST", "/api/keys/claude", Json{{"key", nullptr}}, 422, nullptr},
      {"POST", "/api/keys/claude/verify", {}, 404, {{"detail", "No key configured for claude"}}},
      {"POST", "/api/keys/claude", Json{{"key", "sk-ant-route"}}, 200, {{"success", true}, {"provider", "claude"}}},
      {"POST", "/api/ollama/keys/profile/team_1-A", Json{{"key", "k-team"}}, 200,
       {{"success", true}, {"profile_id", "team_1-A"}}},
      {"GET", "/api/keys", {}, 200, {{"providers", {"claude", "ollama", "ollama:team_1-A"}}}},
      {"POST", "/api/ollama/keys/profile/team%201", Json{{"key", "k"}}, 400, {{"detail", "Invalid profile_id"}}},
      {"POST", "/api/ollama/keys/profile/a.b", Json{{"key", "k"}}, 400, {{"detail", "Invalid profile_id"}}},
      {"POST", "/api/ollama/keys/profile/a%2Fb", Json{{"key", "k"}}, 400, {{"detail", "Invalid profile_id"}}},
      {"POST", "/api/ollama/keys/profile/a/b", Json{{"key", "k"}}, 400, {{"detail", "Invalid profile_id"}}},
      {"POST", "/api/ollama/keys/profile/" + long_id, Json{{"key", "k"}}, 400, {{"detail", "Invalid profile_id"}}},
      {"POST", "/api/ollama/keys/profile/team1", Json{{"token", "k"}}, 422, nullptr},
      {"DELETE", "/api/ollama/keys/profile/" + long_id, {}, 400, {{"detail", "Invalid profile_id"}}},
      {"DELETE", "/api/ollama/keys/profile/team_1-A", {}, 200, {{"success", true}}},
      {"DELETE", "/api/keys/ollama:nobody", {}, 200, {{"success", true}}},
      {"DELETE", "/api/keys/claude", {}, 200, {{"success", true}}},
      {"GET", "/api/keys", {}, 200, {{"providers", Json::array()}}},
  };
  run_table(table, [&](const Exchange& x) { return call(x.method, x.path, x.body); });
  EXPECT_EQ(file(), Json::object());
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "API key set for claude"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "API key removed for claude"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Stored Ollama key for profile team_1-A"));
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "Deleted Ollama key for profile team_1-A"));
  expect_never_logged("sk-ant-route");
  expect_never_logged("k-team");
}

TEST_F(KeyRoutesTest, ABodyThatIsNotJsonIsRefused) {
  EXPECT_EQ(call("POST", "/api/keys/claude", Json{{"key", "k"}}, "text/plain").status, 415);
  EXPECT_EQ(call("POST", "/api/ollama/keys/profile/team1", Json{{"key", "k"}}, "text/plain").status, 415);
  EXPECT_FALSE(std::filesystem::exists(keys_file()));
}

TEST_F(KeyRoutesTest, VerifyAsksEachProviderAndAnswers200EitherWay) {
  serve_anthropic_models(anthropic_, "sk-ant-good", {"claude-sonnet-4-6"});
  serve_openai_models(openai_, "sk-openai-good", {"gpt-4o"});
  serve_ollama_tags(ollama_cloud_, {"gpt-oss:120b"}, "k-ollama-good");
  struct Case {
    std::string provider;
    std::string key;
    bool valid;
  };
  for (const Case& c : {Case{"claude", "sk-ant-good", true}, Case{"claude", "sk-ant-bad", false},
                        Case{"openai", "sk-openai-good", true}, Case{"openai", "sk-openai-bad", false},
                        Case{"ollama", "k-ollama-good", true}, Case{"ollama", "k-ollama-bad", false}}) {
    SCOPED_TRACE(c.provider + " " + c.key);
    ASSERT_EQ(call("POST", "/api/keys/" + c.provider, Json{{"key", c.key}}).status, 200);
    auto res = call("POST", "/api/keys/" + c.provider + "/verify");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json(), (Json{{"valid", c.valid}, {"provider", c.provider}}));
  }
  // A profile key is checked against the configured Ollama server.
  ASSERT_EQ(call("POST", "/api/ollama/keys/profile/team1", Json{{"key", "k-ollama-good"}}).status, 200);
  EXPECT_EQ(call("POST", "/api/keys/ollama:team1/verify").json(), (Json{{"valid", true}, {"provider", "ollama:team1"}}));
  expect_never_logged("sk-ant-good");
  expect_never_logged("sk-ant-bad");
  expect_never_logged("k-ollama-good");
}

// The generic 500 for the key endpoints; the profile endpoints name the failure.
TEST_F(KeyRoutesTest, StoreAndFileFailuresAnswer500) {
  use_store();
  store_->fail_writes = "locked";
  store_->fail_removes = "org.freedesktop.DBus.Error.NoReply";
  dir_.write("config/keys.json/blocker", "");  // keys.json is a directory: no file can be written there

  EXPECT_EQ(call("POST", "/api/keys/claude", Json{{"key", "sk-x"}}).status, 500);
  EXPECT_EQ(call("DELETE", "/api/keys/claude").status, 500);
  auto set = call("POST", "/api/ollama/keys/profile/team1", Json{{"key", "k-x"}});
  EXPECT_EQ(set.status, 500);
  EXPECT_EQ(set.json(), (Json{{"detail", "Failed to store API key"}}));
  auto del = call("DELETE", "/api/ollama/keys/profile/team1");
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.json(), (Json{{"detail", "Failed to delete API key"}}));
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to store Ollama key for profile team1: Failed to store API key"));
  EXPECT_TRUE(logs_.contains(spdlog::level::err, "Failed to delete Ollama key for profile team1: Failed to delete API key"));
  expect_never_logged("sk-x");
  expect_never_logged("k-x");
}

TEST_F(KeyRoutesTest, LocalModelsComeFromTheLocalServer) {
  serve_ollama_tags(local_ollama_, {"llama3.3:latest", "qwen3:8b"});
  auto res = call("GET", "/api/ollama/local-models");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), (Json{{"models", {"llama3.3:latest", "qwen3:8b"}}, {"available", true}}));
  ASSERT_EQ(local_ollama_.requests_to("GET", "/api/tags").size(), 1u);
  EXPECT_EQ(local_ollama_.requests_to("GET", "/api/tags")[0].header("User-Agent"), "obrik-daemon/1.0");
  EXPECT_TRUE(ollama_cloud_.requests().empty());  // not the configured (cloud) server
}

TEST_F(KeyRoutesTest, LocalModelsWithoutAServerAreUnavailable) {
  EnvGuard nobody("OLLAMA_HOST", "127.0.0.1:" + std::to_string(free_port()));
  auto res = call("GET", "/api/ollama/local-models");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), (Json{{"models", Json::array()}, {"available", false}}));
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Local Ollama not reachable: "));
}

TEST_F(KeyRoutesTest, CloudTasksReadTheSameData) {
  cloud::TaskTable table;
  cloud::register_cloud_task_handlers(table);
  auto names = table.names();
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  ASSERT_LT(pos("list_local_models"), static_cast<long>(names.size()));
  ASSERT_LT(pos("check_keys"), static_cast<long>(names.size()));
  EXPECT_LT(pos("list_local_models"), pos("check_keys"));

  set("openai", "sk-o");
  write_file(R"({"openai": "sk-o", "ollama:p1": "k", "obrik_device": "d"})");
  EXPECT_EQ(run_sync((*table.find("check_keys"))(Json{{"taskId", "t1"}})),
            (Json{{"providers", {"ollama", "ollama:p1", "openai"}}}));

  serve_ollama_tags(local_ollama_, {"llama3.3"});
  EXPECT_EQ(run_sync((*table.find("list_local_models"))(Json{{"taskId", "t2"}})),
            (Json{{"models", {"llama3.3"}}, {"available", true}}));
}

}  // namespace
}  // namespace obrik::test
