#pragma once
// The vault's one worker thread. Credential-store calls block on D-Bus for up to its time-outs, so
// they run here and the awaiting coroutine resumes on the event loop with the result. One thread,
// first in first out: operations run one at a time in the order they were called, which is what
// keeps the keys file's read-change-write from interleaving.
#include <boost/asio/thread_pool.hpp>
#include <utility>

#include "core/thread_pool_call.h"

namespace obrik::keys::detail {

asio::thread_pool& vault_thread();

// Runs `fn()` on the vault thread; the caller resumes on the event loop with its value or its
// exception.
template <class F>
auto on_vault_thread(F fn) {
  return core::run_on_pool(vault_thread(), std::move(fn));
}

}  // namespace obrik::keys::detail
