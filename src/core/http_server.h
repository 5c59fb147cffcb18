#pragma once
// The local HTTP and WebSocket server: one coroutine per connection on the event loop.
// It refuses non-loopback Host headers (403), applies the cross-origin policy (including
// preflight answers), routes, turns HttpError into {"detail": ...} and anything else into a 500.
#include <cstdint>
#include <memory>
#include <string>

#include "core/cors.h"
#include "core/router.h"

namespace obrik::core {

class HttpServer {
 public:
  HttpServer(Router& router, CorsPolicy cors);
  ~HttpServer();
  // Binds and starts accepting. Throws std::system_error (e.g. address in use).
  void listen(const std::string& host, std::uint16_t port);
  // The bound port (useful with port 0).
  std::uint16_t port() const;
  // Stops accepting and closes open connections.
  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace obrik::core
