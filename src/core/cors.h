#pragma once
// The cross-origin policy of the local API: which browser origins may call it.
#include <regex>
#include <string>
#include <vector>

namespace obrik::core {

class CorsPolicy {
 public:
  // `exact` origins, plus origins matching any of `patterns` (full match, ECMAScript syntax).
  CorsPolicy(std::vector<std::string> exact, std::vector<std::string> patterns);
  bool allows(const std::string& origin) const;

 private:
  std::vector<std::string> exact_;
  std::vector<std::regex> patterns_;
};

// Whether a Host header names this machine's loopback ("127.0.0.1", "localhost", "[::1]",
// "tauri.localhost"), with or without a port. Other names are refused against DNS rebinding.
bool is_loopback_host(const std::string& host_header);

}  // namespace obrik::core
