#pragma once
// The framing of a terminal relay connection: one WebSocket binary message is one frame, a type
// byte followed directly by its payload (no length, sequence number or checksum).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "terminal/pty_process.h"

namespace obrik::terminal {

inline constexpr std::uint8_t FRAME_PTY_OUTPUT = 0;  // daemon to relay: raw terminal output
inline constexpr std::uint8_t FRAME_PTY_INPUT = 1;   // relay to daemon: UTF-8 text to type
inline constexpr std::uint8_t FRAME_RESIZE = 2;      // relay to daemon: rows, cols (u16 little-endian each)
inline constexpr std::uint8_t FRAME_CONTROL = 3;     // relay to daemon: JSON, accepted and ignored

// A frame from the relay, as the daemon acts on it.
struct InputFrame {
  std::string text;  // valid UTF-8 (ill-formed bytes replaced)
};
struct ResizeFrame {
  WindowSize size;
};
// Empty, unknown, short, control and output frames: nothing to do.
struct IgnoredFrame {};
using RelayFrame = std::variant<IgnoredFrame, InputFrame, ResizeFrame>;

RelayFrame parse_relay_frame(std::string_view message);

// The output frame for a chunk of raw terminal output.
std::string output_frame(std::string_view raw);

// {scheme}://{host}/parties/terminal/{user_id}:{session_id}?daemon=true&daemonId={daemon_id}, where
// host is `partykit_host` without any "https://" or "http://" and surrounding white space, and the
// scheme is "ws" for a host starting with "localhost", "wss" otherwise. The ids are
// percent-encoded so that none can change the path or add query parameters.
std::string terminal_relay_url(const std::string& partykit_host, const std::string& user_id,
                               const std::string& session_id, const std::string& daemon_id);

}  // namespace obrik::terminal
