/*
 * Collects named steps, each tagged with a slot number, into a start list and a stop list. Each
 * phase sorts a copy of its list by slot and awaits the steps one after another, logging any
 * std::exception and continuing.
 */
#include "daemon/lifespan.h"

#include <algorithm>

#include "core/log.h"

namespace obrik::daemon {

void Lifespan::on_start(StartSlot slot, std::string name, Step step) {
  start_.push_back({static_cast<int>(slot), std::move(name), std::move(step)});
}

void Lifespan::on_stop(StopSlot slot, std::string name, Step step) {
  stop_.push_back({static_cast<int>(slot), std::move(name), std::move(step)});
}

Awaitable<void> Lifespan::run(std::vector<Entry> entries, const char* phase) {
  // Stable, so steps that share a slot keep their registration order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.slot < b.slot; });
  for (auto& e : entries) {
    try {
      co_await e.step();
    } catch (const std::exception& ex) {
      core::logger()->error("{} step '{}' failed: {}", phase, e.name, ex.what());
    }
  }
}

Awaitable<void> Lifespan::start() { return run(start_, "Start"); }
Awaitable<void> Lifespan::stop() { return run(stop_, "Stop"); }

}  // namespace obrik::daemon
