// resolve_provider as a table of its rules, first match wins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "llm/provider.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace obrik::test {
namespace {

using llm::Provider;
using llm::ResolvedProvider;
using llm::Substrate;

// One row of the rule table: the arguments passed to resolve_provider and the whole
// ResolvedProvider it must return. Rows compare the full struct, so a change to the model id or
// the final flag fails as surely as a wrong provider.
struct Case {
  std::string name;
  std::string model;
  Substrate substrate;
  // Both nullopt and an empty string act as "no repository": the "claude with empty repo and key"
  // row resolves exactly like the row with no repo.
  std::optional<std::string> repo;
  // An empty key counts as no key, as the "empty key counts as none" row shows.
  std::optional<std::string> key;
  // Whether the Claude Code runtime is available, given explicitly so these rows never depend on
  // PATH.
  bool runtime;
  // In every row the last field is false on CLOUD and true on LOCAL.
  ResolvedProvider expected;
};

TEST(ResolveProvider, RulesInOrder) {
  const auto L = Substrate::LOCAL;
  // Traced order: on CLOUD the provider is always ANTHROPIC and only the first "claude-" is
  // stripped ("claude-claude-x" → "claude-x"). On LOCAL, "ollama:" and "openai:" lose only that
  // prefix ("ollama:team1:qwen3" → "team1:qwen3"). A "claude-" id goes to CLAUDE_CODE only with a
  // non-empty repo and the runtime, otherwise to ANTHROPIC when there is a key. Any other id goes
  // to ANTHROPIC with a key and to OLLAMA without one. The prefix match is case-sensitive.
  const std::vector<Case> cases = {
      {"cloud strips one claude- prefix", "claude-sonnet-4-6", Substrate::CLOUD, "/r", "k", true,
       {Provider::ANTHROPIC, "sonnet-4-6", Substrate::CLOUD, false}},
      {"cloud leaves other ids alone", "ollama:llama3.3", Substrate::CLOUD, {}, {}, false,
       {Provider::ANTHROPIC, "ollama:llama3.3", Substrate::CLOUD, false}},
      {"cloud removes only the first prefix", "claude-claude-x", Substrate::CLOUD, {}, {}, false,
       {Provider::ANTHROPIC, "claude-x", Substrate::CLOUD, false}},
      {"ollama prefix", "ollama:llama3.3", L, "/r", "k", true, {Provider::OLLAMA, "llama3.3", L, true}},
      {"ollama prefix keeps a profile part", "ollama:team1:qwen3", L, {}, {}, false,
       {Provider::OLLAMA, "team1:qwen3", L, true}},
      {"openai prefix", "openai:gpt-4o", L, "/r", "k", true, {Provider::OPENAI, "gpt-4o", L, true}},
      {"claude with repo and runtime", "claude-sonnet-4-6", L, "/r", "k", true,
       {Provider::CLAUDE_CODE, "claude-sonnet-4-6", L, true}},
      {"claude with repo, no runtime, key", "claude-sonnet-4-6", L, "/r", "k", false,
       {Provider::ANTHROPIC, "claude-sonnet-4-6", L, true}},
      {"claude with empty repo and key", "claude-sonnet-4-6", L, "", "k", true,
       {Provider::ANTHROPIC, "claude-sonnet-4-6", L, true}},
      {"claude without repo, key", "claude-sonnet-4-6", L, {}, "k", true,
       {Provider::ANTHROPIC, "claude-sonnet-4-6", L, true}},
      {"any id with a key goes to Anthropic", "llama3.3", L, {}, "k", false, {Provider::ANTHROPIC, "llama3.3", L, true}},
      {"bare id without key is Ollama", "llama3.3", L, "/r", {}, true, {Provider::OLLAMA, "llama3.3", L, true}},
      {"empty key counts as none", "llama3.3", L, {}, "", false, {Provider::OLLAMA, "llama3.3", L, true}},
      {"Claude- is not claude-", "Claude-sonnet", L, "/r", {}, true, {Provider::OLLAMA, "Claude-sonnet", L, true}},
  };
  for (const auto& c : cases) {
    // Tags any failure with the row's name, because every row shares one assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(llm::resolve_provider(c.model, c.substrate, c.repo, c.key, c.runtime), c.expected);
  }
}

TEST(ResolveProvider, AClaudeModelWithNeitherKeyNorRuntimeIsRefused) {
  // Each pair rules out Claude Code: no repo, runtime absent, or an empty repo. With no key in any
  // of them, resolution must throw.
  for (const auto& [repo, runtime] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, true}, {"/r", false}, {"", true}}) {
    try {
      llm::resolve_provider("claude-sonnet-4-6", Substrate::LOCAL, repo, std::nullopt, runtime);
      // Reached only when resolve_provider returned instead of throwing.
      ADD_FAILURE() << "resolved";
    } catch (const llm::ProviderError& e) {
      // The whole message is compared, so any change to its wording fails here.
      EXPECT_STREQ(e.what(),
                   "Model 'claude-sonnet-4-6' requires an Anthropic API key or the Claude Code SDK, but neither is "
                   "available. Set a Claude API key in the Obrik daemon or install Claude Code.");
    }
  }
}

// Without the availability given, the runtime counts as available when the CLI is on PATH.
TEST(ResolveProvider, TheRuntimeIsAvailableWhenTheCliIsFound) {
  TempDir bin("obrik-bin");
  // A stub `claude` that exits 0; owner_all makes it executable, so a PATH search can find it.
  auto cli = bin.write("claude", "#!/bin/sh\nexit 0\n");
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
  {
    // PATH holds only the stub's directory. The call omits key and runtime, so availability must
    // come from finding the CLI.
    EnvGuard path("PATH", bin.path().string());
    EXPECT_EQ(llm::resolve_provider("claude-opus-4-5", Substrate::LOCAL, "/repo").provider, Provider::CLAUDE_CODE);
  }
  // PATH now names a directory that was never created, so the CLI is not found. The outcome then
  // depends only on the key: with "k" it is ANTHROPIC, without one it throws.
  EnvGuard path("PATH", (bin / "empty").string());
  EXPECT_EQ(llm::resolve_provider("claude-opus-4-5", Substrate::LOCAL, "/repo", "k").provider, Provider::ANTHROPIC);
  EXPECT_THROW(llm::resolve_provider("claude-opus-4-5", Substrate::LOCAL, "/repo"), llm::ProviderError);
}

// The string forms of the enums, as sent to other processes.
TEST(ResolveProvider, NamesOnTheWire) {
  EXPECT_EQ(llm::to_string(Provider::CLAUDE_CODE), "claude_code");
  EXPECT_EQ(llm::to_string(Provider::ANTHROPIC), "anthropic");
  EXPECT_EQ(llm::to_string(Substrate::LOCAL), "local");
  EXPECT_EQ(llm::to_string(Substrate::CLOUD), "cloud");
}

}  // namespace
}  // namespace obrik::test
