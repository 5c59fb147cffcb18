#pragma once
// The cloud viewer of a terminal: one outgoing WebSocket per session to the relay's "terminal"
// party, in the room "{user_id}:{session_id}" that the browser joins too. Keystrokes and window
// sizes come in over it; the session's output pump sends the output frames.
#include <map>
#include <memory>
#include <set>
#include <string>

#include "core/task.h"
#include "core/websocket.h"
#include "terminal/session_manager.h"

namespace obrik::terminal {

class TerminalCloudRelay {
 public:
  explicit TerminalCloudRelay(TerminalSessionManager& manager) : manager_(manager) {}
  ~TerminalCloudRelay();
  TerminalCloudRelay(const TerminalCloudRelay&) = delete;
  TerminalCloudRelay& operator=(const TerminalCloudRelay&) = delete;

  // Opens the session's relay connection (nothing when it has one). A failure is logged and
  // leaves the session reachable locally only; the caller is not told.
  Awaitable<void> start_relay(std::string session_id, std::string user_id);
  // Closes the session's relay connection; nothing to do is not an error.
  Awaitable<void> stop_relay(std::string session_id);
  // Closes every relay connection (daemon shutdown, before the sessions are ended).
  Awaitable<void> stop_all();

  std::shared_ptr<core::WebSocket> connection(const std::string& session_id) const;

 private:
  Awaitable<void> relay_loop(std::string session_id, std::shared_ptr<core::WebSocket> ws);
  void handle_binary(const std::string& session_id, const std::string& message);

  TerminalSessionManager& manager_;
  std::map<std::string, std::shared_ptr<core::WebSocket>> sessions_;
  std::map<std::string, std::shared_ptr<core::Task>> tasks_;
  std::set<std::string> connecting_;
};

// The daemon's one relay owner, over terminal_session_manager().
TerminalCloudRelay& terminal_cloud_relay();

}  // namespace obrik::terminal
