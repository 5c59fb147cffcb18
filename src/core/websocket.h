#pragma once
// The narrow WebSocket interface subsystems see, for accepted and for outgoing connections alike.
// Sends are queued and written in order by the connection itself, so any coroutine may send
// without awaiting; queued_bytes() lets a producer apply back-pressure.
#include <cstdint>
#include <optional>
#include <string>

#include "core/loop.h"

namespace obrik::core {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // The next message; nullopt once the connection is closed or failed.
  virtual Awaitable<std::optional<WsMessage>> receive() = 0;
  // Queues a frame. Ignored once closed.
  virtual void send(WsMessage msg) = 0;
  void send_text(std::string s) { send(WsMessage{false, std::move(s)}); }
  void send_binary(std::string s) { send(WsMessage{true, std::move(s)}); }
  // Bytes queued but not yet written.
  virtual std::size_t queued_bytes() const = 0;
  // Waits until the send queue is empty (or the connection ended).
  virtual Awaitable<void> drained() = 0;
  // Starts the closing handshake (after the queued frames) with `code`. Idempotent.
  virtual void close(std::uint16_t code = 1000, std::string reason = {}) = 0;
  // Closes and waits until the connection is gone (bounded by a short time-out).
  virtual Awaitable<void> close_and_wait(std::uint16_t code = 1000, std::string reason = {}) = 0;
  virtual bool is_open() const = 0;
  // The close code the peer sent, when it closed.
  virtual std::optional<std::uint16_t> peer_close_code() const = 0;
};

}  // namespace obrik::core
