#pragma once
// Work that has no asynchronous form and may block or take long (a D-Bus round trip, a large
// directory walk) runs on a thread pool; the awaiting coroutine resumes on the event loop with its
// value or its exception. The work function must not touch daemon state: it gets its inputs by
// value.
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "core/loop.h"

namespace obrik::core {

namespace detail {
template <class R>
struct PoolCallSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct PoolCallSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `fn()` on `pool`; the result is an awaitable of fn's type. The loop holds a unit of work
// meanwhile, so it does not run dry while waiting.
// Deliberately a plain function rather than a coroutine: the job travels inside the initiation,
// never as a temporary in a coroutine frame (g++ 12 destroys some of those twice).
template <class F, class R = std::invoke_result_t<F>>
auto run_on_pool(asio::thread_pool& pool, F fn) {
  static_assert(std::is_void_v<R> || std::is_default_constructible_v<R>, "results must be default-constructible");
  auto initiate = [&pool](auto handler, F fn) {
    auto loop = event_loop().get_executor();
    auto guard = asio::make_work_guard(loop);
    asio::post(pool, [fn = std::move(fn), handler = std::move(handler), guard = std::move(guard), loop]() mutable {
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
  return asio::async_initiate<decltype(asio::use_awaitable), typename detail::PoolCallSignature<R>::type>(
      initiate, asio::use_awaitable, std::move(fn));
}

}  // namespace obrik::core
