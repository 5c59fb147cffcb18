/*
 * Helpers shared by the outgoing clients: name resolution bounded by a deadline, a cached TLS
 * client context, the Host field value, SNI setup and TCP_NODELAY. resolve races a timer against
 * the resolver through a State object that both hold. tls_client_context builds its context on
 * first use and builds a new one when SSL_CERT_FILE changes, keeping the older ones alive.
 */
#include "core/net_detail.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/http_client.h"

namespace obrik::core::detail {

using boost::system::error_code;
using tcp = asio::ip::tcp;

Awaitable<std::optional<ResolveResult>> resolve(asio::any_io_executor ex, const std::string& host, std::uint16_t port,
                                                Clock::time_point deadline) {
  // Shared with the timer's handler, which may run after this frame is gone.
  struct State {
    explicit State(asio::any_io_executor ex) : resolver(ex) {}
    tcp::resolver resolver;
    bool expired = false;
  };
  auto state = std::make_shared<State>(ex);
  asio::steady_timer timer(ex, deadline);
  // A cancelled timer (the cancel after resolution) reports an error and leaves expired alone; an
  // expiry cancels the resolver, so async_resolve ends with operation_aborted.
  timer.async_wait([state](error_code ec) {
    if (ec) return;
    state->expired = true;
    state->resolver.cancel();
  });
  auto [ec, results] =
      co_await state->resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
  timer.cancel();
  if (state->expired) co_return std::nullopt;
  // Resolver failures other than the deadline come back in the pair's error_code, not as an
  // exception.
  co_return ResolveResult{std::move(results), ec};
}

asio::ssl::context& tls_client_context() {
  struct Cached {
    std::unique_ptr<asio::ssl::context> ctx;
    std::optional<std::string> bundle;
  };
  static Cached cached;
  // Connections opened with an earlier context may still be alive; it is small, keep it.
  static std::vector<std::unique_ptr<asio::ssl::context>> retired;
  const char* env = std::getenv("SSL_CERT_FILE");
  // An empty SSL_CERT_FILE counts as unset, so the system CAs are used.
  std::optional<std::string> bundle = env && *env ? std::optional<std::string>(env) : std::nullopt;
  // Equal when both name the same file or both are nullopt.
  if (cached.ctx && cached.bundle == bundle) return *cached.ctx;

  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
  // Disabling SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and later.
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  error_code ec;
  if (bundle) {
    ctx->load_verify_file(*bundle, ec);
    // Throwing here leaves the cache untouched, so the previous context stays in use and the next
    // call tries to load the bundle again.
    if (ec) throw HttpClientError("cannot load the CA bundle " + *bundle + ": " + ec.message());
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) throw HttpClientError("cannot load the system CAs: " + ec.message());
  }
  ctx->set_verify_mode(asio::ssl::verify_peer);
  if (cached.ctx) retired.push_back(std::move(cached.ctx));
  cached.ctx = std::move(ctx);
  cached.bundle = std::move(bundle);
  return *cached.ctx;
}

std::string host_field(const Url& url) {
  // IPv6 literals are bracketed: host ::1, port 8080, scheme http gives [::1]:8080, while
  // example.org over https on 443 gives just example.org.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  bool default_port = (url.port == 80 && (url.scheme == "http" || url.scheme == "ws")) ||
                      (url.port == 443 && (url.scheme == "https" || url.scheme == "wss"));
  if (!default_port) host += ":" + std::to_string(url.port);
  return host;
}

error_code prepare_tls_client(ssl_st* ssl, const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  if (!ec) return {};  // SNI carries names only
  if (!SSL_set_tlsext_host_name(ssl, host.c_str())) {
    // The reason is taken from OpenSSL's error queue and reported in Asio's SSL category.
    return error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category());
  }
  return {};
}

void set_no_delay(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
}

}  // namespace obrik::core::detail
