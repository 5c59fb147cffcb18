#pragma once
// Request and answer records of the local HTTP API, as handlers see them (no Beast types here).
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/loop.h"
#include "core/websocket.h"

namespace obrik::core {

// Header names compared without regard to case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;

struct HttpRequest {
  std::string method;  // upper case
  std::string target;  // as received, with the query
  std::string path;    // decoded path, no query
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> path_params;
  Headers headers;
  std::string body;
  std::string peer;  // remote address

  std::optional<std::string> header(const std::string& name) const;
  std::optional<std::string> query_param(const std::string& name) const;
  const std::string& param(const std::string& name) const;  // a path parameter (must exist)

  // The body as a JSON object. Refuses a non-JSON content type with 415 and a body that is not
  // a JSON object with 422.
  const Json& json() const;
  // The body as any JSON value (422 when it is not JSON); same content-type rule.
  const Json& json_value() const;

 private:
  mutable std::optional<Json> parsed_;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpResponse json(const Json& value, int status = 200);
  static HttpResponse text(std::string body, int status = 200, std::string content_type = "text/plain; charset=utf-8");
};

// An error a handler throws to answer `{"detail": detail}` with `status`.
struct HttpError : std::runtime_error {
  HttpError(int status, Json detail);
  HttpError(int status, const std::string& message) : HttpError(status, Json(message)) {}
  HttpError(int status, const char* message) : HttpError(status, Json(message)) {}
  int status;
  Json detail;
};

// Quoted integer query parameter with a default; 422 when present and not an integer.
long long query_int(const HttpRequest& req, const std::string& name, long long fallback);

}  // namespace obrik::core
