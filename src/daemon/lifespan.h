#pragma once
// The ordered start and stop of the daemon's background services. Each subsystem plugs its step
// into a numbered slot, so the order is the daemon's, not the order modules were linked in.
#include <functional>
#include <string>
#include <vector>

#include "core/loop.h"

namespace obrik::daemon {

// Start slots, in the order they run.
enum class StartSlot {
  Announce = 1,        // log the configuration that was loaded
  ModelProbe = 2,      // background probe of the model catalogue
  CloudWiring = 3,     // repository getter and on-connect callbacks of the cloud link
  TaskHandlers = 4,    // cloud and terminal task tables
  TerminalCleanup = 5,
  WorkSessions = 6,    // syncer and idle-checkpoint scheduler
  Reconcile = 7,
  Pollers = 8,
  CloudConnect = 9,
};

// Stop slots, in the order they run.
enum class StopSlot {
  Pollers = 1,
  WorkSessions = 2,
  Cloud = 3,
  Terminals = 4,
  Final = 5,
};

class Lifespan {
 public:
  using Step = std::function<Awaitable<void>()>;
  void on_start(StartSlot slot, std::string name, Step step);
  void on_stop(StopSlot slot, std::string name, Step step);
  // Runs the steps slot by slot, in registration order within a slot. A failing step is logged
  // and the sequence goes on.
  Awaitable<void> start();
  Awaitable<void> stop();

 private:
  struct Entry {
    int slot;
    std::string name;
    Step step;
  };
  static Awaitable<void> run(std::vector<Entry> entries, const char* phase);
  std::vector<Entry> start_;
  std::vector<Entry> stop_;
};

}  // namespace obrik::daemon
