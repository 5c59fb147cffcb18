#pragma once
// A local stand-in for the outside HTTP APIs the daemon calls with keys (Anthropic's and OpenAI's
// model listings, Ollama's tag list, Recallo's memory tools). It runs on the core HttpServer on
// 127.0.0.1 and core::event_loop(), records every request, and answers each method and path with
// a scripted answer, a function of the request, or no answer at all (a hanging service).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "core/json.h"

namespace obrik::test {

class ApiStandIn {
 public:
  struct Request {
    std::string method;
    std::string path;  // decoded, without the query
    std::string target;
    core::Headers headers;
    std::string body;
    Json json() const;  // the body parsed (null when it is not JSON)
    std::string header(const std::string& name) const;  // "" when absent
  };
  using Responder = std::function<core::HttpResponse(const Request&)>;

  ApiStandIn();
  // Stops listening; requests still hanging are let go.
  ~ApiStandIn();
  ApiStandIn(const ApiStandIn&) = delete;
  ApiStandIn& operator=(const ApiStandIn&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // From now on `method` `path` is answered by `responder`, with `status` and `body`, or never.
  void on(const std::string& method, const std::string& path, Responder responder);
  void answer(const std::string& method, const std::string& path, int status, Json body);
  void answer_text(const std::string& method, const std::string& path, int status, std::string body,
                   std::string content_type = "text/plain");
  void hang(const std::string& method, const std::string& path);
  // Answers every method and path nothing above names (404 {"detail": "Not Found"} until set).
  void otherwise(Responder responder);

  const std::vector<Request>& requests() const;
  // Requests received for `method` `path`.
  std::vector<Request> requests_to(const std::string& method, const std::string& path) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Anthropic's GET /v1/models: accepts `key` in x-api-key (with an anthropic-version header) and
// lists `ids`; any other key gets 401 with Anthropic's error body.
void serve_anthropic_models(ApiStandIn& api, std::string key, std::vector<std::string> ids);
// OpenAI's GET /v1/models with "Authorization: Bearer <key>".
void serve_openai_models(ApiStandIn& api, std::string key, std::vector<std::string> ids);
// Ollama's GET /api/tags listing `names`; with `key`, only "Authorization: Bearer <key>" is let in
// (Ollama's cloud), without it anyone (a local server).
void serve_ollama_tags(ApiStandIn& api, std::vector<std::string> names, std::optional<std::string> key = {});
// Recallo's POST /mcp/tools/remember and /mcp/tools/recall for X-API-Key `key`; recall answers
// {"memories": memories}.
void serve_recallo(ApiStandIn& api, std::string key, std::vector<Json> memories);

}  // namespace obrik::test
