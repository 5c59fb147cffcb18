/*
 * Adapts a Beast websocket stream of any lower stream type to the core::WebSocket interface. send
 * and close only record work and call start_writer, which runs at most one write_loop coroutine at
 * a time; that loop writes queued messages in order and then sends the close frame if one was
 * requested. receive reads one message per call. The flags open_, writing_ and close_requested_
 * are shared by callers and the loop, and mark_closed ends everything: it clears the queue and
 * cancels both timers so waiters in drained and close_and_wait wake up. The object must be owned
 * by a shared_ptr, since shared_from_this is used throughout.
 */
#pragma once
// Private to src/core: the core::WebSocket interface over a Beast websocket stream, shared by the
// server's upgraded connections and the outgoing client (plain or TLS streams).
// One writer coroutine drains the send queue, so frames go out whole and in order.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>

#include "core/websocket.h"

namespace obrik::core {

namespace beast = boost::beast;

template <class Stream>
class BeastWebSocket : public WebSocket, public std::enable_shared_from_this<BeastWebSocket<Stream>> {
 public:
  using Ws = beast::websocket::stream<Stream>;

  // Both timers expire at time_point::max, so async_wait never finishes on its own; they act as
  // signals that only cancel() wakes.
  explicit BeastWebSocket(Ws ws)
      : ws_(std::move(ws)), wake_(ws_.get_executor(), Clock::time_point::max()), closed_(ws_.get_executor(), Clock::time_point::max()) {}

  Ws& stream() { return ws_; }

  Awaitable<std::optional<WsMessage>> receive() override {
    if (!open_) co_return std::nullopt;
    // The strong reference keeps the object alive across the suspended read even if the caller
    // drops its pointer.
    auto self = this->shared_from_this();
    beast::flat_buffer buf;
    boost::system::error_code ec;
    co_await ws_.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Only a close frame from the peer records a code; any other read error leaves peer_code_
      // empty.
      if (ec == beast::websocket::error::closed) peer_code_ = static_cast<std::uint16_t>(ws_.reason().code);
      mark_closed();
      co_return std::nullopt;
    }
    co_return WsMessage{ws_.got_binary(), beast::buffers_to_string(buf.data())};
  }

  void send(WsMessage msg) override {
    // Messages sent after close() are dropped, so the close frame always follows everything queued
    // before it.
    if (!open_ || close_requested_) return;
    // Counts payload bytes only: two queued 100-byte messages give 200 until the writer pops them.
    queued_ += msg.data.size();
    queue_.push_back(std::move(msg));
    start_writer();
  }

  std::size_t queued_bytes() const override { return queued_; }

  Awaitable<void> drained() override {
    auto self = this->shared_from_this();
    // This is a loop because wake_ is cancelled after every message written, not only when the
    // queue empties; it also ends when the connection closes with messages still unsent.
    while (open_ && (!queue_.empty() || writing_)) {
      boost::system::error_code ec;
      co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // The wait's error is ignored because cancel is the normal wake-up, so cancellation of this
      // coroutine from outside is detected here instead and raised as operation_aborted.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

  void close(std::uint16_t code, std::string reason) override {
    // A repeated close is ignored, so the first code and reason win.
    if (!open_ || close_requested_) return;
    close_requested_ = true;
    close_code_ = code;
    close_reason_ = std::move(reason);
    start_writer();
  }

  Awaitable<void> close_and_wait(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    close(code, std::move(reason));
    if (open_) {
      // If the peer does not finish the closing handshake within 3 seconds, the timer aborts the
      // socket; the weak pointer keeps the timer from holding the object alive.
      asio::steady_timer deadline(ws_.get_executor(), 3s);
      deadline.async_wait([weak = this->weak_from_this()](boost::system::error_code ec) {
        // ec is set when deadline.cancel() runs after a normal close, so nothing is aborted then.
        if (ec) return;
        if (auto s = weak.lock()) s->abort();
      });
      while (open_) {
        boost::system::error_code ec;
        co_await closed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      deadline.cancel();
    }
  }

  bool is_open() const override { return open_; }
  std::optional<std::uint16_t> peer_close_code() const override { return peer_code_; }

  // Drops the connection at once (no closing handshake).
  void abort() {
    boost::system::error_code ec;
    // Closing the lowest-layer socket makes pending reads and writes fail, and their error paths
    // call mark_closed again, which its early return makes harmless.
    beast::get_lowest_layer(ws_).socket().close(ec);
    mark_closed();
  }

 private:
  void mark_closed() {
    if (!open_) return;
    open_ = false;
    queue_.clear();
    queued_ = 0;
    wake_.cancel();
    closed_.cancel();
  }

  void start_writer() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  }

  static Awaitable<void> write_loop(std::shared_ptr<BeastWebSocket> self) {
    boost::system::error_code ec;
    // References to deque elements stay valid when send pushes at the back during the write, so
    // msg can be held across the await.
    while (self->open_ && !self->queue_.empty()) {
      auto& msg = self->queue_.front();
      self->ws_.binary(msg.binary);
      co_await self->ws_.async_write(asio::buffer(msg.data), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        self->mark_closed();
        break;
      }
      // mark_closed may have emptied the queue while the write was suspended, so the pop is
      // guarded.
      if (!self->queue_.empty()) {
        self->queued_ -= self->queue_.front().data.size();
        self->queue_.pop_front();
      }
      self->wake_.cancel();
    }
    // The close frame goes out only once the queue is drained, and only once.
    if (self->open_ && self->close_requested_ && !self->close_sent_) {
      self->close_sent_ = true;
      beast::websocket::close_reason reason(static_cast<beast::websocket::close_code>(self->close_code_), self->close_reason_);
      co_await self->ws_.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
      // An error from async_close is ignored; the connection counts as closed either way.
      self->mark_closed();
    }
    // writing_ is cleared before the final wake-up so drained sees both an empty queue and no
    // writer.
    self->writing_ = false;
    self->wake_.cancel();
  }

  Ws ws_;
  std::deque<WsMessage> queue_;
  std::size_t queued_ = 0;
  bool open_ = true;
  bool writing_ = false;
  bool close_requested_ = false;
  bool close_sent_ = false;
  std::uint16_t close_code_ = 1000;
  std::string close_reason_;
  std::optional<std::uint16_t> peer_code_;
  asio::steady_timer wake_;    // cancelled whenever the queue shrinks or the connection ends
  asio::steady_timer closed_;  // cancelled when the connection ends
};

}  // namespace obrik::core
