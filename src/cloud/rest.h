#pragma once
// Calls of the cloud's REST API. One place for its conventions: JSON bodies and answers, the
// bearer token, the callback token of execution reports, the agent-run header of plan-agent tool
// calls, time-outs. Callers decide what a failure means (most cloud calls only report, and log).
#include <optional>
#include <string>

#include "core/http.h"
#include "core/json.h"
#include "core/loop.h"

namespace obrik::cloud {

// One answer of the cloud.
struct CloudResponse {
  int status = 0;
  std::string body;
  // The body as JSON; null when it is empty or not JSON.
  Json json;
  bool ok() const { return status >= 200 && status < 300; }
};

// A client for one base URL with one set of credentials. Cheap to copy.
class CloudClient {
 public:
  // cloud.api_url with "Authorization: Bearer {cloud.token}".
  static CloudClient from_config();
  // An execution's callbacks: its own base URL and "x-callback-token".
  static CloudClient for_callback(std::string base_url, std::string callback_token);
  CloudClient(std::string base_url, std::optional<std::string> bearer_token);

  // Plan-agent tool calls name their run in "x-agent-run-id".
  CloudClient& with_agent_run(std::string run_id);
  CloudClient& with_timeout(Clock::duration timeout);
  CloudClient& follow_redirects(bool follow = true);

  // A base URL and a credential are both there (calls without them are pointless).
  bool configured() const;
  const std::string& base_url() const { return base_url_; }
  // base URL + path, with exactly one "/" between them.
  std::string url(const std::string& path) const;

  // Throw core::HttpClientError (or core::HttpTimeout) when the cloud cannot be reached; any
  // HTTP status is an answer.
  Awaitable<CloudResponse> get(const std::string& path) const;
  Awaitable<CloudResponse> post(const std::string& path, const Json& body) const;
  Awaitable<CloudResponse> put(const std::string& path, const Json& body) const;
  Awaitable<CloudResponse> patch(const std::string& path, const Json& body) const;
  // Parameters by value: the answer is awaited after the caller's temporaries are gone.
  Awaitable<CloudResponse> send(std::string method, std::string path, std::optional<Json> body) const;

 private:
  std::string base_url_;
  core::Headers headers_;
  bool has_credential_ = false;
  Clock::duration timeout_ = 30s;
  bool follow_redirects_ = false;
};

// An id from the cloud placed in a path: percent-encoded so it stays one path segment.
std::string path_segment(const std::string& id);

}  // namespace obrik::cloud
