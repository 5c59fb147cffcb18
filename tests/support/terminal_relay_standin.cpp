/*
 * Serves a WebSocket route at /parties/terminal/{room} on a kernel-chosen loopback port. Each
 * accepted connection gets a Connection record, which the handler coroutine fills with the
 * handshake details and then with every received message until receive() yields nothing.
 */
#include "support/terminal_relay_standin.h"

namespace obrik::test {

TerminalRelayStandIn::TerminalRelayStandIn() {
  router_.group("/parties/terminal", "relay")
      .websocket("/{room}", [this](core::HttpRequest& req, std::shared_ptr<core::WebSocket> ws) -> Awaitable<void> {
        auto c = std::make_shared<Connection>();
        c->room = req.param("room");
        c->target = req.target;
        c->query = req.query;
        c->headers = req.headers;
        c->ws = ws;
        connections_.push_back(c);
        for (;;) {
          auto msg = co_await ws->receive();
          if (!msg) break;
          // Only binary frames whose first byte is zero count as output; the type byte is dropped
          // and the rest appended.
          if (msg->binary && !msg->data.empty() && msg->data[0] == '\0') c->output.append(msg->data, 1);
          c->received.push_back(std::move(*msg));
        }
        c->closed = true;
      });
  server_ = std::make_unique<core::HttpServer>(router_, core::CorsPolicy({}, {}));
  server_->listen("127.0.0.1", 0);
}

TerminalRelayStandIn::~TerminalRelayStandIn() {
  close_all();
  server_->stop();
}

void TerminalRelayStandIn::close_all() {
  for (auto& c : connections_)
    if (c->ws && c->ws->is_open()) c->ws->close(1000);
}

}  // namespace obrik::test
