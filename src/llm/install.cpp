/*
 * Registers a start-up hook that, when ANTHROPIC_API_KEY is non-empty, launches a detached task to
 * fill the model catalogue and log how many models the key sees.
 */
#include "llm/install.h"

#include <cstdlib>

#include "core/log.h"
#include "core/task.h"
#include "llm/models.h"

namespace obrik::llm {
namespace {

Awaitable<void> probe_models(std::string api_key) {
  auto log = core::logger();
  // Every failure is caught and logged, so the detached task never ends with an exception.
  try {
    auto ids = co_await get_valid_anthropic_models(std::move(api_key));
    if (ids.empty()) {
      log->warn("[startup] Anthropic API returned empty model list");
    } else {
      log->info("[startup] Anthropic API reachable \u2014 {} models available", ids.size());
    }
  } catch (const std::exception& e) {
    log->warn("[startup] Could not fetch Anthropic model list: {}", e.what());
  }
}

}  // namespace

void install(daemon::Application& app) {
  app.lifespan().on_start(daemon::StartSlot::ModelProbe, "model probe", []() -> Awaitable<void> {
    const char* key = std::getenv("ANTHROPIC_API_KEY");
    // The key is copied into probe_models' std::string parameter, so the coroutine owns it.
    if (key && *key) core::spawn_detached("model probe", probe_models(key));
    co_return;
  });
}

}  // namespace obrik::llm
