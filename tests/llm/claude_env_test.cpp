// build_claude_env as a table: profile, Ollama target, isolation.
#include <gtest/gtest.h>

#include "llm/claude_env.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace obrik::test {
namespace {

using llm::OllamaTarget;

constexpr const char* kUnset = "<unset>";

std::string value(const llm::Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? kUnset : it->second;
}

class ClaudeEnvTest : public ::testing::Test {
 protected:
  TempDir base_{"obrik-profiles"};
  // The daemon itself was started from inside a Claude Code session, with its own config dir.
  EnvGuard claudecode_{"CLAUDECODE", "1"};
  EnvGuard config_dir_{"CLAUDE_CONFIG_DIR", std::nullopt};
  EnvGuard ollama_host_{"OLLAMA_HOST", std::nullopt};
  EnvGuard marker_{"OBRIK_TEST_INHERITED", "kept"};
};

TEST_F(ClaudeEnvTest, EnvironmentFollowsProfileAndTarget) {
  const std::string b = base_.path().string();
  const std::string isolated = b + "/_ollama_isolated";
  struct Case {
    std::string name;
    std::optional<std::string> profile;
    std::optional<OllamaTarget> target;
    bool isolate;
    std::string config_dir, base_url, api_key, auth_token;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, true, kUnset, kUnset, kUnset, kUnset},
      {"default profile", "default", {}, true, kUnset, kUnset, kUnset, kUnset},
      {"named profile", "work", {}, true, b + "/work", kUnset, kUnset, kUnset},
      {"cloud target, key stays home", {}, OllamaTarget{"https://ollama.com", "k-cloud", "gpt-oss:120b"}, true,
       isolated, "http://localhost:11434", "", "ollama"},
      {"local target with trailing slash and key", {}, OllamaTarget{"http://127.0.0.1:11434/", "k", {}}, true,
       isolated, "http://127.0.0.1:11434", "", "k"},
      {"localhost target without key", {}, OllamaTarget{"http://localhost:11500//", {}, {}}, true, isolated,
       "http://localhost:11500", "", "ollama"},
      {"profile and target, isolated", "work", OllamaTarget{"http://localhost:11434", {}, {}}, true, isolated,
       "http://localhost:11434", "", "ollama"},
      {"profile and target, not isolated", "work", OllamaTarget{"http://localhost:11434", "k", {}}, false,
       b + "/work", "http://localhost:11434", "", "k"},
      {"target without base URL is no target", "work", OllamaTarget{"", "k", {}}, true, b + "/work", kUnset, kUnset,
       kUnset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = llm::build_claude_env(c.profile, c.target, base_.path(), c.isolate);
    EXPECT_EQ(value(env, "CLAUDE_CONFIG_DIR"), c.config_dir);
    EXPECT_EQ(value(env, "ANTHROPIC_BASE_URL"), c.base_url);
    EXPECT_EQ(value(env, "ANTHROPIC_API_KEY"), c.api_key);
    EXPECT_EQ(value(env, "ANTHROPIC_AUTH_TOKEN"), c.auth_token);
    EXPECT_EQ(value(env, "OBRIK_INTERNAL"), "1");
    EXPECT_EQ(value(env, "CLAUDECODE"), kUnset);
    EXPECT_EQ(value(env, "OBRIK_TEST_INHERITED"), "kept");
  }
  EXPECT_TRUE(std::filesystem::is_directory(isolated));
}

TEST_F(ClaudeEnvTest, TheDaemonsOwnConfigDirStaysForTheDefaultProfile) {
  EnvGuard own("CLAUDE_CONFIG_DIR", "/home/u/.claude-alt");
  EXPECT_EQ(value(llm::build_claude_env("default", {}, base_.path()), "CLAUDE_CONFIG_DIR"), "/home/u/.claude-alt");
  EXPECT_EQ(value(llm::build_claude_env({}, {}, base_.path()), "CLAUDE_CONFIG_DIR"), "/home/u/.claude-alt");
  EXPECT_EQ(value(llm::build_claude_env("work", {}, base_.path()), "CLAUDE_CONFIG_DIR"),
            (base_.path() / "work").string());
}

// Ollama's cloud is relayed by the user's local server, wherever OLLAMA_HOST says it is.
TEST_F(ClaudeEnvTest, CloudTargetsGoToTheLocalServerOllamaHostNames) {
  EnvGuard host("OLLAMA_HOST", "127.0.0.1:11999");
  auto env = llm::build_claude_env({}, OllamaTarget{"https://ollama.com/", "k-cloud", {}}, base_.path());
  EXPECT_EQ(value(env, "ANTHROPIC_BASE_URL"), "http://127.0.0.1:11999");
  EXPECT_EQ(value(env, "ANTHROPIC_AUTH_TOKEN"), "ollama");
}

TEST_F(ClaudeEnvTest, AProfileNameCannotLeaveTheProfilesDirectory) {
  for (const std::string bad : {"../elsewhere", "a/b", "..", "work space", "/etc"}) {
    EXPECT_THROW(llm::build_claude_env(bad, {}, base_.path()), std::invalid_argument) << bad;
  }
  EXPECT_NO_THROW(llm::build_claude_env("team-1_B", {}, base_.path()));
}

TEST(ProfilesDir, FollowsXdgConfigHomeLikeTheProfileManager) {
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "/tmp/xdg-test");
    EXPECT_EQ(llm::default_profiles_dir(), std::filesystem::path("/tmp/xdg-test/obrik/claude-profiles"));
  }
  EnvGuard xdg("XDG_CONFIG_HOME", std::nullopt);
  EnvGuard home("HOME", "/home/someone");
  EXPECT_EQ(llm::default_profiles_dir(), std::filesystem::path("/home/someone/.config/obrik/claude-profiles"));
}

}  // namespace
}  // namespace obrik::test
