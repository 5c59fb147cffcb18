/*
 * A CloudClient carries a base URL, fixed headers, a timeout and a redirect flag; the factories
 * set the credential header, the chaining setters adjust the rest, and every verb funnels into
 * send. That builds one request, awaits core::http_fetch and wraps status, raw body and a lenient
 * JSON parse into a CloudResponse.
 */
#include "cloud/rest.h"

#include "core/http_client.h"
#include "daemon/config.h"

namespace obrik::cloud {

CloudClient CloudClient::from_config() {
  const auto& cloud = daemon::get_config().cloud;
  return CloudClient(cloud.api_url, cloud.token);
}

CloudClient CloudClient::for_callback(std::string base_url, std::string callback_token) {
  CloudClient c(std::move(base_url), std::nullopt);
  // The header is set even for an empty token, but only a non-empty one counts as a credential for
  // configured().
  c.has_credential_ = !callback_token.empty();
  c.headers_["x-callback-token"] = std::move(callback_token);
  return c;
}

CloudClient::CloudClient(std::string base_url, std::optional<std::string> bearer_token)
    : base_url_(std::move(base_url)) {
  // An absent or empty bearer token adds no Authorization header and leaves configured() false.
  if (bearer_token && !bearer_token->empty()) {
    headers_["Authorization"] = "Bearer " + *bearer_token;
    has_credential_ = true;
  }
}

CloudClient& CloudClient::with_agent_run(std::string run_id) {
  headers_["x-agent-run-id"] = std::move(run_id);
  return *this;
}

CloudClient& CloudClient::with_timeout(Clock::duration timeout) {
  timeout_ = timeout;
  return *this;
}

CloudClient& CloudClient::follow_redirects(bool follow) {
  follow_redirects_ = follow;
  return *this;
}

bool CloudClient::configured() const { return !base_url_.empty() && has_credential_; }

std::string CloudClient::url(const std::string& path) const {
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (path.empty()) return base;
  return path.front() == '/' ? base + path : base + "/" + path;
}

Awaitable<CloudResponse> CloudClient::get(const std::string& path) const { return send("GET", path, std::nullopt); }
Awaitable<CloudResponse> CloudClient::post(const std::string& path, const Json& body) const {
  return send("POST", path, body);
}
Awaitable<CloudResponse> CloudClient::put(const std::string& path, const Json& body) const {
  return send("PUT", path, body);
}
Awaitable<CloudResponse> CloudClient::patch(const std::string& path, const Json& body) const {
  return send("PATCH", path, body);
}

Awaitable<CloudResponse> CloudClient::send(std::string method, std::string path, std::optional<Json> body) const {
  core::HttpClientRequest req;
  req.method = method;
  req.url = url(path);
  req.headers = headers_;
  req.headers["Accept"] = "application/json";
  if (body) {
    req.headers["Content-Type"] = "application/json";
    // Compact output; invalid UTF-8 is replaced rather than thrown on.
    req.body = body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  req.timeout = timeout_;
  req.follow_redirects = follow_redirects_;
  auto answer = co_await core::http_fetch(std::move(req));
  CloudResponse out;
  out.status = answer.status;
  out.body = std::move(answer.body);
  if (!out.body.empty()) out.json = Json::parse(out.body, nullptr, /*allow_exceptions=*/false);
  // A failed non-throwing parse yields a discarded value; mapping it to null makes a non-JSON body
  // look like an empty one.
  if (out.json.is_discarded()) out.json = nullptr;
  co_return out;
}

std::string path_segment(const std::string& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : id) {
    // ':' and '@' are kept as well, being allowed inside a segment; every other byte, including
    // '/' and each UTF-8 byte, becomes uppercase %XX, so "a/b" gives "a%2Fb".
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '_' || c == '.' || c == '~' || c == ':' || c == '@';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  // "." and ".." are path steps, not names.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

}  // namespace obrik::cloud
