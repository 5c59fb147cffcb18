#pragma once
// Drives core::event_loop() from a test's own thread until one coroutine has finished, so a test
// body reads like straight-line code: `auto out = run_sync(read_everything());`.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <future>

#include "core/loop.h"

namespace obrik::test {

// Runs the event loop, one handler at a time, until `done()` holds. Restarts a loop that an
// earlier test left stopped. Throws std::logic_error if the loop runs out of work first, since
// nothing could make `done()` true then.
void run_loop_until(const std::function<bool()>& done);

// The same, giving up after `limit` (a guard against a hanging test, not a timing check), and
// also noticing conditions that change outside the loop. Returns whether `done()` holds.
bool run_loop_until(const std::function<bool()>& done, Clock::duration limit);

// Runs handlers that are ready now (and those they post) without waiting for timers or I/O.
void run_ready_handlers();

// Runs `body` on the event loop to completion and returns its value (or rethrows its exception).
// Work that other coroutines left on the loop keeps running meanwhile; it is not drained.
template <class T>
T run_sync(Awaitable<T> body) {
  auto result = asio::co_spawn(core::event_loop(), std::move(body), asio::use_future);
  run_loop_until([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  return result.get();
}

}  // namespace obrik::test
