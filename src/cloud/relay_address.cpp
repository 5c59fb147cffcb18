/*
 * Builds the relay WebSocket address from the stored token and the configured host. The token's
 * middle segment is base64url-decoded and parsed as JSON to find the user id; the host loses its
 * scheme prefixes and then gets ws or wss depending on whether it names this machine.
 */
#include "cloud/relay_address.h"

#include <array>
#include <exception>
#include <string_view>

#include "core/json.h"
#include "core/log.h"
#include "core/util.h"

namespace obrik::cloud {
namespace {

// base64url without padding requirements; nullopt on a character outside the alphabet.
std::optional<std::string> decode_base64url(std::string_view in) {
  // Each character adds 6 bits to `buffer`, and whenever 8 or more are pending the top 8 become a
  // byte: three characters (18 bits) give two bytes and 2 leftover bits, which are dropped. Both
  // alphabets are accepted, and the first '=' ends decoding.
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-' || c == '+') {
      v = 62;
    } else if (c == '_' || c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::string erase_all(std::string s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what)) s.erase(pos, what.size());
  return s;
}

std::string claim_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return {};
  return v.dump();
}

}  // namespace

std::optional<std::string> user_id_from_token(const std::string& token) {
  auto log = core::logger("cloud");
  try {
    std::vector<std::string_view> parts;
    std::string_view rest = token;
    for (;;) {
      auto dot = rest.find('.');
      parts.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    // Splits on every '.', so a token with more or fewer than three segments yields nullopt
    // without a log line.
    if (parts.size() != 3) return std::nullopt;
    auto payload = decode_base64url(parts[1]);
    if (!payload) throw std::runtime_error("payload is not base64url");
    auto claims = Json::parse(*payload);
    if (!claims.is_object()) throw std::runtime_error("payload is not a JSON object");
    std::string user_id;
    // A null or empty userId falls through to sub; a numeric claim such as 42 becomes "42".
    if (auto it = claims.find("userId"); it != claims.end()) user_id = claim_text(*it);
    if (user_id.empty()) {
      if (auto it = claims.find("sub"); it != claims.end()) user_id = claim_text(*it);
    }
    log->info("Extracted userId from token: {}", user_id);
    if (user_id.empty()) return std::nullopt;
    return user_id;
  } catch (const std::exception& e) {
    log->error("Failed to extract userId from token: {}", e.what());
    return std::nullopt;
  }
}

std::string normalise_relay_host(const std::string& partykit_host) {
  // Only the scheme rule below decides between ws and wss; a written scheme is dropped.
  std::string host = partykit_host;
  for (std::string_view scheme : {"https://", "http://", "wss://", "ws://"}) host = erase_all(std::move(host), scheme);
  return std::string(core::trim(host));
}

std::string relay_scheme(const std::string& normalised_host) {
  std::string name = core::to_lower(normalised_host);
  // Only the host name is compared: a bracketed IPv6 host is kept through ']', any other stops at
  // the first ':' or '/'. "LOCALHOST:1999" gives ws, "127.example" gives wss, and a '[' without
  // ']' leaves an empty name, hence wss.
  if (name.starts_with("[")) {
    name = name.substr(0, name.find(']') + 1);
  } else {
    name = name.substr(0, name.find_first_of(":/"));
  }
  const bool loopback_v4 = name.starts_with("127.") && name.find_first_not_of("0123456789.") == std::string::npos;
  const bool local = name == "localhost" || loopback_v4 || name == "[::1]";
  return local ? "ws" : "wss";
}

std::string relay_url(const std::string& partykit_host, const std::string& user_id, const std::string& daemon_id) {
  const std::string host = normalise_relay_host(partykit_host);
  return relay_scheme(host) + "://" + host + "/parties/daemon/" + user_id + "?daemon=true&daemonId=" + daemon_id;
}

}  // namespace obrik::cloud
