/*
 * Serves a loopback relay made of two listeners. The front acceptor owns the public port and, by
 * the mode in force when each connection is accepted, pipes raw TCP to an inner HttpServer that
 * carries the WebSocket route, answers a fixed HTTP refusal, holds the socket unanswered, or
 * closes it. The inner route records each link and its frames in State, which the test reads
 * through links() and frames() and writes through send_text() to the newest open link. Coroutines
 * hold State by shared_ptr and the route handler by weak_ptr, and shutdown() tears everything down
 * once.
 */
#include "support/relay_standin.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/http_server.h"
#include "core/router.h"

namespace obrik::test {

using asio::ip::tcp;
using boost::system::error_code;

namespace {
// The mode is read as each connection is accepted, so a change affects only later connections.
enum class Mode { Accept, Refuse, Stall, Drop };
}

struct RelayStandIn::State {
  core::Router router;
  std::unique_ptr<core::HttpServer> inner;
  tcp::acceptor front{core::event_loop()};
  Mode mode = Mode::Accept;
  int refuse_status = 401;
  std::size_t attempts = 0;
  bool stopped = false;
  // serve_link pushes to `links` and `sockets` together, so index i names the same link in both;
  // open_links, send_text and close_links rely on this.
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::shared_ptr<core::WebSocket>> sockets;  // parallel to links
  // Held weakly, so a socket is freed once its coroutines end. Entries are never removed, so the
  // vector grows by one or two per connection.
  std::vector<std::weak_ptr<tcp::socket>> held;           // front-side sockets, closed at shutdown

  // The `stopped` flag makes a second call do nothing. accept_loop also checks it, so a connection
  // that completes during teardown is dropped.
  void shutdown() {
    if (stopped) return;
    stopped = true;
    error_code ec;
    front.close(ec);
    // 1001 is the WebSocket "going away" close code.
    for (auto& ws : sockets) ws->close(1001, "relay stopped");
    for (auto& weak : held) {
      if (auto s = weak.lock()) s->close(ec);
    }
    if (inner) inner->stop();
  }
};

namespace {

using State = RelayStandIn::State;

// Returned when State is already gone, so the route still yields a valid awaitable.
Awaitable<void> nothing() { co_return; }

// Lives as long as one link: it registers the link, then stores each message parsed as JSON, or as
// the raw string when parsing fails, until receive() yields nothing. Only then is `open` cleared.
Awaitable<void> serve_link(std::shared_ptr<State> st, std::string target, core::Headers headers,
                           std::shared_ptr<core::WebSocket> ws) {
  auto link = std::make_shared<RelayStandIn::Link>();
  link->target = std::move(target);
  link->headers = std::move(headers);
  st->links.push_back(link);
  st->sockets.push_back(ws);
  while (auto message = co_await ws->receive()) {
    Json frame = Json::parse(message->data, nullptr, /*allow_exceptions=*/false);
    if (frame.is_discarded()) frame = message->data;
    link->frames.push_back(std::move(frame));
  }
  link->open = false;
}

// Copies bytes one way until a read or write fails, EOF included. It then half-closes `to`, so its
// peer sees EOF, and closes `from`. proxy() runs two of these, one per direction, to form a
// full-duplex pipe.
Awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
  char buf[16 * 1024];
  for (;;) {
    error_code ec;
    auto n = co_await from->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(*to, asio::buffer(buf, n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  error_code ignored;
  to->shutdown(tcp::socket::shutdown_send, ignored);
  from->close(ignored);
}

Awaitable<void> proxy(std::shared_ptr<State> st, std::shared_ptr<tcp::socket> client) {
  auto upstream = std::make_shared<tcp::socket>(core::event_loop());
  // Registered before the connect, so shutdown() can close the socket even while the connect is
  // pending.
  st->held.push_back(upstream);
  error_code ec;
  co_await upstream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), st->inner->port()),
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    client->close(ec);
    co_return;
  }
  // proxy() returns right after spawning. The pumps keep both sockets alive through their
  // shared_ptrs.
  asio::co_spawn(core::event_loop(), pump(client, upstream), asio::detached);
  asio::co_spawn(core::event_loop(), pump(upstream, client), asio::detached);
}

// Reads only up to the end of the request headers, then sends a status line, a JSON body with its
// exact Content-Length and Connection: close, and then shuts the socket. The reason phrase is
// "Unauthorized" only for 401, so refuse(403) sends "HTTP/1.1 403 Refused".
Awaitable<void> refuse(std::shared_ptr<tcp::socket> client, int status) {
  asio::streambuf request;
  error_code ec;
  co_await asio::async_read_until(*client, request, "\r\n\r\n", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  const std::string reason = status == 401 ? "Unauthorized" : "Refused";
  const std::string body = R"({"error":"refused"})";
  const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body;
  co_await asio::async_write(*client, asio::buffer(answer), asio::redirect_error(asio::use_awaitable, ec));
  client->shutdown(tcp::socket::shutdown_both, ec);
  client->close(ec);
}

Awaitable<void> accept_loop(std::shared_ptr<State> st) {
  for (;;) {
    // A fresh socket is made for each accept, because the previous one now belongs to its handler.
    auto client = std::make_shared<tcp::socket>(core::event_loop());
    error_code ec;
    co_await st->front.async_accept(*client, asio::redirect_error(asio::use_awaitable, ec));
    // Closing `front` in shutdown() fails the pending accept, which ends the loop.
    if (ec || st->stopped) co_return;
    // Counted before the mode switch, so stalled and dropped connections count as attempts too.
    ++st->attempts;
    st->held.push_back(client);
    switch (st->mode) {
      case Mode::Accept:
        asio::co_spawn(core::event_loop(), proxy(st, client), asio::detached);
        break;
      case Mode::Refuse:
        asio::co_spawn(core::event_loop(), refuse(client, st->refuse_status), asio::detached);
        break;
      case Mode::Stall:
        break;  // held open, never answered
      case Mode::Drop:
        client->close(ec);
        break;
    }
  }
}

}  // namespace

RelayStandIn::RelayStandIn() : state_(std::make_shared<State>()) {
  std::weak_ptr<State> weak = state_;
  // The route is /parties/daemon/{user_id}. The inner server listens on its own ephemeral port,
  // reached only through proxy().
  state_->router.group("/parties/daemon", "relay")
      .websocket("/{user_id}", [weak](core::HttpRequest& req, std::shared_ptr<core::WebSocket> ws) -> Awaitable<void> {
        auto st = weak.lock();
        if (!st) return nothing();
        return serve_link(st, req.target, req.headers, std::move(ws));
      });
  state_->inner = std::make_unique<core::HttpServer>(state_->router, core::CorsPolicy({}, {}));
  state_->inner->listen("127.0.0.1", 0);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  state_->front.open(ep.protocol());
  // reuse_address must be set before bind to take effect.
  state_->front.set_option(asio::socket_base::reuse_address(true));
  state_->front.bind(ep);
  state_->front.listen();
  asio::co_spawn(core::event_loop(), accept_loop(state_), asio::detached);
}

RelayStandIn::~RelayStandIn() { state_->shutdown(); }

std::uint16_t RelayStandIn::port() const {
  error_code ec;
  // Uses the error_code overload, so after shutdown this gives the default endpoint's port 0
  // instead of throwing.
  return state_->front.local_endpoint(ec).port();
}

std::string RelayStandIn::host() const { return "ws://127.0.0.1:" + std::to_string(port()); }

void RelayStandIn::accept() { state_->mode = Mode::Accept; }
void RelayStandIn::refuse(int status) {
  state_->mode = Mode::Refuse;
  state_->refuse_status = status;
}
void RelayStandIn::stall() { state_->mode = Mode::Stall; }
void RelayStandIn::drop() { state_->mode = Mode::Drop; }

std::vector<std::shared_ptr<const RelayStandIn::Link>> RelayStandIn::links() const {
  // The pointers are shared rather than copied, so a Link a test holds keeps gaining frames as
  // they arrive.
  return {state_->links.begin(), state_->links.end()};
}

std::size_t RelayStandIn::open_links() const {
  std::size_t n = 0;
  for (std::size_t i = 0; i < state_->links.size(); ++i) {
    // A link counts as open only while serve_link is still reading and the socket also reports
    // open.
    if (state_->links[i]->open && state_->sockets[i]->is_open()) ++n;
  }
  return n;
}

std::size_t RelayStandIn::attempts() const { return state_->attempts; }

std::vector<Json> RelayStandIn::frames(const std::string& type) const {
  std::vector<Json> out;
  for (const auto& link : state_->links) {
    for (const auto& frame : link->frames) {
      // With an empty `type` every frame is returned, raw strings included. A non-empty `type`
      // keeps only objects whose "type" equals it.
      if (type.empty() || (frame.is_object() && frame.value("type", "") == type)) out.push_back(frame);
    }
  }
  return out;
}

std::size_t RelayStandIn::frame_count(const std::string& type) const {
  std::size_t n = 0;
  for (const auto& link : state_->links)
    for (const auto& frame : link->frames)
      if (frame.is_object() && frame.value("type", "") == type) ++n;
  return n;
}

void RelayStandIn::send(const Json& message) { send_text(message.dump()); }

void RelayStandIn::send_text(std::string text) {
  // Scans from the back, so only the newest open link gets the text. When no link is open, the
  // text is dropped silently.
  for (std::size_t i = state_->links.size(); i-- > 0;) {
    if (state_->links[i]->open && state_->sockets[i]->is_open()) {
      state_->sockets[i]->send_text(std::move(text));
      return;
    }
  }
}

void RelayStandIn::send_task(const std::string& task_type, const Json& data, const Json& task_id) {
  send(Json{{"type", "task"}, {"taskId", task_id}, {"taskType", task_type}, {"data", data}});
}

void RelayStandIn::close_links(std::uint16_t code) {
  for (std::size_t i = 0; i < state_->links.size(); ++i) {
    // Only links whose serve_link is still running are closed. Each `open` flag clears later, once
    // that link's receive() ends.
    if (state_->links[i]->open) state_->sockets[i]->close(code, "closed by relay");
  }
}

}  // namespace obrik::test
