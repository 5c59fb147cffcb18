#pragma once
// Base addresses of the model providers' APIs. Each follows the convention of the provider's own
// tools, so a user's existing setting (a proxy, a gateway, a test stand-in) applies here too.
#include <optional>
#include <string>

namespace obrik::keys {

inline constexpr const char* DEFAULT_ANTHROPIC_BASE_URL = "https://api.anthropic.com";
inline constexpr const char* DEFAULT_OPENAI_BASE_URL = "https://api.openai.com/v1";
// The user's own Ollama server when OLLAMA_HOST names no other (`LOCAL_OLLAMA_URL`).
inline constexpr const char* LOCAL_OLLAMA_URL = "http://localhost:11434";

// ANTHROPIC_BASE_URL when set and not empty, else the public API; without a trailing "/".
// Paths ("/v1/models") are appended to it, as Anthropic's SDKs do.
std::string anthropic_base_url();
// OPENAI_BASE_URL when set and not empty, else the public API; without a trailing "/". As in
// OpenAI's SDKs, the base includes the version ("/v1") and paths ("/models") follow it.
std::string openai_base_url();
// The user's local Ollama server: OLLAMA_HOST read the way Ollama reads it, else LOCAL_OLLAMA_URL.
std::string local_ollama_url();

// OLLAMA_HOST's value as a URL: "host", "host:port", "scheme://host[:port][/path]". Without a
// scheme it is http on port 11434; "http://host" means port 80 and "https://host" port 443.
std::string ollama_host_url(const std::string& value);

// `url` without trailing "/" characters.
std::string strip_trailing_slashes(std::string url);

}  // namespace obrik::keys
