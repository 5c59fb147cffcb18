#include "terminal/relay_frames.h"

#include "core/json.h"
#include "core/util.h"
#include "terminal/utf8.h"

namespace obrik::terminal {

namespace {

std::uint16_t u16_le(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(s[at]) | (static_cast<std::uint8_t>(s[at + 1]) << 8));
}

// Keeps RFC 3986 unreserved characters; escapes the rest.
std::string percent_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

void erase_all(std::string& s, std::string_view what) {
  for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos)) s.erase(pos, what.size());
}

}  // namespace

RelayFrame parse_relay_frame(std::string_view message) {
  if (message.empty()) return IgnoredFrame{};
  auto type = static_cast<std::uint8_t>(message[0]);
  auto payload = message.substr(1);
  switch (type) {
    case FRAME_PTY_INPUT:
      return InputFrame{decode_utf8_lossy(payload)};
    case FRAME_RESIZE:
      if (payload.size() < 4) return IgnoredFrame{};
      return ResizeFrame{WindowSize{u16_le(payload, 0), u16_le(payload, 2)}};
    case FRAME_CONTROL:
      // Reserved for the relay's own signals; parsed so a malformed one is known harmless.
      (void)Json::parse(payload, nullptr, false);
      return IgnoredFrame{};
    default:
      return IgnoredFrame{};
  }
}

std::string output_frame(std::string_view raw) {
  std::string frame;
  frame.reserve(raw.size() + 1);
  frame += static_cast<char>(FRAME_PTY_OUTPUT);
  frame += raw;
  return frame;
}

std::string terminal_relay_url(const std::string& partykit_host, const std::string& user_id,
                               const std::string& session_id, const std::string& daemon_id) {
  std::string host = partykit_host;
  erase_all(host, "https://");
  erase_all(host, "http://");
  host = std::string(core::trim(host));
  std::string scheme = host.rfind("localhost", 0) == 0 ? "ws" : "wss";
  return scheme + "://" + host + "/parties/terminal/" + percent_encode(user_id) + ":" + percent_encode(session_id) +
         "?daemon=true&daemonId=" + percent_encode(daemon_id);
}

}  // namespace obrik::terminal
