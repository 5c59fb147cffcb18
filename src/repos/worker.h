#pragma once
// Work that has no asynchronous form and may take long (a large directory walk) runs on a small
// worker pool; the result is handed back to the event loop, where the awaiting coroutine resumes.
// The work function must not touch daemon state: it gets its inputs by value.
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <type_traits>
#include <utility>

#include "core/loop.h"

namespace obrik::repos {

// Two threads: one large walk never holds up a small one behind it.
asio::thread_pool& worker_pool();

// Runs `fn()` on the worker pool and resumes the caller on the event loop with its value (or its
// exception). The loop keeps a unit of work outstanding meanwhile, so it does not run dry.
template <class F, class R = std::invoke_result_t<F>>
Awaitable<R> run_on_worker(F fn) {
  static_assert(std::is_default_constructible_v<R>, "worker results must be default-constructible");
  auto initiate = [fn = std::move(fn)](auto handler) mutable {
    auto loop = core::event_loop().get_executor();
    auto guard = asio::make_work_guard(loop);
    asio::post(worker_pool(),
               [fn = std::move(fn), handler = std::move(handler), guard = std::move(guard), loop]() mutable {
                 R value{};
                 std::exception_ptr error;
                 try {
                   value = fn();
                 } catch (...) {
                   error = std::current_exception();
                 }
                 asio::post(loop, [handler = std::move(handler), error, value = std::move(value)]() mutable {
                   std::move(handler)(error, std::move(value));
                 });
                 guard.reset();
               });
  };
  // A plain function, not a coroutine: the work function is moved once into the initiation and
  // never copied into a coroutine frame.
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, R)>(std::move(initiate),
                                                                                           asio::use_awaitable);
}

}  // namespace obrik::repos
