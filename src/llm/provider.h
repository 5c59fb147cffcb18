#pragma once
// Which engine serves a model identifier, and the model id that engine is sent.
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace obrik::llm {

// Where the call executes.
enum class Substrate { CLOUD, LOCAL };
// The engine.
enum class Provider { ANTHROPIC, CLAUDE_CODE, OLLAMA, OPENAI };

// "cloud", "local"; "anthropic", "claude_code", "ollama", "openai".
std::string_view to_string(Substrate s);
std::string_view to_string(Provider p);

struct ResolvedProvider {
  Provider provider;
  std::string model_id;  // in the engine's own form (prefix removed)
  Substrate substrate;
  bool has_tools;  // whether the engine may be given tools
  bool operator==(const ResolvedProvider&) const = default;
};

// No engine can serve the identifier ("Model '...' requires an Anthropic API key or ...").
struct ProviderError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The first rule that applies decides: a CLOUD substrate is Anthropic's API; "ollama:" and
// "openai:" prefixes name their engine; a "claude-" model with a repository goes to Claude Code when
// the agent runtime is available here; any model with an API key goes to Anthropic's API; a
// "claude-" model otherwise is an error (ProviderError); anything else is an Ollama model.
// The agent runtime counts as available when the Claude Code CLI is found (agent::AgentRuntime).
ResolvedProvider resolve_provider(const std::string& model, Substrate substrate = Substrate::LOCAL,
                                  const std::optional<std::string>& repo_path = std::nullopt,
                                  const std::optional<std::string>& api_key = std::nullopt);
// The same rules with the runtime's availability given.
ResolvedProvider resolve_provider(const std::string& model, Substrate substrate,
                                  const std::optional<std::string>& repo_path,
                                  const std::optional<std::string>& api_key, bool agent_runtime_available);

}  // namespace obrik::llm
