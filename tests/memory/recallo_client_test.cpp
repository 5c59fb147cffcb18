// The Recallo client's wire format against a stand-in, its silence when unconfigured, and its
// configuration from the daemon's settings.
#include <gtest/gtest.h>

#include "daemon/config.h"
#include "memory/recallo_client.h"
#include "support/api_standin.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace obrik::test {
namespace {

using memory::RecalloClient;

// Fixture: ApiStandIn records every request it answers. logs_ collects lines from the "memory"
// logger from construction on, so any warning during a test can be checked.
class RecalloTest : public ::testing::Test {
 protected:
  // Recall with a fixed query and the namespace {"project", "p-1"}. run_sync drives the awaitable
  // to completion.
  std::vector<Json> recall(const RecalloClient& c, int limit = 5) {
    return run_sync(c.recall("auth flow", {"project", "p-1"}, limit));
  }
  ApiStandIn api_;
  LogCapture logs_{{"memory"}};
};

TEST_F(RecalloTest, RememberAndRecallSpeakTheServiceProtocol) {
  const Json memory = {{"text", "Uses FastAPI"}, {"created_at", "2026-12-01T10:00:00Z"}, {"score", 0.9}};
  serve_recallo(api_, "rk-1", {memory});
  // The trailing "/" on the base URL must not change the request paths checked below.
  RecalloClient client(api_.base_url() + "/", "rk-1");  // no double slash from the trailing "/"
  ASSERT_TRUE(client.enabled());

  // With no type or durability given, the request carries memory_type "fact" and durability
  // "episodic" (see reqs[0]).
  run_sync(client.remember("Uses FastAPI", {"project", "p-1", "metadata"}));
  // Type and durability, when given, are sent as they are.
  run_sync(client.remember("Step 3 done", {"project", "p-1"}, "episodic", "situational"));
  EXPECT_EQ(recall(client, 7), std::vector<Json>{memory});

  const auto& reqs = api_.requests();
  // Exactly one request per call, in call order: two remembers, then the recall.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("X-API-Key"), "rk-1");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  EXPECT_EQ(reqs[0].path, "/mcp/tools/remember");
  // The namespace parts go out as a JSON array, in order.
  EXPECT_EQ(reqs[0].json(), (Json{{"text", "Uses FastAPI"},
                                  {"memory_type", "fact"},
                                  {"durability", "episodic"},
                                  {"namespace", {"project", "p-1", "metadata"}}}));
  EXPECT_EQ(reqs[1].json(), (Json{{"text", "Step 3 done"},
                                  {"memory_type", "episodic"},
                                  {"durability", "situational"},
                                  {"namespace", {"project", "p-1"}}}));
  EXPECT_EQ(reqs[2].path, "/mcp/tools/recall");
  // The limit passed to recall (7 here, not the default 5) is forwarded.
  EXPECT_EQ(reqs[2].json(), (Json{{"query", "auth flow"}, {"limit", 7}, {"namespace", {"project", "p-1"}}}));
  // A successful exchange logs nothing.
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

TEST_F(RecalloTest, AClientWithoutKeyOrUrlMakesNoRequest) {
  serve_recallo(api_, "rk-1", {{{"text", "x"}}});
  // Three disabled clients: empty key, empty URL, default-constructed.
  for (const RecalloClient& c : {RecalloClient(api_.base_url(), ""), RecalloClient("", "rk-1"), RecalloClient()}) {
    EXPECT_FALSE(c.enabled());
    run_sync(c.remember("t", {"project"}));
    // A disabled client's recall answers an empty list and does not fail.
    EXPECT_TRUE(recall(c).empty());
  }
  EXPECT_TRUE(api_.requests().empty());
}

// Failures are logged once each and otherwise ignored: remember returns, recall answers nothing.
TEST_F(RecalloTest, FailuresAreWarningsNeverErrors) {
  struct Case {
    std::string what;
    int status;
    std::string body;
  };
  // Each case answers both endpoints with the same status and body.
  for (const Case& c : {Case{"server error", 500, R"({"detail": "boom"})"},
                        Case{"refused key", 401, R"({"detail": "invalid key"})"},
                        Case{"not JSON", 200, "<html>"},
                        Case{"not an object", 200, "[1, 2]"}}) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case, so the counts below cover only this case.
    LogCapture logs({"memory"});
    api_.answer_text("POST", "/mcp/tools/recall", c.status, c.body, "application/json");
    api_.answer_text("POST", "/mcp/tools/remember", c.status, c.body, "application/json");
    RecalloClient client(api_.base_url(), "rk-1");
    // Every failure kind makes recall answer an empty list with exactly one warning.
    EXPECT_TRUE(recall(client).empty());
    EXPECT_EQ(logs.count("Failed to recall memories from Recallo: "), 1);
    // Remember is checked only for the non-200 cases.
    if (c.status != 200) {
      EXPECT_NO_THROW(run_sync(client.remember("t", {"project"})));
      EXPECT_EQ(logs.count("Failed to store memory in Recallo: "), 1);
    }
    // The API key must not appear in any logged message.
    for (const auto& l : logs.lines()) EXPECT_EQ(l.message.find("rk-1"), std::string::npos) << l.message;
  }
}

TEST_F(RecalloTest, AnAnswerWithoutMemoriesIsAnEmptyList) {
  // An object whose "results" array is empty is a normal answer and logs nothing.
  api_.answer("POST", "/mcp/tools/recall", 200, {{"results", Json::array()}});
  EXPECT_TRUE(recall(RecalloClient(api_.base_url(), "rk-1")).empty());
  EXPECT_TRUE(logs_.lines().empty()) << logs_.dump();
}

TEST_F(RecalloTest, NoServiceIsAWarning) {
  // A loopback port from free_port, so the requests fail at the connection. Each call must still
  // return and log one warning.
  RecalloClient client("http://127.0.0.1:" + std::to_string(free_port()), "rk-1");
  EXPECT_NO_THROW(run_sync(client.remember("t", {"project"})));
  EXPECT_TRUE(recall(client).empty());
  EXPECT_EQ(logs_.count("Failed to store memory in Recallo: "), 1);
  EXPECT_EQ(logs_.count("Failed to recall memories from Recallo: "), 1);
}

// A remember started and then left alone still completes after its client is gone.
TEST_F(RecalloTest, ADetachedRememberOutlivesItsClient) {
  serve_recallo(api_, "rk-1", {});
  // The client is destroyed when the lambda returns, before the returned awaitable has run.
  Awaitable<void> pending = [&] {
    RecalloClient client(api_.base_url(), "rk-1");
    return client.remember("detached", {"project"});
  }();
  // Awaiting after the client is gone must still send the request.
  run_sync(std::move(pending));
  ASSERT_EQ(api_.requests().size(), 1u);
  EXPECT_EQ(api_.requests()[0].json()["text"], "detached");
}

class RecalloSettingsTest : public ::testing::Test {
 protected:
  // Points the global configuration store at a fresh temporary directory, so each test starts with
  // nothing configured.
  void SetUp() override { daemon::ConfigStore::reset_global(dir_.path()); }
  TempDir dir_{"obrik-recallo"};
};

TEST_F(RecalloSettingsTest, ClientsComeFromTheConfiguration) {
  auto& store = daemon::ConfigStore::global();
  // With nothing configured, both the global client and a project client are disabled.
  EXPECT_FALSE(memory::get_recallo_client().enabled());
  EXPECT_FALSE(memory::get_recallo_client("p-1").enabled());

  // A cached project key enables only that project's client. The URL is the default one.
  store.cache_project_recallo_key("p-1", "rk-project");
  auto project = memory::get_recallo_client("p-1");
  EXPECT_TRUE(project.enabled());
  EXPECT_EQ(project.base_url(), daemon::DEFAULT_RECALLO_API_URL);
  EXPECT_FALSE(memory::get_recallo_client("p-2").enabled());

  // A configured URL with a trailing "/" reaches the global client with the slash removed.
  daemon::get_config().recallo = {"https://recallo.example.com/", "rk-configured"};
  EXPECT_EQ(memory::get_recallo_client().base_url(), "https://recallo.example.com");
  EXPECT_TRUE(memory::get_recallo_client("p-1").enabled());
}

}  // namespace
}  // namespace obrik::test
