/*
 * Runs a scriptable HTTP/HTTPS and WebSocket server on a loopback port for tests. start() binds an
 * acceptor and spawns accept_loop, which runs each connection through serve(), doing the TLS
 * handshake first when an identity was given. serve() reads one request, records it, dispatches on
 * its path to a WebSocket behaviour, a handler route or a 404, and then ends the connection, so
 * each connection carries exactly one request. Handlers reply through StubReply, whose helpers
 * frame raw HTTP/1.1 bytes. Each live session registers a closer in State::open so the destructor
 * can cut it off, and make_self_signed_identity produces the certificate a TLS server uses.
 */
#include "support/stub_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>

#include "core/util.h"

namespace obrik::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// as_tuple makes each await return the error code with the result instead of throwing, so every
// step checks `ec` itself.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::string reason_phrase(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  // Falls back to "Status" when Beast gives no phrase for the code.
  return text.empty() ? "Status" : std::string(text);
}

// Fields are written in the order given, and the returned block ends with the blank line that
// closes the head.
std::string head(int status, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  for (const auto& [name, value] : fields) out += name + ": " + value + "\r\n";
  return out + "\r\n";
}

}  // namespace

struct StubServer::State {
  explicit State(asio::any_io_executor ex) : acceptor(ex) {}

  tcp::acceptor acceptor;
  // Engaged only for a TLS server; url() and ws_url() pick https or wss from it.
  std::optional<ssl::context> tls;
  // Keyed by path without the query, and matched only exactly.
  std::map<std::string, StubHandler> routes;
  std::map<std::string, StubWsBehaviour> ws_routes;
  std::vector<StubRequest> requests;
  std::vector<core::WsMessage> ws_messages;
  std::vector<std::uint16_t> ws_close_codes;
  // Closers of the open connections, so that the server's end drops them.
  std::map<std::uint64_t, std::function<void()>> open;
  // Ids are never reused, so a finished session erasing its id can never remove a newer session's
  // closer.
  std::uint64_t next_id = 0;
};

namespace {

using StatePtr = std::shared_ptr<StubServer::State>;

// Registers a connection's closer for its lifetime.
class OpenConnection {
 public:
  OpenConnection(StatePtr st, std::function<void()> closer) : st_(std::move(st)), id_(st_->next_id++) {
    // The id is taken before the increment, so the first connection gets 0.
    st_->open[id_] = std::move(closer);
  }
  ~OpenConnection() { st_->open.erase(id_); }
  // The stream moves into the WebSocket wrapper, so the closer must be pointed at the wrapper, or
  // it would close a moved-from stream.
  void rebind(std::function<void()> closer) { st_->open[id_] = std::move(closer); }

 private:
  StatePtr st_;
  std::uint64_t id_;
};

// Reads and discards until any error, EOF or a close included. This holds a connection until the
// peer or a closer ends it.
template <class Stream>
Awaitable<void> read_until_gone(Stream& stream) {
  char scratch[4096];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (ec) co_return;
  }
}

// Holds a reference, so it is valid only while serve()'s stream lives.
template <class Stream>
class ReplyOn : public StubReply {
 public:
  explicit ReplyOn(Stream& stream) : stream_(stream) {}
  Awaitable<void> write(std::string bytes) override {
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::use_awaitable);
  }
  Awaitable<void> stall() override { co_await read_until_gone(stream_); }

 private:
  Stream& stream_;
};

// Closes the TCP socket beneath any TLS or WebSocket layers, which makes pending operations on the
// stream fail and their coroutines end.
template <class Stream>
void close_lowest(Stream& stream) {
  error_code ec;
  beast::get_lowest_layer(stream).socket().close(ec);
}

// Echo server: each message is recorded and sent back with the same text or binary type. A text
// message "close:N" closes with code N instead, and a close from the client has its code recorded.
template <class Stream>
Awaitable<void> websocket_session(StatePtr st, OpenConnection& reg, Stream stream, http::request<http::string_body> req,
                                  StubWsBehaviour behaviour) {
  websocket::stream<Stream> ws(std::move(stream));
  // `ws` lives in this frame, and serve() stays suspended awaiting this coroutine, so both the
  // reference and `reg` stay valid.
  reg.rebind([&ws] { close_lowest(ws); });
  auto [aec] = co_await ws.async_accept(req, tuple_awaitable);
  if (aec) co_return;
  if (!behaviour.answer_pings) {
    // Control frames are answered only while reading frames; reading the raw bytes answers none.
    co_await read_until_gone(beast::get_lowest_layer(ws));
    co_return;
  }
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
    if (ec) {
      // Only a clean close handshake from the client is recorded; other read errors end the
      // session unrecorded.
      if (ec == websocket::error::closed) st->ws_close_codes.push_back(static_cast<std::uint16_t>(ws.reason().code));
      co_return;
    }
    core::WsMessage msg{!ws.got_text(), beast::buffers_to_string(buf.data())};
    // The buffer is cleared, or the next read would append to this message.
    buf.consume(buf.size());
    st->ws_messages.push_back(msg);
    if (!msg.binary && msg.data.starts_with("close:")) {
      // "close:4001" gives code 4001, since substr(6) skips the prefix. Text after the prefix that
      // is not a number makes stoi throw.
      auto code = static_cast<std::uint16_t>(std::stoi(msg.data.substr(6)));
      co_await ws.async_close(websocket::close_reason(code), tuple_awaitable);
      co_return;
    }
    ws.binary(msg.binary);
    auto [wec, wn] = co_await ws.async_write(asio::buffer(msg.data), tuple_awaitable);
    if (wec) co_return;
  }
}

// Serves exactly one request, then ends the connection in a way that suits the stream type.
template <class Stream>
Awaitable<void> serve(StatePtr st, Stream stream) {
  OpenConnection reg(st, [&stream] { close_lowest(stream); });
  beast::flat_buffer buf;
  http::request_parser<http::string_body> parser;
  // 64 << 20 is 67,108,864 bytes, a 64 MiB body limit.
  parser.body_limit(64 << 20);
  auto [ec, n] = co_await http::async_read(stream, buf, parser, tuple_awaitable);
  if (ec) co_return;
  auto req = parser.release();

  StubRequest rec;
  rec.method = std::string(req.method_string());
  rec.target = std::string(req.target());
  // "/a?b=1" gives "/a". With no '?', find returns npos and the whole target is kept.
  rec.path = rec.target.substr(0, rec.target.find('?'));
  // A header that repeats keeps only its last value.
  for (const auto& f : req) rec.headers[std::string(f.name_string())] = std::string(f.value());
  rec.body = req.body();
  st->requests.push_back(rec);

  ReplyOn<Stream> reply(stream);
  // Upgrade requests look only in ws_routes and others only in routes, so one path can be
  // registered in both.
  if (websocket::is_upgrade(req)) {
    auto it = st->ws_routes.find(rec.path);
    if (it == st->ws_routes.end()) {
      co_await reply.send(404, "no such WebSocket", "text/plain");
    } else if (it->second.stall_handshake) {
      co_await reply.stall();
    } else if (it->second.refuse_status != 0) {
      co_await reply.send(it->second.refuse_status, "{\"detail\":\"refused\"}");
    } else {
      // The session takes over the stream and ends it itself, so the shutdown below is skipped.
      co_await websocket_session(st, reg, std::move(stream), std::move(req), it->second);
      co_return;
    }
  } else if (auto it = st->routes.find(rec.path); it != st->routes.end()) {
    // A copy: the handler may outlive a later change of the routes.
    auto handler = it->second;
    co_await handler(rec, reply);
  } else {
    co_await reply.send(404, "{\"detail\":\"Not Found\"}");
  }

  // Over TLS the server sends close_notify under a 2 s timer, so a client that never answers
  // cannot hang the coroutine. Over plain TCP it half-closes and drains until the client closes,
  // instead of closing outright, which could reset the connection before the reply is read.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    beast::get_lowest_layer(stream).expires_after(2s);
    co_await stream.async_shutdown(tuple_awaitable);
  } else {
    error_code sec;
    stream.socket().shutdown(tcp::socket::shutdown_send, sec);
    co_await read_until_gone(stream);
  }
}

Awaitable<void> serve_tls(StatePtr st, tcp::socket sock) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *st->tls);
  // The 10 s timer guards only the handshake and is cleared afterwards, so long stalls and streams
  // are not cut off.
  beast::get_lowest_layer(stream).expires_after(10s);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, tuple_awaitable);
  if (ec) co_return;  // a client that refused our certificate ends here
  beast::get_lowest_layer(stream).expires_never();
  co_await serve(st, std::move(stream));
}

Awaitable<void> accept_loop(StatePtr st) {
  for (;;) {
    auto [ec, sock] = co_await st->acceptor.async_accept(tuple_awaitable);
    // The open check comes before the error check, so the failed accept after the destructor
    // closes the acceptor ends the loop, while other errors only skip one accept.
    if (!st->acceptor.is_open()) co_return;
    if (ec) continue;
    auto ex = st->acceptor.get_executor();
    if (st->tls) {
      asio::co_spawn(ex, serve_tls(st, std::move(sock)), asio::detached);
    } else {
      asio::co_spawn(ex, serve(st, beast::tcp_stream(std::move(sock))), asio::detached);
    }
  }
}

StatePtr start(std::optional<ssl::context> tls) {
  // The State is shared with accept_loop, which keeps it alive while an accept is pending.
  auto st = std::make_shared<StubServer::State>(core::event_loop().get_executor());
  st->tls = std::move(tls);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  st->acceptor.open(ep.protocol());
  st->acceptor.set_option(tcp::acceptor::reuse_address(true));
  st->acceptor.bind(ep);
  st->acceptor.listen();
  asio::co_spawn(core::event_loop(), accept_loop(st), asio::detached);
  return st;
}

}  // namespace

// Content-Type, Content-Length and Connection: close are always sent, and `extra` follows. An
// extra field with one of those names is sent a second time rather than replacing it.
Awaitable<void> StubReply::send(int status, std::string body, std::string content_type, core::Headers extra) {
  std::vector<std::pair<std::string, std::string>> fields{
      {"Content-Type", content_type}, {"Content-Length", std::to_string(body.size())}, {"Connection", "close"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  co_await write(head(status, fields) + body);
}

// Only the head goes out here; the body follows through chunk() and end_chunked().
Awaitable<void> StubReply::start_chunked(int status, std::string content_type, core::Headers extra) {
  std::vector<std::pair<std::string, std::string>> fields{
      {"Content-Type", content_type}, {"Transfer-Encoding", "chunked"}, {"Connection", "close"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  co_await write(head(status, fields));
}

Awaitable<void> StubReply::chunk(std::string_view data) {
  if (data.empty()) co_return;  // an empty chunk would end the body
  char size[32];
  // The size is written in hex: 300 bytes go out as "12c\r\n", then the data, then "\r\n".
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  co_await write(std::string(size) + std::string(data) + "\r\n");
}

// A zero-size chunk followed by an empty trailer ends the body.
Awaitable<void> StubReply::end_chunked() { co_await write("0\r\n\r\n"); }

StubServer::StubServer() : state_(start(std::nullopt)) {}

StubServer::StubServer(const TlsIdentity& identity) {
  ssl::context ctx(ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(identity.cert_pem));
  ctx.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  state_ = start(std::move(ctx));
}

StubServer::~StubServer() {
  error_code ec;
  state_->acceptor.close(ec);
  // Closing may end a session and so erase from `open`: close from a copy.
  auto open = state_->open;
  for (auto& [id, close] : open) close();
}

std::uint16_t StubServer::port() const { return state_->acceptor.local_endpoint().port(); }

std::string StubServer::url(std::string_view path) const {
  return std::string(state_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

std::string StubServer::ws_url(std::string_view path) const {
  return std::string(state_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + std::string(path);
}

// This replaces any handler already set for the path; sessions already running keep their own
// copy.
void StubServer::route(std::string path, StubHandler handler) { state_->routes[std::move(path)] = std::move(handler); }

void StubServer::fixed(std::string path, int status, std::string body, std::string content_type, core::Headers extra) {
  // The lambda captures every argument by value, so each request gets the same reply.
  route(std::move(path),
        [=](const StubRequest&, StubReply& reply) { return reply.send(status, body, content_type, extra); });
}

void StubServer::redirect(std::string path, int status, std::string location) {
  route(std::move(path), [=](const StubRequest&, StubReply& reply) {
    return reply.send(status, "", "text/plain", {{"Location", location}});
  });
}

void StubServer::stall(std::string path) {
  route(std::move(path), [](const StubRequest&, StubReply& reply) { return reply.stall(); });
}

void StubServer::websocket(std::string path, StubWsBehaviour behaviour) {
  state_->ws_routes[std::move(path)] = behaviour;
}

const std::vector<StubRequest>& StubServer::requests() const { return state_->requests; }
const std::vector<core::WsMessage>& StubServer::ws_messages() const { return state_->ws_messages; }
const std::vector<std::uint16_t>& StubServer::ws_close_codes() const { return state_->ws_close_codes; }

TlsIdentity make_self_signed_identity(const std::filesystem::path& dir, const std::string& alt_names) {
  auto check = [](bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
  };
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // Version 2 is zero-based, so it means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  // The hash of a fresh uuid, masked to 31 bits, stays positive and fits a long, and it almost
  // surely differs between calls.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()),
                   static_cast<long>(std::hash<std::string>{}(core::new_uuid()) & 0x7fffffff));
  // Back-dated an hour so a clock running a little behind still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-issued.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] :
       {std::pair{NID_subject_alt_name, alt_names.c_str()}, std::pair{NID_basic_constraints, "critical,CA:TRUE"},
        std::pair{NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores its own copy, so the local extension is freed at once.
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signature");

  // Writes into a memory BIO and copies out the bytes it holds.
  auto pem = [&](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    check(write(bio.get()), "PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
  };
  TlsIdentity id;
  id.cert_pem = pem([&](BIO* b) { return PEM_write_bio_X509(b, cert.get()) == 1; });
  id.key_pem =
      pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; });
  // A uuid in the name keeps repeated calls in one directory from overwriting each other.
  id.cert_file = dir / ("stub-ca-" + core::new_uuid() + ".pem");
  std::ofstream(id.cert_file) << id.cert_pem;
  return id;
}

}  // namespace obrik::test
