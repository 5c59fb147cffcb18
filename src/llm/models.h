#pragma once
// The model catalogue: which model ids Anthropic's API currently offers, cached for an hour, and
// the mapping of a requested id to one that exists (with a fixed fallback).
#include <functional>
#include <set>
#include <string>

#include "core/loop.h"

namespace obrik::llm {

inline constexpr double CACHE_TTL_SECONDS = 3600;  // `_CACHE_TTL_SECONDS`
inline constexpr const char* FALLBACK_MODEL = "claude-sonnet-4-6";  // `_FALLBACK_MODEL`

// The alias table (`_ANTHROPIC_MODEL_MAP`, empty: every id maps to itself); no network.
// (`_resolve_anthropic_model`)
std::string map_anthropic_model_alias(const std::string& model_id);

// One cache of model ids with the wall-clock time it was filled. Lives on the event loop; no lock.
// The cache is not keyed by API key: ids fetched with one key serve every caller.
class ModelCatalogue {
 public:
  using WallClock = std::function<double()>;  // seconds
  // `now` is replaceable so tests can age the cache.
  explicit ModelCatalogue(WallClock now = nullptr);

  // The cached ids while fresh (non-empty and younger than an hour); else one GET /v1/models.
  // On failure: a warning, and whatever the cache holds (stale ids, or none). Never throws.
  Awaitable<std::set<std::string>> valid_models(std::string api_key);
  // `model_id` when the catalogue holds it, else its alias when that is held, else FALLBACK_MODEL.
  Awaitable<std::string> resolve(std::string model_id, std::string api_key);
  // Forgets the cached ids, as at start-up.
  void clear() {
    ids_.clear();
    filled_at_ = 0;
  }

 private:
  WallClock now_;
  std::set<std::string> ids_;
  double filled_at_ = 0;
};

// The process-wide catalogue.
ModelCatalogue& model_catalogue();

// Shorthands over the process-wide catalogue.
Awaitable<std::set<std::string>> get_valid_anthropic_models(std::string api_key);
Awaitable<std::string> resolve_anthropic_model(std::string model_id, std::string api_key);

}  // namespace obrik::llm
