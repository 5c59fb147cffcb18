#include "support/run.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace obrik::test {

void run_loop_until(const std::function<bool()>& done) {
  auto& io = core::event_loop();
  while (!done()) {
    if (io.stopped()) io.restart();
    // run_one returns 0 only when no work is left (the loop then stops); looping on would spin.
    if (io.run_one() == 0 && !done()) {
      throw std::logic_error("run_loop_until: the event loop ran out of work before the condition held");
    }
  }
}

bool run_loop_until(const std::function<bool()>& done, Clock::duration limit) {
  auto& io = core::event_loop();
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    if (io.stopped()) io.restart();
    // Short slices, so that a condition that changes outside the loop (a file a child writes) is
    // seen soon even while the loop itself has nothing to do.
    // A loop with no work left stops at once; the condition may still be waiting on something
    // outside it (a process the kernel has yet to end), so wait out the slice and look again.
    auto slice = std::min<Clock::duration>(deadline - now, 10ms);
    if (io.run_one_for(slice) == 0 && io.stopped()) std::this_thread::sleep_for(std::min<Clock::duration>(slice, 2ms));
  }
  return true;
}

void run_ready_handlers() {
  auto& io = core::event_loop();
  if (io.stopped()) io.restart();
  io.poll();
}

}  // namespace obrik::test
