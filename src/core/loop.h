#pragma once
// The daemon's one event loop and the awaitable vocabulary every subsystem uses.
// Rule: everything that touches daemon state runs on this loop's thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace obrik {
namespace asio = boost::asio;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
}  // namespace obrik

namespace obrik::core {

// The process-wide loop, run by the main thread (tests run it themselves).
asio::io_context& event_loop();

// Suspends the calling coroutine for `d` (cancellable).
Awaitable<void> sleep_for(Clock::duration d);

// A one-shot latch coroutines can wait on; set() wakes every waiter, later waits return at once.
class Event {
 public:
  Event();
  void set();
  bool is_set() const { return set_; }
  Awaitable<void> wait();
  // Waits at most `d`; returns whether the event was set.
  Awaitable<bool> wait_for(Clock::duration d);

 private:
  bool set_ = false;
  asio::steady_timer timer_;
};

}  // namespace obrik::core
