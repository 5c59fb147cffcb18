/*
 * Implements the origin allow-list and the loopback Host check. allows tries an exact string
 * match, then any regex matching the whole origin. is_loopback_host trims and lower-cases the
 * header, strips an optional all-digit port, and accepts only a fixed set of names; a bracketed
 * IPv6 literal must be exactly "[::1]".
 */
#include "core/cors.h"

#include <algorithm>

#include "core/util.h"

namespace obrik::core {

CorsPolicy::CorsPolicy(std::vector<std::string> exact, std::vector<std::string> patterns) : exact_(std::move(exact)) {
  // Patterns are compiled once here; an invalid pattern makes the constructor throw
  // std::regex_error.
  for (const auto& p : patterns) patterns_.emplace_back(p, std::regex::ECMAScript);
}

bool CorsPolicy::allows(const std::string& origin) const {
  if (std::find(exact_.begin(), exact_.end(), origin) != exact_.end()) return true;
  return std::any_of(patterns_.begin(), patterns_.end(), [&](const std::regex& r) { return std::regex_match(origin, r); });
}

bool is_loopback_host(const std::string& host_header) {
  std::string host = to_lower(trim(host_header));
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    auto rest = host.substr(close + 1);
    // After "]" only nothing or ":digits" may follow: "[::1]:8080" passes, "[::1]x" fails.
    if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos)) return false;
    return host.substr(0, close + 1) == "[::1]";
  }
  // An unbracketed IPv6 address such as "::1" fails below, since the text after its first colon is
  // not all digits.
  auto colon = host.find(':');
  if (colon != std::string::npos) {
    auto port = host.substr(colon + 1);
    // An empty port, as in "localhost:", is refused.
    if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos) return false;
    host = host.substr(0, colon);
  }
  return host == "127.0.0.1" || host == "localhost" || host == "tauri.localhost";
}

}  // namespace obrik::core
