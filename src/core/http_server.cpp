/*
 * Serves the local HTTP API and its websocket upgrades. listen binds the acceptor and starts
 * accept_loop, which wraps each socket in a tcp_stream, records a weak pointer to it in
 * connections and spawns session. session reads requests one after another on a keep-alive
 * connection, converts each into an HttpRequest, and hands it either to upgrade for a websocket or
 * to dispatch. dispatch checks the Host, answers CORS preflights, matches the route, and turns
 * handler exceptions into JSON answers. stop closes the acceptor and every live socket, which ends
 * both loops. Impl is shared so that spawned coroutines keep it alive after the HttpServer is
 * gone.
 */
#include "core/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <list>

#include "core/beast_websocket.h"
#include "core/log.h"

namespace obrik::core {

namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// 64 MiB, used both for request bodies and for incoming websocket messages.
constexpr std::size_t MAX_BODY = 64 << 20;
constexpr auto HEADER_TIMEOUT = 120s;  // idle keep-alive connections are closed after this
constexpr const char* ALLOWED_METHODS = "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT";

using BeastRequest = http::request<http::string_body>;
using BeastResponse = http::response<http::string_body>;

HttpResponse detail(int status, const std::string& message) { return HttpResponse::json(Json{{"detail", message}}, status); }

// Fills an HttpRequest from the wire request; false when the target is not a valid path.
bool convert_request(const BeastRequest& in, HttpRequest& out) {
  out.method = std::string(in.method_string());
  out.target = std::string(in.target());
  // A repeated header keeps only its last value here.
  for (const auto& f : in) out.headers[std::string(f.name_string())] = std::string(f.value());
  out.body = in.body();
  auto parsed = boost::urls::parse_origin_form(out.target);
  if (!parsed) return false;
  // Decode per segment so an encoded "/" inside a segment stays part of it.
  std::string decoded;
  // A target such as "/?x=1" has no segments, so path becomes "/".
  for (auto seg : parsed->segments()) decoded += "/" + std::string(seg);
  out.path = decoded.empty() ? "/" : decoded;
  // A parameter without "=", as in "?flag", is recorded with an empty value.
  for (auto p : parsed->params()) out.query.emplace(std::string(p.key), p.has_value ? std::string(p.value) : "");
  return true;
}

void add_cors_headers(const CorsPolicy& cors, const HttpRequest& req, HttpResponse& res) {
  auto origin = req.header("Origin");
  // CORS headers are added only for an allowed origin; Vary tells caches that the answer depends
  // on Origin.
  if (!origin || !cors.allows(*origin)) return;
  res.headers.emplace_back("Access-Control-Allow-Origin", *origin);
  res.headers.emplace_back("Access-Control-Allow-Credentials", "true");
  res.headers.emplace_back("Vary", "Origin");
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Router& r, CorsPolicy c) : router(r), cors(std::move(c)), acceptor(event_loop()) {}

  Router& router;
  CorsPolicy cors;
  tcp::acceptor acceptor;
  bool stopped = false;
  // Sockets of live connections, so stop() can close them.
  std::list<std::weak_ptr<beast::tcp_stream>> connections;

  Awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      boost::system::error_code ec;
      tcp::socket sock(event_loop());
      co_await acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // stop() closing the acceptor ends the loop; other accept errors are logged and the loop
        // goes on.
        if (stopped || ec == asio::error::operation_aborted) break;
        logger()->warn("accept failed: {}", ec.message());
        continue;
      }
      sock.set_option(tcp::no_delay(true), ec);
      auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
      // Expired entries are pruned on each accept, so the list does not keep dead connections for
      // long.
      connections.remove_if([](auto& w) { return w.expired(); });
      connections.push_back(stream);
      asio::co_spawn(event_loop(), session(self, stream), asio::detached);
    }
  }

  Awaitable<HttpResponse> dispatch(HttpRequest& req) {
    // Refuse names other than loopback: a page on another site could otherwise reach the API
    // through a rebinding DNS name.
    auto host = req.header("Host");
    // Checked before preflight and routing, so a foreign Host gets 403 for every method.
    if (!host || !is_loopback_host(*host)) co_return detail(403, "Host not allowed");

    auto origin = req.header("Origin");
    // A preflight is OPTIONS with both Origin and Access-Control-Request-Method; any other OPTIONS
    // request goes to the router.
    if (req.method == "OPTIONS" && origin && req.header("Access-Control-Request-Method")) {
      if (!cors.allows(*origin)) co_return HttpResponse::text("Disallowed CORS origin", 400);
      HttpResponse res = HttpResponse::text("OK", 200);
      res.headers.emplace_back("Access-Control-Allow-Methods", ALLOWED_METHODS);
      if (auto h = req.header("Access-Control-Request-Headers")) res.headers.emplace_back("Access-Control-Allow-Headers", *h);
      res.headers.emplace_back("Access-Control-Max-Age", "600");
      co_return res;
    }

    auto m = router.match(req.method, req.path);
    if (!m.route) {
      if (m.path_known) {
        auto res = detail(405, "Method Not Allowed");
        std::string allow;
        // Websocket routes are advertised as GET, since upgrades arrive as GET: allowed {"POST",
        // "WEBSOCKET"} gives "POST, GET".
        for (const auto& a : m.allowed_methods) allow += (allow.empty() ? "" : ", ") + (a == "WEBSOCKET" ? std::string("GET") : a);
        res.headers.emplace_back("Allow", allow);
        co_return res;
      }
      co_return detail(404, "Not Found");
    }
    req.path_params = std::move(m.params);
    try {
      co_return co_await m.route->handler(req);
    } catch (const HttpError& e) {
      co_return HttpResponse::json(Json{{"detail", e.detail}}, e.status);
    } catch (const boost::system::system_error& e) {
      // operation_aborted is rethrown so cancellation propagates instead of being answered as 500.
      if (e.code() == asio::error::operation_aborted) throw;
      logger()->error("Unhandled error on {} {}: {}", req.method, req.path, e.what());
    } catch (const std::exception& e) {
      logger()->error("Unhandled error on {} {}: {}", req.method, req.path, e.what());
    }
    co_return detail(500, "Internal Server Error");
  }

  static BeastResponse to_beast(HttpResponse&& r, unsigned version, bool keep_alive, bool head) {
    BeastResponse out{static_cast<http::status>(r.status), version};
    out.set(http::field::server, "obrik-daemon");
    out.set(http::field::content_type, r.content_type);
    for (auto& [k, v] : r.headers) out.insert(k, v);
    out.keep_alive(keep_alive);
    out.body() = std::move(r.body);
    // The payload is prepared before a HEAD body is cleared, so Content-Length still reports the
    // full body size.
    out.prepare_payload();
    if (head) out.body().clear();
    return out;
  }

  Awaitable<void> upgrade(std::shared_ptr<beast::tcp_stream> stream, BeastRequest req, HttpRequest& hreq) {
    auto host = hreq.header("Host");
    auto m = router.match("GET", hreq.path, true);
    if (!host || !is_loopback_host(*host) || !m.route) {
      // A refused upgrade gets a plain HTTP answer and the connection ends; a missing route takes
      // precedence over a bad Host.
      auto res = to_beast(!m.route ? detail(404, "Not Found") : detail(403, "Host not allowed"), req.version(), false, false);
      boost::system::error_code ec;
      co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
      co_return;
    }
    hreq.path_params = std::move(m.params);
    // The HTTP read timeout is removed; the websocket's suggested server timeouts apply instead.
    stream->expires_never();
    beast::websocket::stream<beast::tcp_stream> ws(std::move(*stream));
    ws.set_option(beast::websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(MAX_BODY);
    // One frame per message: Beast's default splits every message into 4 KiB frames, one write
    // each, which costs a terminal's output stream four times the system calls.
    ws.auto_fragment(false);
    boost::system::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto sock = std::make_shared<BeastWebSocket<beast::tcp_stream>>(std::move(ws));
    try {
      co_await m.route->ws_handler(hreq, sock);
    } catch (const std::exception& e) {
      logger()->error("WebSocket handler on {} failed: {}", hreq.path, e.what());
    }
    // Whether the handler returns or throws, the socket is closed with code 1000, waiting at most
    // the 3 seconds close_and_wait allows.
    co_await sock->close_and_wait(1000, {});
  }

  static Awaitable<void> session(std::shared_ptr<Impl> self, std::shared_ptr<beast::tcp_stream> stream) {
    beast::flat_buffer buffer;
    std::string peer;
    {
      boost::system::error_code ec;
      auto ep = stream->socket().remote_endpoint(ec);
      // peer stays empty when the remote address cannot be read.
      if (!ec) peer = ep.address().to_string();
    }
    for (;;) {
      // A fresh parser for each request, while buffer persists because it may already hold the
      // start of the next request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_BODY);
      parser.header_limit(64 * 1024);
      // HEADER_TIMEOUT covers reading the whole request, body included.
      stream->expires_after(HEADER_TIMEOUT);
      boost::system::error_code ec;
      co_await http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
      // An oversized body gets 413 and the connection closes without reading the rest.
      if (ec == http::error::body_limit) {
        auto res = to_beast(detail(413, "Request body too large"), 11, false, false);
        co_await http::async_write(*stream, res, asio::redirect_error(asio::use_awaitable, ec));
        break;
      }
      if (ec) break;
      // No timeout while the handler runs or the answer is written.
      stream->expires_never();
      BeastRequest req = parser.release();
      HttpRequest hreq;
      hreq.peer = peer;
      bool valid = convert_request(req, hreq);
      if (valid && beast::websocket::is_upgrade(req)) {
        co_await self->upgrade(stream, std::move(req), hreq);
        // The connection now belongs to the websocket, so the session ends without the shutdown
        // below.
        co_return;
      }
      HttpResponse res = detail(400, "Invalid request target");
      if (valid) res = co_await self->dispatch(hreq);
      add_cors_headers(self->cors, hreq, res);
      // Once stopped, the current request is still answered, but the connection then closes.
      bool keep_alive = req.keep_alive() && !self->stopped;
      auto out = to_beast(std::move(res), req.version(), keep_alive, req.method() == http::verb::head);
      co_await http::async_write(*stream, out, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keep_alive) break;
    }
    boost::system::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->close();
  }
};

HttpServer::HttpServer(Router& router, CorsPolicy cors) : impl_(std::make_shared<Impl>(router, std::move(cors))) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::listen(const std::string& host, std::uint16_t port) {
  // "localhost" is mapped to IPv4 loopback; any other name must be a literal address or
  // make_address throws.
  auto address = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host);
  tcp::endpoint ep(address, port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol());
  // reuse_address lets a restarted server bind while old sockets of the same port linger.
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  // Cleared so that a listen after stop runs a new accept loop.
  impl_->stopped = false;
  asio::co_spawn(event_loop(), impl_->accept_loop(), asio::detached);
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  // Reports 0 when not bound; after listen with port 0 it gives the port the system picked.
  return ec ? 0 : ep.port();
}

void HttpServer::stop() {
  // Repeated calls do nothing, which matters because the destructor calls this too.
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& w : impl_->connections)
    if (auto s = w.lock()) s->socket().close(ec);
  impl_->connections.clear();
}

}  // namespace obrik::core
