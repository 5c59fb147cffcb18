#pragma once
// A stand-in for the cloud relay's "terminal" party: accepts the daemon's terminal relay
// connections on a loopback port and records every handshake and frame, so a test asserts on
// the exact wire traffic. Lives on core::event_loop().
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/http_server.h"
#include "core/router.h"
#include "core/websocket.h"

namespace obrik::test {

class TerminalRelayStandIn {
 public:
  struct Connection {
    std::string room;    // "{user_id}:{session_id}" as the path carried it
    std::string target;  // path and query as received
    std::multimap<std::string, std::string> query;
    core::Headers headers;
    std::shared_ptr<core::WebSocket> ws;
    std::vector<core::WsMessage> received;
    std::string output;  // payloads of the output frames (type 0), joined
    bool closed = false;
  };

  TerminalRelayStandIn();
  ~TerminalRelayStandIn();

  std::uint16_t port() const { return server_->port(); }
  // The value for cloud.partykit_host.
  std::string host() const { return "localhost:" + std::to_string(port()); }
  const std::vector<std::shared_ptr<Connection>>& connections() const { return connections_; }
  // Closes the relay side of every open connection.
  void close_all();

 private:
  core::Router router_;
  std::unique_ptr<core::HttpServer> server_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace obrik::test
