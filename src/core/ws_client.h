#pragma once
// Outgoing WebSocket connections (ws and wss) with custom handshake headers, an opening time-out
// and keep-alive pings: a ping every `ping_interval`, and the connection is dropped when no pong
// arrives within `pong_timeout`.
#include <stdexcept>
#include <string>

#include "core/http.h"
#include "core/websocket.h"

namespace obrik::core {

struct WsConnectOptions {
  Headers headers;
  Clock::duration open_timeout = 10s;
  Clock::duration ping_interval = 20s;
  Clock::duration pong_timeout = 10s;
  std::size_t max_message = 16 << 20;
};

// The handshake failed. `status` is the HTTP status the server answered instead (0 when it
// never answered: refused, unresolvable, time-out).
struct WsConnectError : std::runtime_error {
  WsConnectError(const std::string& what, int status = 0) : std::runtime_error(what), status(status) {}
  int status;
};

Awaitable<std::shared_ptr<WebSocket>> ws_connect(const std::string& url, WsConnectOptions opts = {});

}  // namespace obrik::core
