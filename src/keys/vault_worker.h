#pragma once
// The vault's one worker thread. Credential-store calls block on D-Bus for up to its time-outs, so
// they run here and the awaiting coroutine resumes on the event loop with the result. One thread,
// first in first out: operations run one at a time in the order they were called, which is what
// keeps the keys file's read-change-write from interleaving.
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/loop.h"

namespace obrik::keys::detail {

asio::thread_pool& vault_thread();

// Runs `fn()` on the vault thread; the caller resumes on the event loop with its value or its
// exception. The loop holds a unit of work meanwhile, so it does not run dry while waiting.
template <class F, class R = std::invoke_result_t<F>>
Awaitable<R> on_vault_thread(F fn) {
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    auto loop = core::event_loop().get_executor();
    auto guard = asio::make_work_guard(loop);
    asio::post(vault_thread(), [fn = std::move(fn), handler = std::move(handler), guard = std::move(guard),
                                loop]() mutable {
      Slot value{};
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(loop, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        std::move(handler)(error, std::move(value));
      });
      guard.reset();
    });
  };
  Slot result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Slot)>(
      std::move(initiate), asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*result);
}

}  // namespace obrik::keys::detail
