// The model catalogue's hour-long cache, its fallback, and the start-up probe, against a stand-in
// of Anthropic's model listing.
#include <gtest/gtest.h>

#include "daemon/application.h"
#include "llm/install.h"
#include "llm/models.h"
#include "support/api_standin.h"
#include "support/env_guard.h"
#include "support/log_capture.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace obrik::test {
namespace {

using Ids = std::set<std::string>;

class ModelCatalogueTest : public ::testing::Test {
 protected:
  Ids models() { return run_sync(catalogue_.valid_models("sk-ant-1")); }
  std::string resolve(const std::string& id) { return run_sync(catalogue_.resolve(id, "sk-ant-1")); }
  std::size_t fetches() const { return api_.requests_to("GET", "/v1/models").size(); }

  ApiStandIn api_;
  EnvGuard base_{"ANTHROPIC_BASE_URL", api_.base_url()};
  double now_ = 1'000'000;
  llm::ModelCatalogue catalogue_{[this] { return now_; }};
  LogCapture logs_{{"models"}};
};

TEST_F(ModelCatalogueTest, IdsAreCachedForAnHour) {
  serve_anthropic_models(api_, "sk-ant-1", {"claude-sonnet-4-6", "claude-opus-4-5"});
  EXPECT_EQ(models(), (Ids{"claude-opus-4-5", "claude-sonnet-4-6"}));
  EXPECT_EQ(fetches(), 1u);
  EXPECT_EQ(api_.requests()[0].header("x-api-key"), "sk-ant-1");
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "[model_cache] Refreshed 2 Anthropic models"));

  now_ += 3599;
  serve_anthropic_models(api_, "sk-ant-1", {"claude-new"});
  EXPECT_EQ(models(), (Ids{"claude-opus-4-5", "claude-sonnet-4-6"}));
  EXPECT_EQ(fetches(), 1u);

  now_ += 1;
  EXPECT_EQ(models(), Ids{"claude-new"});
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(ModelCatalogueTest, AFailedRefreshKeepsTheStaleIdsAndTriesAgainNextTime) {
  serve_anthropic_models(api_, "sk-ant-1", {"claude-sonnet-4-6"});
  models();
  now_ += 4000;
  api_.answer("GET", "/v1/models", 500, {{"type", "error"}});
  EXPECT_EQ(models(), Ids{"claude-sonnet-4-6"});
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[model_cache] Failed to refresh Anthropic model list: HTTP 500"));
  EXPECT_EQ(models(), Ids{"claude-sonnet-4-6"});
  EXPECT_EQ(fetches(), 3u);  // the cache's time was not renewed by the failures
}

// An empty catalogue is never fresh, whether the listing failed or came back empty.
TEST_F(ModelCatalogueTest, AnEmptyCatalogueIsAskedForEveryTime) {
  api_.answer("GET", "/v1/models", 401, {{"type", "error"}});
  EXPECT_EQ(models(), Ids{});
  serve_anthropic_models(api_, "sk-ant-1", {});
  EXPECT_EQ(models(), Ids{});
  EXPECT_EQ(models(), Ids{});
  EXPECT_EQ(fetches(), 3u);
}

TEST_F(ModelCatalogueTest, ResolveKeepsKnownIdsAndFallsBackOtherwise) {
  serve_anthropic_models(api_, "sk-ant-1", {"claude-sonnet-4-6", "claude-opus-4-5"});
  EXPECT_EQ(resolve("claude-opus-4-5"), "claude-opus-4-5");
  EXPECT_EQ(resolve("claude-3-opus-legacy"), "claude-sonnet-4-6");
  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             "[model_resolver] Model claude-3-opus-legacy (mapped=claude-3-opus-legacy) not found in "
                             "Anthropic's available models (2 cached). Using fallback claude-sonnet-4-6."));
  EXPECT_EQ(fetches(), 1u);
}

TEST_F(ModelCatalogueTest, WithTheApiUnreachableEveryIdFallsBack) {
  EnvGuard nowhere("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(free_port()));
  EXPECT_EQ(resolve("claude-opus-4-5"), llm::FALLBACK_MODEL);
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "(0 cached). Using fallback claude-sonnet-4-6."));
}

TEST(ModelAliases, TheTableIsEmpty) { EXPECT_EQ(llm::map_anthropic_model_alias("claude-x"), "claude-x"); }

class ModelProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llm::model_catalogue().clear();
    llm::install(app_);
  }
  void TearDown() override { llm::model_catalogue().clear(); }
  void start() { run_sync(app_.lifespan().start()); }

  ApiStandIn api_;
  EnvGuard base_{"ANTHROPIC_BASE_URL", api_.base_url()};
  daemon::Application app_;
  LogCapture logs_{{""}};
};

TEST_F(ModelProbeTest, LogsHowManyModelsTheKeyCanUse) {
  serve_anthropic_models(api_, "sk-ant-probe", {"claude-sonnet-4-6", "claude-opus-4-5"});
  EnvGuard key("ANTHROPIC_API_KEY", "sk-ant-probe");
  start();
  run_loop_until([&] { return logs_.contains("[startup] Anthropic API"); });
  EXPECT_TRUE(logs_.contains(spdlog::level::info, "[startup] Anthropic API reachable \u2014 2 models available"));
  EXPECT_FALSE(logs_.contains("sk-ant-probe"));
}

TEST_F(ModelProbeTest, AnEmptyAnswerIsAWarning) {
  serve_anthropic_models(api_, "sk-ant-probe", {});
  EnvGuard key("ANTHROPIC_API_KEY", "sk-ant-other");  // refused: the catalogue stays empty
  start();
  run_loop_until([&] { return logs_.contains("[startup] Anthropic API"); });
  EXPECT_TRUE(logs_.contains(spdlog::level::warn, "[startup] Anthropic API returned empty model list"));
}

TEST_F(ModelProbeTest, NothingIsAskedWithoutAKey) {
  EnvGuard key("ANTHROPIC_API_KEY", std::nullopt);
  start();
  run_ready_handlers();
  EXPECT_TRUE(api_.requests().empty());
  EXPECT_FALSE(logs_.contains("[startup] Anthropic"));
}

}  // namespace
}  // namespace obrik::test
