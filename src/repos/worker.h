#pragma once
// Work that has no asynchronous form and may take long (a large directory walk) runs on a small
// worker pool; the result is handed back to the event loop, where the awaiting coroutine resumes.
// The work function must not touch daemon state: it gets its inputs by value.
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "core/thread_pool_call.h"

namespace obrik::repos {

// Two threads: one large walk never holds up a small one behind it.
asio::thread_pool& worker_pool();

// Runs `fn()` on the worker pool and resumes the caller on the event loop with its value (or its
// exception).
template <class F>
auto run_on_worker(F fn) {
  return core::run_on_pool(worker_pool(), std::move(fn));
}

}  // namespace obrik::repos
