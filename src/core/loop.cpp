#include "core/loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace obrik::core {

using namespace asio::experimental::awaitable_operators;

asio::io_context& event_loop() {
  static asio::io_context io{1};
  return io;
}

Awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Event::Event() : timer_(event_loop(), Clock::time_point::max()) {}

void Event::set() {
  if (set_) return;
  set_ = true;
  timer_.cancel();
}

Awaitable<void> Event::wait() {
  while (!set_) {
    boost::system::error_code ec;
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // operation_aborted is either set() or a cancellation of the waiter; the latter rethrows.
    if (!set_ && ec == asio::error::operation_aborted) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) throw boost::system::system_error(ec);
    }
  }
}

Awaitable<bool> Event::wait_for(Clock::duration d) {
  if (set_) co_return true;
  asio::steady_timer deadline(co_await asio::this_coro::executor, d);
  // Whichever finishes first cancels the other. When the caller itself is cancelled both branches
  // end with operation_aborted and the group reports multiple_exceptions; surface it as the plain
  // cancellation it is, which is what task owners look for.
  try {
    co_await (wait() || deadline.async_wait(asio::use_awaitable));
  } catch (const asio::multiple_exceptions& e) {
    std::rethrow_exception(e.first_exception());
  }
  co_return set_;
}

}  // namespace obrik::core
