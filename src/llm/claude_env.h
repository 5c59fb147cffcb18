#pragma once
// The environment of every Claude Code process the daemon starts: which configuration directory
// (login profile) it uses, whether it talks to Anthropic or to an Ollama server speaking the
// Anthropic protocol, and the mark that keeps the run out of the user's work sessions.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace obrik::llm {

using Environment = std::map<std::string, std::string>;

// An Ollama server a Claude Code process is routed through.
struct OllamaTarget {
  std::string base_url;                // the local server or Ollama's cloud
  std::optional<std::string> api_key;  // key for that server
  std::optional<std::string> model;    // carried for the caller (the run's model option); unused here
};

// The directory of Ollama-routed runs under the profiles base, kept apart from Anthropic-backed
// runs so that their conversation histories never mix.
inline constexpr const char* OLLAMA_ISOLATED_DIR = "_ollama_isolated";

// Where named Claude Code profiles live: $XDG_CONFIG_HOME/obrik/claude-profiles when
// XDG_CONFIG_HOME is set and not empty, else ~/.config/obrik/claude-profiles. The profile
// manager uses the same rule, so a profile it creates is the one a run finds.
std::filesystem::path default_profiles_dir();

// Whether `name` may name a profile directory: ASCII letters, digits, "-" and "_", at least one.
bool is_valid_profile_name(const std::string& name);

// The daemon's environment marked internal (agent::mark_internal), then:
// - a profile other than "default" sets CLAUDE_CONFIG_DIR to {profiles_dir}/{profile};
// - an Ollama target with a base URL points ANTHROPIC_BASE_URL at it (at the user's local Ollama
//   server when the target is Ollama's cloud, which that server relays), empties ANTHROPIC_API_KEY
//   and sets ANTHROPIC_AUTH_TOKEN; with `isolate_ollama` CLAUDE_CONFIG_DIR becomes
//   {profiles_dir}/_ollama_isolated (created when missing).
// Throws std::invalid_argument for a profile name that could leave the profiles directory.
Environment build_claude_env(const std::optional<std::string>& profile = std::nullopt,
                             const std::optional<OllamaTarget>& ollama = std::nullopt,
                             const std::optional<std::filesystem::path>& profiles_dir = std::nullopt,
                             bool isolate_ollama = true);

}  // namespace obrik::llm
