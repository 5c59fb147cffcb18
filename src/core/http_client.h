#pragma once
// Outgoing HTTP(S): whole answers or streamed reading (lines, server-sent events). TLS is verified
// against the system's CAs, or the bundle named by SSL_CERT_FILE when set.
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http.h"

namespace obrik::core {

struct HttpClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  Clock::duration timeout = 30s;  // the whole exchange (for streams: connect and headers, then each read)
  bool follow_redirects = false;
  int max_redirects = 5;
};

struct HttpClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
  // The body parsed as JSON; throws when it is not JSON.
  Json json() const;
};

// Could not connect, TLS failed, the URL is invalid, or the answer was malformed.
struct HttpClientError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The time-out passed.
struct HttpTimeout : HttpClientError {
  using HttpClientError::HttpClientError;
};

Awaitable<HttpClientResponse> http_fetch(HttpClientRequest req);

// Shorthand for a JSON POST/GET.
Awaitable<HttpClientResponse> http_post_json(std::string url, const Json& body, Headers headers = {}, Clock::duration timeout = 30s);
Awaitable<HttpClientResponse> http_get(std::string url, Headers headers = {}, Clock::duration timeout = 30s);

struct SseEvent {
  std::string event;  // "" when the event had no "event:" field
  std::string data;   // "data:" lines joined by "\n"
  std::string id;
};

// An answer read as it arrives.
class HttpStream {
 public:
  virtual ~HttpStream() = default;
  int status() const { return status_; }
  const Headers& headers() const { return headers_; }
  // The next line without its line end; nullopt at the end of the body.
  virtual Awaitable<std::optional<std::string>> read_line() = 0;
  // The next server-sent event; nullopt at the end of the body.
  Awaitable<std::optional<SseEvent>> read_event();
  // The rest of the body.
  Awaitable<std::string> read_rest();

 protected:
  int status_ = 0;
  Headers headers_;
};

Awaitable<std::unique_ptr<HttpStream>> http_open_stream(HttpClientRequest req);

// Splits "scheme://host:port/path?query"; throws HttpClientError when it is not a URL.
struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};
Url parse_url(const std::string& url);

}  // namespace obrik::core
