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

template <class R>
struct VaultSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct VaultSignature<void> {
  using type = void(std::exception_ptr);
};

// Runs `fn()` on the vault thread; the caller resumes on the event loop with its value or its
// exception. The loop holds a unit of work meanwhile, so it does not run dry while waiting.
// Deliberately a plain function rather than a coroutine: the job travels inside the initiation,
// never as a temporary in a coroutine frame (g++ 12 destroys some of those twice).
template <class F, class R = std::invoke_result_t<F>>
auto on_vault_thread(F fn) {
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>);
  using Signature = typename VaultSignature<R>::type;
  auto initiate = [](auto handler, F fn) {
    auto loop = core::event_loop().get_executor();
    auto guard = asio::make_work_guard(loop);
    asio::post(vault_thread(), [fn = std::move(fn), handler = std::move(handler), guard = std::move(guard),
                                loop]() mutable {
      using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
      Slot value{};
      std::exception_ptr error;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          value = fn();
        }
      } catch (...) {
        error = std::current_exception();
      }
      asio::post(loop, [handler = std::move(handler), error, value = std::move(value)]() mutable {
        if constexpr (std::is_void_v<R>) {
          std::move(handler)(error);
        } else {
          std::move(handler)(error, std::move(value));
        }
      });
      guard.reset();
    });
  };
  return asio::async_initiate<decltype(asio::use_awaitable), Signature>(initiate, asio::use_awaitable, std::move(fn));
}

}  // namespace obrik::keys::detail
