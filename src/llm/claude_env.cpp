/*
 * Builds the environment for a Claude Code child process. It starts from the daemon's environment
 * marked internal, then may point CLAUDE_CONFIG_DIR at a validated profile directory, and may
 * reroute the Anthropic endpoint and credentials to an Ollama server.
 */
#include "llm/claude_env.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "agent/internal_sessions.h"
#include "core/util.h"
#include "keys/service_urls.h"

namespace obrik::llm {

std::filesystem::path default_profiles_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME is treated as unset, so the fallback is the home directory.
  if (xdg && *xdg) return std::filesystem::path(xdg) / "obrik" / "claude-profiles";
  return core::home_dir() / ".config" / "obrik" / "claude-profiles";
}

bool is_valid_profile_name(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Environment build_claude_env(const std::optional<std::string>& profile, const std::optional<OllamaTarget>& ollama,
                             const std::optional<std::filesystem::path>& profiles_dir, bool isolate_ollama) {
  Environment env = agent::mark_internal();
  const std::filesystem::path base = profiles_dir.value_or(default_profiles_dir());

  // An empty name or "default" leaves CLAUDE_CONFIG_DIR as inherited, so the CLI uses its own
  // default directory.
  if (profile && !profile->empty() && *profile != "default") {
    // The name arrives with requests; a "../" in it must not point the CLI at another directory.
    if (!is_valid_profile_name(*profile)) {
      throw std::invalid_argument("Profile name '" + *profile +
                                  "' contains invalid characters. Use only letters, numbers, hyphens, and "
                                  "underscores.");
    }
    env["CLAUDE_CONFIG_DIR"] = (base / *profile).string();
  }

  if (ollama && !ollama->base_url.empty()) {
    // This runs after the profile step, so isolation overrides any profile directory set above.
    if (isolate_ollama) {
      auto isolated = base / OLLAMA_ISOLATED_DIR;
      std::filesystem::create_directories(isolated);
      env["CLAUDE_CONFIG_DIR"] = isolated.string();
    }
    std::string url = keys::strip_trailing_slashes(ollama->base_url);
    const bool local = url.find("localhost") != std::string::npos || url.find("127.0.0.1") != std::string::npos;
    std::string address;
    std::string token;
    if (local) {
      address = url;
      token = ollama->api_key && !ollama->api_key->empty() ? *ollama->api_key : "ollama";
    } else {
      // Ollama's cloud: the user's own server relays cloud models, so the key stays home.
      address = keys::local_ollama_url();
      token = "ollama";
    }
    env["ANTHROPIC_BASE_URL"] = address;
    // Overriding with an empty string replaces any key inherited from the daemon's environment, so
    // only the auth token is offered.
    env["ANTHROPIC_API_KEY"] = "";
    env["ANTHROPIC_AUTH_TOKEN"] = token;
  }
  return env;
}

}  // namespace obrik::llm
