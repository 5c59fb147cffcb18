/*
 * Issues outgoing HTTP/1.1 requests over plain TCP or TLS, with one connection per exchange.
 * http_fetch and http_open_stream loop once per redirect hop: parse_url, then open_connection
 * (resolve, connect, and for https a TLS handshake verified against the host), build_request and
 * write_request. http_fetch then reads the whole answer into a string, while http_open_stream
 * reads only the headers and hands the connection to a BeastHttpStream. redirect_target and follow
 * decide whether there is a next hop and how the request changes for it. BeastHttpStream pulls the
 * body piecewise into pending_, from which read_line, read_event and read_rest take their data.
 */
#include "core/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdlib>
#include <variant>

#include "core/net_detail.h"
#include "core/util.h"

namespace obrik::core {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kUserAgent = "obrik-daemon";
// Bodies are held in memory whole; this only stops a runaway server from exhausting it.
constexpr std::uint64_t kMaxBody = 512ull << 20;
// 64 KiB for the status line and all headers together.
constexpr std::uint32_t kMaxHeader = 64u << 10;

bool is_redirect(int status) {
  // Only these statuses are followed; 300, 304 and the rest are returned as they are.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Headers to_headers(const http::fields& fields) {
  Headers out;
  for (const auto& f : fields) {
    auto name = std::string(f.name_string());
    // emplace finds an existing entry under the case-insensitive compare, so "X-A" and "x-a" fold
    // into one value.
    auto [it, fresh] = out.emplace(name, std::string(f.value()));
    // Repeated fields fold into one, as HTTP allows for every field but Set-Cookie.
    if (!fresh) it->second += ", " + std::string(f.value());
  }
  return out;
}

// A connected client socket, plain or TLS; one exchange per connection.
struct Connection {
  // Index 0 is the plain stream and 1 the TLS stream; std::get_if<1> later tests for TLS by this
  // index.
  explicit Connection(asio::any_io_executor ex) : stream(std::in_place_index<0>, ex) {}
  Connection(asio::any_io_executor ex, ssl::context& ctx) : stream(std::in_place_index<1>, ex, ctx) {}

  std::variant<beast::tcp_stream, beast::ssl_stream<beast::tcp_stream>> stream;

  beast::tcp_stream& tcp() {
    // get_lowest_layer reaches the tcp_stream under the TLS layer too, so timeouts and closing
    // apply to the socket itself.
    return std::visit([](auto& s) -> beast::tcp_stream& { return beast::get_lowest_layer(s); }, stream);
  }
  void close() {
    error_code ec;
    // The shutdown error is ignored because the peer may already have closed.
    tcp().socket().shutdown(tcp::socket::shutdown_both, ec);
    tcp().close();
  }
};

[[noreturn]] void fail(const std::string& what, const error_code& ec) {
  // beast::error::timeout comes from the tcp_stream expiry set by expires_at or expires_after.
  if (ec == beast::error::timeout) throw HttpTimeout(what + ": timed out");
  throw HttpClientError(what + ": " + ec.message());
}

Awaitable<std::unique_ptr<Connection>> open_connection(const Url& url, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto endpoints = co_await detail::resolve(ex, url.host, url.port, deadline);
  // An empty result means the deadline passed during resolving; otherwise second holds any
  // resolver error.
  if (!endpoints) throw HttpTimeout("resolving " + url.host + ": timed out");
  if (endpoints->second) throw HttpClientError("resolving " + url.host + ": " + endpoints->second.message());

  std::unique_ptr<Connection> conn;
  if (url.scheme == "https") {
    conn = std::make_unique<Connection>(ex, detail::tls_client_context());
  } else {
    conn = std::make_unique<Connection>(ex);
  }
  auto& tcp = conn->tcp();
  // Connecting uses the same overall deadline as the rest of the exchange.
  tcp.expires_at(deadline);
  auto [ec, ep] = co_await tcp.async_connect(endpoints->first, asio::as_tuple(asio::use_awaitable));
  if (ec) fail("connecting to " + url.host + ":" + std::to_string(url.port), ec);
  detail::set_no_delay(tcp.socket());

  if (auto* tls = std::get_if<1>(&conn->stream)) {
    if (auto ec = detail::prepare_tls_client(tls->native_handle(), url.host)) fail("TLS set-up", ec);
    tls->set_verify_mode(ssl::verify_peer);
    // The certificate must name url.host, on top of chain verification by verify_peer.
    tls->set_verify_callback(ssl::host_name_verification(url.host));
    auto [hec] = co_await tls->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) fail("TLS handshake with " + url.host, hec);
  }
  co_return conn;
}

http::request<http::string_body> build_request(const HttpClientRequest& req, const Url& url) {
  http::request<http::string_body> out;
  // A method Beast does not know is still sent, as the given string.
  auto verb = http::string_to_verb(req.method);
  if (verb == http::verb::unknown) {
    out.method_string(req.method);
  } else {
    out.method(verb);
  }
  out.target(url.target);
  out.version(11);
  out.set(http::field::host, detail::host_field(url));
  out.set(http::field::user_agent, kUserAgent);
  // Caller headers replace defaults of the same name, such as User-Agent.
  for (const auto& [name, value] : req.headers) out.set(name, value);
  out.body() = req.body;
  // For POST, PUT and PATCH this runs even with an empty body, so a length is still announced; a
  // bodyless GET gets no such header.
  if (!req.body.empty() || verb == http::verb::post || verb == http::verb::put || verb == http::verb::patch) {
    out.prepare_payload();
  }
  return out;
}

Awaitable<void> write_request(Connection& conn, http::request<http::string_body>& msg, Clock::time_point deadline) {
  conn.tcp().expires_at(deadline);
  auto [ec, n] = co_await std::visit(
      [&](auto& s) { return http::async_write(s, msg, asio::as_tuple(asio::use_awaitable)); }, conn.stream);
  if (ec) fail("sending the request", ec);
}

// Where a redirect leads, or nullopt when `res` is not one to follow.
std::optional<std::string> redirect_target(const std::string& current, int status, const Headers& headers) {
  if (!is_redirect(status)) return std::nullopt;
  auto loc = headers.find("Location");
  if (loc == headers.end() || loc->second.empty()) return std::nullopt;
  auto base = boost::urls::parse_uri(current);
  auto ref = boost::urls::parse_uri_reference(loc->second);
  if (!base || !ref) throw HttpClientError("invalid redirect location: " + loc->second);
  boost::urls::url dest;
  auto r = boost::urls::resolve(*base, *ref, dest);
  if (!r) throw HttpClientError("invalid redirect location: " + loc->second);
  // The fragment is dropped because it is never sent to a server.
  dest.remove_fragment();
  return std::string(dest.buffer());
}

// Adjusts `req` for the next hop of a redirect from `from` with `status`.
void follow(HttpClientRequest& req, const Url& from, int status, std::string location) {
  // A 303 turns the request into a bodyless GET; 301, 302, 307 and 308 keep the method and body.
  if (status == 303 && req.method != "HEAD") {
    req.method = "GET";
    req.body.clear();
    req.headers.erase("Content-Type");
    req.headers.erase("Content-Length");
  }
  auto to = parse_url(location);
  // Credentials meant for one host are not handed to another one it redirects to.
  if (to.host != from.host || to.scheme != from.scheme || to.port != from.port) {
    req.headers.erase("Authorization");
    req.headers.erase("Cookie");
  }
  req.url = std::move(location);
}

class BeastHttpStream : public HttpStream {
 public:
  BeastHttpStream(std::unique_ptr<Connection> conn, Clock::duration timeout)
      : conn_(std::move(conn)), timeout_(timeout) {
    // No total body limit: the stream body is consumed piece by piece instead of being stored.
    parser_.body_limit(boost::none);
    parser_.header_limit(kMaxHeader);
  }
  // conn_ is set in the constructor, so the connection is always closed when the stream goes away.
  ~BeastHttpStream() override { conn_->close(); }

  // Reads the status line and headers.
  Awaitable<void> read_header(Clock::time_point deadline, bool head) {
    // For HEAD the parser must not wait for the body the headers announce.
    if (head) parser_.skip(true);
    conn_->tcp().expires_at(deadline);
    auto [ec, n] = co_await std::visit(
        [&](auto& s) { return http::async_read_header(s, buffer_, parser_, asio::as_tuple(asio::use_awaitable)); },
        conn_->stream);
    if (ec) fail("reading the response", ec);
    status_ = parser_.get().result_int();
    headers_ = to_headers(parser_.get().base());
    // done_ is already true when no body follows, as for HEAD or a zero Content-Length.
    done_ = parser_.is_done();
  }

  Awaitable<std::optional<std::string>> read_line() override {
    for (;;) {
      // Searching from scanned_ avoids rescanning bytes already known to hold no line end.
      auto pos = pending_.find_first_of("\r\n", scanned_);
      if (pos != std::string::npos) {
        std::size_t end = pos + 1;
        if (pending_[pos] == '\r') {
          // A CR at the end of what arrived may still be followed by its LF.
          if (end == pending_.size() && !done_) {
            // With pending_ "abc\r", scanned_ becomes 3 so the next search starts at the CR; after
            // fill brings "\ndef", "abc" is returned and both "\r\n" are removed.
            scanned_ = pos;
            co_await fill();
            continue;
          }
          // A lone CR also ends a line; CR followed by LF consumes both.
          if (end < pending_.size() && pending_[end] == '\n') ++end;
        }
        std::string line = pending_.substr(0, pos);
        pending_.erase(0, end);
        scanned_ = 0;
        co_return line;
      }
      scanned_ = pending_.size();
      if (done_) {
        if (pending_.empty()) co_return std::nullopt;
        scanned_ = 0;
        // A last piece without a line end is returned as the final line.
        co_return std::exchange(pending_, {});
      }
      co_await fill();
    }
  }

  Awaitable<std::string> read_all() {
    while (!done_) co_await fill();
    scanned_ = 0;
    co_return std::exchange(pending_, {});
  }

 private:
  // Appends the next piece of the body to `pending_`, or marks the end.
  Awaitable<void> fill() {
    if (parser_.is_done()) {
      done_ = true;
      co_return;
    }
    // With a buffer_body the parser writes straight into this chunk and lowers body.size by what
    // it wrote, so sizeof chunk - body.size is the count received: 16384 - 12000 = 4384 bytes.
    char chunk[16 * 1024];
    auto& body = parser_.get().body();
    body.data = chunk;
    body.size = sizeof chunk;
    // Each body read gets the full timeout afresh, unlike the single deadline of the header read.
    conn_->tcp().expires_after(timeout_);
    auto [ec, n] = co_await std::visit(
        [&](auto& s) { return http::async_read_some(s, buffer_, parser_, asio::as_tuple(asio::use_awaitable)); },
        conn_->stream);
    // need_buffer only means the chunk is full, which is not an error.
    if (ec && ec != http::error::need_buffer) fail("reading the response body", ec);
    pending_.append(chunk, sizeof chunk - body.size);
    // The pointer to the local chunk is cleared before the chunk goes out of scope.
    body.data = nullptr;
    body.size = 0;
    if (parser_.is_done()) done_ = true;
  }

  std::unique_ptr<Connection> conn_;
  Clock::duration timeout_;
  beast::flat_buffer buffer_;
  http::response_parser<http::buffer_body> parser_;
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line end
  bool done_ = false;
};

}  // namespace

Url parse_url(const std::string& text) {
  auto r = boost::urls::parse_uri(text);
  if (!r) throw HttpClientError("invalid URL: " + text);
  Url url;
  url.scheme = to_lower(r->scheme());
  if (!r->has_authority() || r->host_address().empty()) throw HttpClientError("URL without a host: " + text);
  url.host = r->host_address();
  if (r->has_port()) {
    auto p = r->port();
    // An empty port ("host:") and port 0 are refused.
    if (p.empty() || r->port_number() == 0) throw HttpClientError("invalid port in URL: " + text);
    url.port = r->port_number();
  } else if (url.scheme == "http" || url.scheme == "ws") {
    url.port = 80;
  } else if (url.scheme == "https" || url.scheme == "wss") {
    url.port = 443;
  } else {
    // Any other scheme must give its port explicitly.
    throw HttpClientError("URL without a port: " + text);
  }
  // Path and query stay percent-encoded, as they go out on the wire.
  url.target = std::string(r->encoded_path());
  if (url.target.empty()) url.target = "/";
  if (r->has_query()) url.target += "?" + std::string(r->encoded_query());
  return url;
}

std::optional<std::string> HttpClientResponse::header(const std::string& name) const {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

Json HttpClientResponse::json() const { return Json::parse(body); }

Awaitable<HttpClientResponse> http_fetch(HttpClientRequest req) {
  // The deadline is set once, so all redirect hops share one timeout.
  const auto deadline = Clock::now() + req.timeout;
  for (int hops = 0;; ++hops) {
    auto url = parse_url(req.url);
    if (url.scheme != "http" && url.scheme != "https") throw HttpClientError("unsupported URL scheme: " + url.scheme);
    auto conn = co_await open_connection(url, deadline);
    auto msg = build_request(req, url);
    co_await write_request(*conn, msg, deadline);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    parser.header_limit(kMaxHeader);
    if (msg.method() == http::verb::head) parser.skip(true);
    conn->tcp().expires_at(deadline);
    auto [ec, n] = co_await std::visit(
        [&](auto& s) { return http::async_read(s, buffer, parser, asio::as_tuple(asio::use_awaitable)); },
        conn->stream);
    // The connection is closed right after the read whether or not it succeeded; it is never
    // reused.
    conn->close();
    if (ec) fail("reading the response from " + url.host, ec);

    auto& res = parser.get();
    HttpClientResponse out;
    out.status = res.result_int();
    out.headers = to_headers(res.base());
    if (req.follow_redirects) {
      if (auto next = redirect_target(req.url, out.status, out.headers)) {
        // hops counts redirects already followed: with max_redirects 5, five are followed and a
        // sixth redirect answer throws.
        if (hops >= req.max_redirects) throw HttpClientError("too many redirects from " + req.url);
        follow(req, url, out.status, std::move(*next));
        continue;
      }
    }
    // A redirect answer's body is discarded; only the last answer's body is returned.
    out.body = std::move(res.body());
    co_return out;
  }
}

Awaitable<HttpClientResponse> http_post_json(std::string url, const Json& body, Headers headers,
                                             Clock::duration timeout) {
  HttpClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.headers["Content-Type"] = "application/json";
  req.body = body.dump();
  req.timeout = timeout;
  // Not a coroutine: it returns http_fetch's awaitable directly, with the request moved into it.
  return http_fetch(std::move(req));
}

Awaitable<HttpClientResponse> http_get(std::string url, Headers headers, Clock::duration timeout) {
  HttpClientRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.timeout = timeout;
  return http_fetch(std::move(req));
}

Awaitable<std::unique_ptr<HttpStream>> http_open_stream(HttpClientRequest req) {
  for (int hops = 0;; ++hops) {
    // Unlike http_fetch, each hop gets a fresh deadline.
    const auto deadline = Clock::now() + req.timeout;
    auto url = parse_url(req.url);
    if (url.scheme != "http" && url.scheme != "https") throw HttpClientError("unsupported URL scheme: " + url.scheme);
    auto conn = co_await open_connection(url, deadline);
    auto msg = build_request(req, url);
    co_await write_request(*conn, msg, deadline);
    // On a redirect the stream is destroyed at continue, which closes its connection.
    auto stream = std::make_unique<BeastHttpStream>(std::move(conn), req.timeout);
    co_await stream->read_header(deadline, msg.method() == http::verb::head);
    if (req.follow_redirects) {
      if (auto next = redirect_target(req.url, stream->status(), stream->headers())) {
        if (hops >= req.max_redirects) throw HttpClientError("too many redirects from " + req.url);
        follow(req, url, stream->status(), std::move(*next));
        continue;
      }
    }
    co_return stream;
  }
}

Awaitable<std::optional<SseEvent>> HttpStream::read_event() {
  SseEvent ev;
  bool has_data = false;
  bool has_field = false;
  for (;;) {
    // A blank line ends an event only if some field was seen; "data: a", "data: b", "" gives data
    // "a\nb".
    auto line = co_await read_line();
    // An event cut off by the end of the body is incomplete and dropped.
    if (!line) co_return std::nullopt;
    if (line->empty()) {
      if (has_field) co_return ev;
      continue;
    }
    if ((*line)[0] == ':') continue;  // a comment, often a keep-alive
    std::string_view field = *line;
    std::string_view value;
    // A line without a colon is a field name with an empty value, so "data" alone adds an empty
    // data line.
    if (auto colon = field.find(':'); colon != std::string_view::npos) {
      value = field.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      field = field.substr(0, colon);
    }
    if (field == "data") {
      if (has_data) ev.data += '\n';
      ev.data += value;
      has_data = true;
      has_field = true;
    } else if (field == "event") {
      ev.event = value;
      has_field = true;
    } else if (field == "id") {
      // An id containing NUL is ignored but still counts as a field.
      if (value.find('\0') == std::string_view::npos) ev.id = value;
      has_field = true;
    }
    // "retry" and unknown fields carry nothing a reader here uses.
  }
}

Awaitable<std::string> HttpStream::read_rest() {
  // The Beast stream returns its remaining body as received, keeping the original line ends.
  if (auto* beast_stream = dynamic_cast<BeastHttpStream*>(this)) co_return co_await beast_stream->read_all();
  // Another implementation only offers lines; their ends come back as "\n".
  std::string out;
  while (auto line = co_await read_line()) {
    out += *line;
    out += '\n';
  }
  co_return out;
}

}  // namespace obrik::core
