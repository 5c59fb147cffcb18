#include "core/ws_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/beast_websocket.h"
#include "core/log.h"
#include "core/net_detail.h"

namespace obrik::core {

namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using boost::system::error_code;

namespace {

constexpr auto kUserAgent = "obrik-daemon";
// Bounds the closing handshake once the connection is open.
constexpr auto kCloseTimeout = 5s;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// Whether a pong came back since the last ping; written by the stream's control callback.
struct PongWatch {
  bool pong_seen = true;
};

[[noreturn]] void fail(const std::string& what, const error_code& ec) {
  if (ec == beast::error::timeout) throw WsConnectError(what + ": timed out");
  throw WsConnectError(what + ": " + ec.message());
}

// Pings every `interval` and drops the link when a pong does not follow within `timeout`. Holds
// the connection only while it pings, so dropping the last handle ends the loop.
template <class Stream>
Awaitable<void> keep_alive(std::weak_ptr<BeastWebSocket<Stream>> weak, std::shared_ptr<PongWatch> watch,
                           Clock::duration interval, Clock::duration timeout) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    {
      auto sock = weak.lock();
      if (!sock || !sock->is_open()) co_return;
      watch->pong_seen = false;
      auto [ec] = co_await sock->stream().async_ping({}, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;  // the link is going down; the reader reports it
    }
    timer.expires_after(timeout);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto sock = weak.lock();
    if (!sock || !sock->is_open()) co_return;
    if (!watch->pong_seen) {
      logger("core")->warn("[ws] no pong within {} ms, dropping the connection",
                           std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
      sock->abort();
      co_return;
    }
  }
}

template <class Ws>
Awaitable<std::shared_ptr<WebSocket>> handshake(Ws ws, const Url& url, const WsConnectOptions& opts,
                                                Clock::time_point deadline) {
  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (remaining <= 0ms) throw WsConnectError("opening " + url.host + ": timed out");

  // From here the websocket layer keeps time; the TCP layer's own deadline would fight it.
  beast::get_lowest_layer(ws).expires_never();
  websocket::stream_base::timeout limits;
  limits.handshake_timeout = remaining;
  limits.idle_timeout = websocket::stream_base::none();
  limits.keep_alive_pings = false;
  ws.set_option(limits);
  ws.set_option(websocket::stream_base::decorator([headers = opts.headers](websocket::request_type& req) {
    req.set(beast::http::field::user_agent, kUserAgent);
    for (const auto& [name, value] : headers) req.set(name, value);
  }));
  ws.read_message_max(opts.max_message);
  // One frame per message, masked through a buffer large enough that a relay's output chunk
  // goes out in one or two writes rather than a write per 4 KiB.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(64 * 1024);
  auto watch = std::make_shared<PongWatch>();
  ws.control_callback([watch](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) watch->pong_seen = true;
  });

  websocket::response_type res;
  auto [ec] =
      co_await ws.async_handshake(res, detail::host_field(url), url.target, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The answer's status counts only when an answer arrived; after a transport failure the
    // response object holds whatever the handshake left in it.
    int status = res.result_int();
    if (ec == websocket::error::upgrade_declined && status != 0 && status != 101) {
      throw WsConnectError("WebSocket handshake with " + url.host + " answered " + std::to_string(status), status);
    }
    fail("WebSocket handshake with " + url.host, ec);
  }

  limits.handshake_timeout = kCloseTimeout;  // now bounds the closing handshake
  ws.set_option(limits);
  using Stream = typename Ws::next_layer_type;
  auto sock = std::make_shared<BeastWebSocket<Stream>>(std::move(ws));
  if (opts.ping_interval > Clock::duration::zero()) {
    asio::co_spawn(sock->stream().get_executor(),
                   keep_alive<Stream>(sock, std::move(watch), opts.ping_interval, opts.pong_timeout), asio::detached);
  }
  co_return sock;
}

}  // namespace

Awaitable<std::shared_ptr<WebSocket>> ws_connect(const std::string& url_text, WsConnectOptions opts) {
  const auto deadline = Clock::now() + opts.open_timeout;
  Url url;
  try {
    url = parse_url(url_text);
  } catch (const HttpClientError& e) {
    throw WsConnectError(e.what());
  }
  if (url.scheme != "ws" && url.scheme != "wss") throw WsConnectError("not a WebSocket URL: " + url_text);

  auto ex = co_await asio::this_coro::executor;
  auto endpoints = co_await detail::resolve(ex, url.host, url.port, deadline);
  if (!endpoints) throw WsConnectError("resolving " + url.host + ": timed out");
  if (endpoints->second) throw WsConnectError("resolving " + url.host + ": " + endpoints->second.message());

  const std::string where = url.host + ":" + std::to_string(url.port);
  if (url.scheme == "ws") {
    PlainWs ws(ex);
    beast::get_lowest_layer(ws).expires_at(deadline);
    auto [ec, ep] =
        co_await beast::get_lowest_layer(ws).async_connect(endpoints->first, asio::as_tuple(asio::use_awaitable));
    if (ec) fail("connecting to " + where, ec);
    detail::set_no_delay(beast::get_lowest_layer(ws).socket());
    co_return co_await handshake(std::move(ws), url, opts, deadline);
  }

  ssl::context* ctx = nullptr;
  try {
    ctx = &detail::tls_client_context();
  } catch (const HttpClientError& e) {
    throw WsConnectError(e.what());
  }
  TlsWs ws(ex, *ctx);
  auto& tcp = beast::get_lowest_layer(ws);
  tcp.expires_at(deadline);
  auto [ec, ep] = co_await tcp.async_connect(endpoints->first, asio::as_tuple(asio::use_awaitable));
  if (ec) fail("connecting to " + where, ec);
  detail::set_no_delay(tcp.socket());
  auto& tls = ws.next_layer();
  if (auto sec = detail::prepare_tls_client(tls.native_handle(), url.host)) fail("TLS set-up", sec);
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(url.host));
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) fail("TLS handshake with " + where, hec);
  co_return co_await handshake(std::move(ws), url, opts, deadline);
}

}  // namespace obrik::core
