#include "keys/service_urls.h"

#include <cstdlib>

#include "core/util.h"

namespace obrik::keys {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(core::trim(v));
  if (s.empty()) return std::nullopt;
  return s;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string strip_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string anthropic_base_url() {
  return strip_trailing_slashes(env_value("ANTHROPIC_BASE_URL").value_or(DEFAULT_ANTHROPIC_BASE_URL));
}

std::string openai_base_url() {
  return strip_trailing_slashes(env_value("OPENAI_BASE_URL").value_or(DEFAULT_OPENAI_BASE_URL));
}

std::string local_ollama_url() {
  auto host = env_value("OLLAMA_HOST");
  return host ? ollama_host_url(*host) : std::string(LOCAL_OLLAMA_URL);
}

std::string ollama_host_url(const std::string& raw) {
  std::string value(core::trim(raw));
  std::string scheme = "http";
  std::string default_port = "11434";
  std::string rest = value;
  // Without "://" the scheme stays http on port 11434. An explicit http or https moves the default
  // port to 80 or 443, and any other scheme keeps 11434.
  if (auto sep = value.find("://"); sep != std::string::npos) {
    scheme = core::to_lower(value.substr(0, sep));
    rest = value.substr(sep + 3);
    if (scheme == "http") default_port = "80";
    if (scheme == "https") default_port = "443";
  }
  std::string path;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    path = strip_trailing_slashes(rest.substr(slash));
    rest = rest.substr(0, slash);
  }
  std::string host = rest;
  std::string port = default_port;
  if (!rest.empty() && rest.front() == '[') {  // "[::1]" or "[::1]:port"
    auto close = rest.find(']');
    if (close != std::string::npos) {
      host = rest.substr(1, close - 1);
      if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos && rest.find(':') == colon) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) host = "127.0.0.1";
  // The length check runs before std::stoi, so an over-long digit run never reaches it. "99999"
  // fails the range check, and an empty port from "[::1]:" fails all_digits, so both get the
  // default port.
  if (!all_digits(port) || port.size() > 5 || std::stoi(port) > 65535) port = default_port;
  const bool ipv6 = host.find(':') != std::string::npos;
  return scheme + "://" + (ipv6 ? "[" + host + "]" : host) + ":" + port + path;
}

}  // namespace obrik::keys
