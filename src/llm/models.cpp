/*
 * Fetches the model ids Anthropic's API lists and caches them in one process-wide catalogue,
 * stamped with the wall-clock time the fetch began. The resolve method checks a requested id
 * against that set and falls back to FALLBACK_MODEL. The free functions forward to the shared
 * catalogue.
 */
#include "llm/models.h"

#include <chrono>

#include "core/http_client.h"
#include "core/log.h"
#include "keys/service_urls.h"

namespace obrik::llm {
namespace {

auto models_log() { return core::logger("models"); }

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The ids of the first page of Anthropic's model listing.
Awaitable<std::set<std::string>> fetch_model_ids(std::string api_key) {
  core::HttpClientRequest req;
  req.url = keys::anthropic_base_url() + "/v1/models";
  req.headers["x-api-key"] = api_key;
  req.headers["anthropic-version"] = "2023-06-01";
  req.headers["User-Agent"] = "obrik-daemon/1.0";
  req.timeout = 30s;
  auto resp = co_await core::http_fetch(std::move(req));
  if (resp.status < 200 || resp.status > 299) throw std::runtime_error("HTTP " + std::to_string(resp.status));
  Json body = resp.json();
  std::set<std::string> ids;
  // A missing "data" or "id" field throws, and valid_models catches it like an HTTP failure.
  for (const Json& m : body.at("data")) ids.insert(m.at("id").get<std::string>());
  co_return ids;
}

}  // namespace

std::string map_anthropic_model_alias(const std::string& model_id) { return model_id; }

// A null clock is replaced by the system clock, so now_ is always callable.
ModelCatalogue::ModelCatalogue(WallClock now) : now_(now ? std::move(now) : WallClock(system_seconds)) {}

Awaitable<std::set<std::string>> ModelCatalogue::valid_models(std::string api_key) {
  // The cache is used while it is non-empty and its age is below the TTL. For example, if it was
  // filled at 1000 s, a call at 4599 s hits the cache, and a call at 4600 s fetches again. An
  // empty cache always fetches.
  if (!ids_.empty() && now_() - filled_at_ < CACHE_TTL_SECONDS) co_return ids_;
  // The time is captured before the await, so the cache's age counts from when the request
  // started.
  const double started = now_();
  try {
    auto ids = co_await fetch_model_ids(std::move(api_key));
    ids_ = std::move(ids);
    filled_at_ = started;
    models_log()->debug("[model_cache] Refreshed {} Anthropic models", ids_.size());
  } catch (const std::exception& e) {
    models_log()->warn("[model_cache] Failed to refresh Anthropic model list: {}", e.what());
  }
  // On failure, ids_ and filled_at_ are left unchanged. The stale or empty set is returned, and
  // the next call tries again.
  co_return ids_;
}

Awaitable<std::string> ModelCatalogue::resolve(std::string model_id, std::string api_key) {
  auto ids = co_await valid_models(std::move(api_key));
  if (ids.contains(model_id)) co_return model_id;
  std::string mapped = map_anthropic_model_alias(model_id);
  if (ids.contains(mapped)) {
    models_log()->info("[model_resolver] Mapped legacy ID {} \u2192 {}", model_id, mapped);
    co_return mapped;
  }
  models_log()->warn(
      "[model_resolver] Model {} (mapped={}) not found in Anthropic's available models ({} cached). Using "
      "fallback {}.",
      model_id, mapped, ids.size(), FALLBACK_MODEL);
  co_return FALLBACK_MODEL;
}

ModelCatalogue& model_catalogue() {
  // A function-local static is built on first use and shared by both shorthands below.
  static ModelCatalogue catalogue;
  return catalogue;
}

Awaitable<std::set<std::string>> get_valid_anthropic_models(std::string api_key) {
  co_return co_await model_catalogue().valid_models(std::move(api_key));
}

Awaitable<std::string> resolve_anthropic_model(std::string model_id, std::string api_key) {
  co_return co_await model_catalogue().resolve(std::move(model_id), std::move(api_key));
}

}  // namespace obrik::llm
