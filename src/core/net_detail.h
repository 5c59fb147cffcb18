#pragma once
// Pieces the outgoing HTTP and WebSocket clients share: name resolution bounded by a deadline and
// the TLS client settings. Internal to core; no TLS headers here so that including it stays cheap.
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <string>
#include <utility>

#include "core/http_client.h"
#include "core/loop.h"

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace obrik::core::detail {

using ResolveResult = std::pair<asio::ip::tcp::resolver::results_type, boost::system::error_code>;

// Resolves `host`; nullopt when `deadline` passed first.
Awaitable<std::optional<ResolveResult>> resolve(asio::any_io_executor ex, const std::string& host, std::uint16_t port,
                                                Clock::time_point deadline);

// The client TLS context: peers are verified against the bundle named by SSL_CERT_FILE when that
// is set, else against the system's CAs. Rebuilt when SSL_CERT_FILE changes. Throws
// HttpClientError when the bundle cannot be loaded.
asio::ssl::context& tls_client_context();

// The Host field for `url`: the port only when it is not the scheme's default.
std::string host_field(const Url& url);

// Sends small writes at once (no Nagle delay): requests, relay frames and keystrokes are small
// and waited for. Best effort; a socket that refuses keeps working.
void set_no_delay(asio::ip::tcp::socket& socket);

// Names the server for SNI (unless `host` is an address). Host-name verification is set by the caller.
boost::system::error_code prepare_tls_client(ssl_st* ssl, const std::string& host);

}  // namespace obrik::core::detail
