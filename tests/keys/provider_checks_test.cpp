// Key verification and the local-model probe against stand-ins that accept, refuse, hang or
// answer nonsense; and the reading of the services' base addresses.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "daemon/config.h"
#include "keys/keys_fixture.h"
#include "keys/local_models.h"
#include "keys/service_urls.h"
#include "support/api_standin.h"
#include "support/env_guard.h"

namespace obrik::test {
namespace {

class ProviderChecksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon::ConfigStore::reset_global(dir_.path());
    daemon::get_config().ollama.base_url = ollama_.base_url();
  }
  bool verify(const std::string& provider, const std::string& key, Clock::duration timeout = 10s) {
    return run_sync(keys::verify_provider_key(provider, key, timeout));
  }

  TempDir dir_{"obrik-checks"};
  ApiStandIn anthropic_;
  ApiStandIn openai_;
  ApiStandIn ollama_;
  EnvGuard anthropic_env_{"ANTHROPIC_BASE_URL", anthropic_.base_url() + "/"};
  EnvGuard openai_env_{"OPENAI_BASE_URL", openai_.base_url() + "/v1"};
  LogCapture logs_{{"keys", "ollama"}};
};

TEST_F(ProviderChecksTest, EachProviderIsAskedTheWayItsApiExpects) {
  serve_anthropic_models(anthropic_, "sk-ant-1", {"claude-sonnet-4-6"});
  serve_openai_models(openai_, "sk-oai-1", {"gpt-4o"});
  serve_ollama_tags(ollama_, {"gpt-oss:120b"}, "k-oll-1");

  EXPECT_TRUE(verify("claude", "sk-ant-1"));
  EXPECT_TRUE(verify("openai", "sk-oai-1"));
  EXPECT_TRUE(verify("ollama", "k-oll-1"));
  EXPECT_TRUE(verify("ollama:team1", "k-oll-1"));

  auto a = anthropic_.requests_to("GET", "/v1/models");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].header("x-api-key"), "sk-ant-1");
  EXPECT_EQ(a[0].header("anthropic-version"), "2023-06-01");
  auto o = openai_.requests_to("GET", "/v1/models");
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].header("Authorization"), "Bearer sk-oai-1");
  auto l = ollama_.requests_to("GET", "/api/tags");
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].header("Authorization"), "Bearer k-oll-1");
  EXPECT_EQ(l[0].header("User-Agent"), "obrik-daemon/1.0");
}

TEST_F(ProviderChecksTest, RefusalsAndBrokenAnswersAreFalse) {
  serve_anthropic_models(anthropic_, "sk-ant-1", {});
  serve_ollama_tags(ollama_, {}, "k-oll-1");
  openai_.answer_text("GET", "/v1/models", 200, "<html>captive portal</html>", "text/html");

  EXPECT_FALSE(verify("claude", "sk-ant-wrong"));
  EXPECT_FALSE(verify("ollama", "k-oll-wrong"));
  EXPECT_FALSE(verify("openai", "sk-oai-1"));  // 200, but no model listing
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, "Key verification failed: HTTP 401"));
  for (const auto& line : logs_.lines()) {
    EXPECT_EQ(line.message.find("sk-ant-wrong"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("k-oll-wrong"), std::string::npos) << line.message;
  }
}

TEST_F(ProviderChecksTest, UnknownProvidersAreFalseWithoutARequest) {
  EXPECT_FALSE(verify("gemini", "g-1"));
  EXPECT_FALSE(verify("ollamax", "g-1"));
  EXPECT_TRUE(anthropic_.requests().empty());
  EXPECT_TRUE(openai_.requests().empty());
  EXPECT_TRUE(ollama_.requests().empty());
}

TEST_F(ProviderChecksTest, NoServiceListeningIsFalse) {
  EnvGuard nowhere("ANTHROPIC_BASE_URL", "http://127.0.0.1:" + std::to_string(free_port()));
  EXPECT_FALSE(verify("claude", "sk-ant-1"));
}

// A provider that never answers costs the time-out, and the loop keeps serving meanwhile.
TEST_F(ProviderChecksTest, AHangingProviderTimesOutWithoutBlockingTheLoop) {
  for (const std::string provider : {"claude", "openai", "ollama"}) {
    SCOPED_TRACE(provider);
    anthropic_.hang("GET", "/v1/models");
    openai_.hang("GET", "/v1/models");
    ollama_.hang("GET", "/api/tags");
    std::vector<std::string> order;
    asio::co_spawn(
        core::event_loop(),
        [&]() -> Awaitable<void> {
          bool valid = co_await keys::verify_provider_key(provider, "k-1", 300ms);
          order.push_back(valid ? "valid" : "invalid");
        },
        asio::detached);
    asio::post(core::event_loop(), [&] { order.push_back("loop"); });
    run_loop_until([&] { return order.size() == 2; });
    EXPECT_EQ(order, (std::vector<std::string>{"loop", "invalid"}));
  }
}

class LocalModelsTest : public ::testing::Test {
 protected:
  Json list(Clock::duration timeout = 5s) { return run_sync(keys::list_local_models_direct(timeout)); }
  ApiStandIn local_;
  EnvGuard host_{"OLLAMA_HOST", local_.base_url()};
  LogCapture logs_{{"ollama"}};
};

TEST_F(LocalModelsTest, NamesInTheServersOrder) {
  serve_ollama_tags(local_, {"qwen3:8b", "llama3.3:latest", "a:1"});
  EXPECT_EQ(list(), (Json{{"models", {"qwen3:8b", "llama3.3:latest", "a:1"}}, {"available", true}}));
}

TEST_F(LocalModelsTest, AnythingButATagListIsUnavailable) {
  const Json unavailable{{"models", Json::array()}, {"available", false}};
  struct Case {
    std::string what;
    int status;
    std::string body;
  };
  for (const Case& c : {Case{"not JSON", 200, "ollama is running"},
                        Case{"an entry without a name", 200, R"({"models": [{"name": "a"}, {"model": "b"}]})"},
                        Case{"models not a list", 200, R"({"models": {"name": "a"}})"},
                        Case{"no models member", 200, R"({"tags": []})"},
                        Case{"a server error", 500, R"({"error": "boom"})"}}) {
    SCOPED_TRACE(c.what);
    local_.answer_text("GET", "/api/tags", c.status, c.body, "application/json");
    EXPECT_EQ(list(), unavailable);
  }
  EXPECT_EQ(logs_.count("Local Ollama not reachable: "), 5);
}

TEST_F(LocalModelsTest, AServerThatNeverAnswersIsUnavailableAfterTheTimeOut) {
  local_.hang("GET", "/api/tags");
  EXPECT_EQ(list(300ms), (Json{{"models", Json::array()}, {"available", false}}));
  EXPECT_EQ(local_.requests_to("GET", "/api/tags").size(), 1u);
}

TEST(ServiceUrls, OllamaHostIsReadTheWayOllamaReadsIt) {
  struct Case {
    std::string value;
    std::string url;
  };
  for (const Case& c : {Case{"127.0.0.1:11500", "http://127.0.0.1:11500"}, Case{"gpu-box", "http://gpu-box:11434"},
                        Case{"0.0.0.0", "http://0.0.0.0:11434"}, Case{"http://gpu-box", "http://gpu-box:80"},
                        Case{"https://ollama.example.com", "https://ollama.example.com:443"},
                        Case{"http://10.0.0.5:8080/", "http://10.0.0.5:8080"},
                        Case{"https://proxy.example.com/ollama/", "https://proxy.example.com:443/ollama"},
                        Case{"[::1]:11500", "http://[::1]:11500"}, Case{"::1", "http://[::1]:11434"},
                        Case{"host:notaport", "http://host:11434"}, Case{" :7000 ", "http://127.0.0.1:7000"}}) {
    EXPECT_EQ(keys::ollama_host_url(c.value), c.url) << c.value;
  }
}

TEST(ServiceUrls, BaseAddressesFollowTheProvidersConventions) {
  {
    EnvGuard a("ANTHROPIC_BASE_URL", std::nullopt), o("OPENAI_BASE_URL", ""), h("OLLAMA_HOST", std::nullopt);
    EXPECT_EQ(keys::anthropic_base_url(), "https://api.anthropic.com");
    EXPECT_EQ(keys::openai_base_url(), "https://api.openai.com/v1");
    EXPECT_EQ(keys::local_ollama_url(), "http://localhost:11434");
  }
  EnvGuard a("ANTHROPIC_BASE_URL", "http://127.0.0.1:9000/"), o("OPENAI_BASE_URL", "http://127.0.0.1:9001/v1/"),
      h("OLLAMA_HOST", "127.0.0.1:9002");
  EXPECT_EQ(keys::anthropic_base_url(), "http://127.0.0.1:9000");
  EXPECT_EQ(keys::openai_base_url(), "http://127.0.0.1:9001/v1");
  EXPECT_EQ(keys::local_ollama_url(), "http://127.0.0.1:9002");
}

}  // namespace
}  // namespace obrik::test
