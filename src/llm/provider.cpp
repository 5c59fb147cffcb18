/*
 * Maps a model identifier to its engine through an ordered set of prefix and availability rules.
 * The four-argument overload only decides whether checking for the Claude Code runtime is worth
 * doing, then delegates to the five-argument overload, which holds every rule.
 */
#include "llm/provider.h"

#include "agent/agent_runtime.h"

namespace obrik::llm {
namespace {

bool present(const std::optional<std::string>& s) { return s && !s->empty(); }

}  // namespace

std::string_view to_string(Substrate s) { return s == Substrate::CLOUD ? "cloud" : "local"; }

std::string_view to_string(Provider p) {
  switch (p) {
    case Provider::ANTHROPIC:
      return "anthropic";
    case Provider::CLAUDE_CODE:
      return "claude_code";
    case Provider::OLLAMA:
      return "ollama";
    case Provider::OPENAI:
      return "openai";
  }
  // Reached only for a value outside the enum's named cases.
  return "unknown";
}

ResolvedProvider resolve_provider(const std::string& model, Substrate substrate,
                                  const std::optional<std::string>& repo_path,
                                  const std::optional<std::string>& api_key) {
  // Only a "claude-" model with a repository asks, so the PATH lookup is not paid otherwise.
  const bool asks = substrate == Substrate::LOCAL && model.starts_with("claude-") && present(repo_path);
  return resolve_provider(model, substrate, repo_path, api_key, asks && agent::AgentRuntime().available());
}

ResolvedProvider resolve_provider(const std::string& model, Substrate substrate,
                                  const std::optional<std::string>& repo_path,
                                  const std::optional<std::string>& api_key, bool agent_runtime_available) {
  if (substrate == Substrate::CLOUD) {
    // The cloud path strips the 7-character "claude-" prefix, so "claude-x" is sent as "x". It is
    // the only result with has_tools false.
    std::string id = model.starts_with("claude-") ? model.substr(7) : model;
    return {Provider::ANTHROPIC, id, Substrate::CLOUD, false};
  }
  // Both prefixes are 7 characters, so "ollama:llama3" yields "llama3".
  if (model.starts_with("ollama:")) return {Provider::OLLAMA, model.substr(7), Substrate::LOCAL, true};
  if (model.starts_with("openai:")) return {Provider::OPENAI, model.substr(7), Substrate::LOCAL, true};
  const bool claude = model.starts_with("claude-");
  if (claude && present(repo_path) && agent_runtime_available) {
    return {Provider::CLAUDE_CODE, model, Substrate::LOCAL, true};
  }
  // This rule also catches non-"claude-" models, so any unprefixed name reaches Anthropic whenever
  // a key is present.
  if (present(api_key)) return {Provider::ANTHROPIC, model, Substrate::LOCAL, true};
  if (claude) {
    throw ProviderError("Model '" + model +
                        "' requires an Anthropic API key or the Claude Code SDK, but neither is available. Set a "
                        "Claude API key in the Obrik daemon or install Claude Code.");
  }
  // The whole unprefixed string becomes the Ollama model id.
  return {Provider::OLLAMA, model, Substrate::LOCAL, true};
}

}  // namespace obrik::llm
