#pragma once
// Terminals in the daemon: the local terminal WebSocket, the sweep's start and the shutdown of
// relays and sessions, and the cloud's two terminal tasks.
#include "core/router.h"
#include "daemon/application.h"
#include "terminal/cloud_relay.h"
#include "terminal/session_manager.h"

namespace obrik::terminal {

void install(daemon::Application& app);

// The handler of WebSocket /api/terminal/ws over `manager` (install uses the daemon's manager).
core::WebSocketHandler terminal_websocket(TerminalSessionManager& manager);

// The cloud tasks "create_terminal_session" and "kill_terminal_session".
Awaitable<Json> create_terminal_session_task(TerminalSessionManager& manager, TerminalCloudRelay& relay, Json data);
Awaitable<Json> kill_terminal_session_task(TerminalSessionManager& manager, TerminalCloudRelay& relay, Json data);

}  // namespace obrik::terminal
