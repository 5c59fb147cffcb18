/*
 * A client for a memory service reached by POSTing JSON to /mcp/tools/{tool}, with the API key in
 * a header. The remember and recall methods build the request body and return coroutines that
 * swallow every failure, logging a warning. When the client is not enabled they return
 * already-finished tasks that send nothing.
 */
#include "memory/recallo_client.h"

#include "core/http_client.h"
#include "core/log.h"
#include "daemon/config.h"

namespace obrik::memory {
namespace {

auto memory_log() { return core::logger("memory"); }

// Each call opens its own connection: the service is called rarely, and a stale pooled connection
// would only add a failure mode.
Awaitable<core::HttpClientResponse> post_tool(const std::string& base_url, const std::string& api_key,
                                              const std::string& tool, const Json& body) {
  core::HttpClientRequest req;
  req.method = "POST";
  req.url = base_url + "/mcp/tools/" + tool;
  req.headers["X-API-Key"] = api_key;
  req.headers["Content-Type"] = "application/json";
  req.body = body.dump();
  req.timeout = 10s;
  auto resp = co_await core::http_fetch(std::move(req));
  // Non-2xx statuses become exceptions, which both callers catch and log.
  if (resp.status < 200 || resp.status > 299) throw std::runtime_error("HTTP " + std::to_string(resp.status));
  co_return resp;
}

// Any failure only logs a warning, so a caller's co_await never throws.
Awaitable<void> remember_at(std::string base_url, std::string api_key, Json body) {
  try {
    co_await post_tool(base_url, api_key, "remember", body);
  } catch (const std::exception& e) {
    memory_log()->warn("Failed to store memory in Recallo: {}", e.what());
  }
}

Awaitable<std::vector<Json>> recall_at(std::string base_url, std::string api_key, Json body) {
  std::vector<Json> memories;
  try {
    auto resp = co_await post_tool(base_url, api_key, "recall", body);
    Json answer = resp.json();
    // A non-object answer is treated as a failure and yields an empty list.
    if (!answer.is_object()) throw std::runtime_error("the answer is not a JSON object");
    auto it = answer.find("memories");
    if (it != answer.end() && it->is_array()) {
      // Entries that are not JSON objects are skipped, not rejected.
      for (const Json& m : *it)
        if (m.is_object()) memories.push_back(m);
    }
  } catch (const std::exception& e) {
    memory_log()->warn("Failed to recall memories from Recallo: {}", e.what());
    // Partial results collected before an exception are discarded, so a failed call always returns
    // an empty list.
    memories.clear();
  }
  co_return memories;
}

}  // namespace

// Trailing slashes are stripped here so that appending "/mcp/tools/..." yields exactly one
// separator.
RecalloClient::RecalloClient(std::string base_url, std::string api_key)
    : base_url_(std::move(base_url)), api_key_(std::move(api_key)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

Awaitable<void> RecalloClient::remember(std::string text, std::vector<std::string> ns, std::string memory_type,
                                        std::string durability) const {
  if (!enabled()) return []() -> Awaitable<void> { co_return; }();
  Json body{{"text", std::move(text)},
            {"memory_type", std::move(memory_type)},
            {"durability", std::move(durability)},
            {"namespace", std::move(ns)}};
  // remember_at takes its strings by value, so the coroutine frame holds copies and does not refer
  // back to this client after it returns.
  return remember_at(base_url_, api_key_, std::move(body));
}

Awaitable<std::vector<Json>> RecalloClient::recall(std::string query, std::vector<std::string> ns, int limit) const {
  if (!enabled()) return []() -> Awaitable<std::vector<Json>> { co_return std::vector<Json>{}; }();
  Json body{{"query", std::move(query)}, {"limit", limit}, {"namespace", std::move(ns)}};
  // The limit is sent unchecked, and an empty namespace vector is sent as an empty JSON array.
  return recall_at(base_url_, api_key_, std::move(body));
}

RecalloClient get_recallo_client(const std::optional<std::string>& project_id) {
  // The settings depend on project_id, so each project may get its own URL and key.
  auto settings = daemon::ConfigStore::global().recallo_client_settings(project_id);
  return RecalloClient(settings.api_url, settings.api_key);
}

}  // namespace obrik::memory
