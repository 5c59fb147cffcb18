// Event and Task: the latch and the cancellable background-task handle every subsystem builds on.
#include "core/task.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "core/log.h"
#include "core/loop.h"
#include "support/run.h"

namespace obrik::core {
namespace {

using test::run_loop_until;
using test::run_ready_handlers;
using test::run_sync;

bool is_operation_aborted(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// Both waiters are spawned and given one run of ready handlers, so they are parked in wait()
// before set() is called.
TEST(Event, SetWakesEveryWaiterAndLaterWaitsReturnAtOnce) {
  Event ev;
  int woken = 0;
  auto waiter = [&]() -> Awaitable<void> {
    co_await ev.wait();
    ++woken;
  };
  auto a = spawn_task("a", waiter());
  auto b = spawn_task("b", waiter());
  run_ready_handlers();
  EXPECT_EQ(woken, 0);
  EXPECT_FALSE(a->done());

  ev.set();
  // The 30s is only an upper bound. The ASSERT stops the test if both tasks have not finished by
  // then.
  ASSERT_TRUE(run_loop_until([&] { return a->done() && b->done(); }, 30s));
  EXPECT_EQ(woken, 2);
  EXPECT_FALSE(a->error());

  // A wait after set() must not block: the loop has no other work that could finish it.
  run_sync(ev.wait());
  EXPECT_TRUE(ev.is_set());
}

TEST(Event, WaitForReportsWhetherTheEventWasSet) {
  Event never;
  // On time-out, wait_for yields false and leaves the event unset.
  EXPECT_FALSE(run_sync(never.wait_for(20ms)));
  EXPECT_FALSE(never.is_set());

  Event soon;
  auto setter = [&]() -> Awaitable<void> {
    co_await sleep_for(10ms);
    soon.set();
  };
  // The setter fires after 10ms, so wait_for(60s) returns true long before its limit.
  spawn_detached("setter", setter());
  EXPECT_TRUE(run_sync(soon.wait_for(60s)));

  Event already;
  already.set();
  // An event set beforehand satisfies even a zero time-out.
  EXPECT_TRUE(run_sync(already.wait_for(0s)));
}

// Cancelling one waiter ends only that waiter, with operation_aborted. The other stays parked
// until set() and then finishes without error.
TEST(Event, CancellingOneWaiterLeavesTheOthersWaiting) {
  Event ev;
  auto cancelled = spawn_task("cancelled", ev.wait());
  auto other = spawn_task("other", ev.wait());
  run_ready_handlers();
  cancelled->cancel();
  ASSERT_TRUE(run_loop_until([&] { return cancelled->done(); }, 30s));
  EXPECT_TRUE(is_operation_aborted(cancelled->error()));
  EXPECT_FALSE(other->done());
  EXPECT_FALSE(ev.is_set());

  ev.set();
  ASSERT_TRUE(run_loop_until([&] { return other->done(); }, 30s));
  EXPECT_FALSE(other->error());
}

TEST(Event, CancellingAWaitForEndsIt) {
  Event ev;
  // Coroutine lambdas handed to spawn_task take what they use as parameters: the lambda object
  // itself is gone by the time the body runs.
  auto task = spawn_task("wait_for", [](Event& e) -> Awaitable<void> { co_await e.wait_for(1h); }(ev));
  // Running ready handlers first lets the body reach wait_for, so the cancel hits an operation in
  // progress.
  run_ready_handlers();
  task->cancel();
  ASSERT_TRUE(run_loop_until([&] { return task->done(); }, 30s));
  // A cancelled wait_for ends with operation_aborted instead of returning false.
  EXPECT_TRUE(is_operation_aborted(task->error()));
  EXPECT_FALSE(ev.is_set());
}

// Records what the package logger writes while a test runs.
class LoggedTask : public ::testing::Test {
 protected:
  // A 64-entry ring buffer sink is appended for the test. TearDown removes the last sink, which
  // assumes nothing else was appended in between.
  void SetUp() override { logger()->sinks().push_back(sink_); }
  void TearDown() override { logger()->sinks().pop_back(); }
  std::vector<std::string> lines() { return sink_->last_formatted(); }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
};

// One task fails, one races two sleeps and one sleeps; the last two are cancelled. Exactly one
// line is expected, at error level, with the task name and the exception text, so neither
// cancellation is logged.
TEST_F(LoggedTask, FailureIsLoggedUnderTheTaskNameButCancellationIsNot) {
  using namespace asio::experimental::awaitable_operators;
  auto failing = spawn_task("indexer", []() -> Awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("disk full");
  }());
  // Awaitable operators report a cancelled group as multiple_exceptions, still a cancellation.
  auto racing = spawn_task("racing", []() -> Awaitable<void> { co_await (sleep_for(1h) || sleep_for(1h)); }());
  auto sleeping = spawn_task("sleeping", sleep_for(1h));
  run_ready_handlers();
  racing->cancel();
  sleeping->cancel();
  ASSERT_TRUE(run_loop_until([&] { return failing->done() && racing->done() && sleeping->done(); }, 30s));

  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u) << ::testing::PrintToString(logged);
  EXPECT_NE(logged[0].find("Background task indexer failed: disk full"), std::string::npos) << logged[0];
  EXPECT_EQ(sink_->last_raw().at(0).level, spdlog::level::err);
}

TEST(Task, ReportsDoneAndTheBodysError) {
  auto ok = spawn_task("ok", []() -> Awaitable<void> { co_await sleep_for(1ms); }());
  auto failing = spawn_task("failing", []() -> Awaitable<void> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  // The body sleeps first, so the task cannot be done straight after spawning.
  EXPECT_FALSE(ok->done());
  ASSERT_TRUE(run_loop_until([&] { return ok->done() && failing->done(); }, 30s));
  EXPECT_FALSE(ok->error());
  EXPECT_FALSE(ok->cancelled());
  ASSERT_TRUE(failing->error());
  EXPECT_THROW(std::rethrow_exception(failing->error()), std::runtime_error);
}

TEST(Task, CancelAbortsTheAwaitedOperation) {
  bool reached_end = false;
  // The flag is passed as a reference parameter so the body still reaches it after the lambda
  // object is gone.
  auto task = spawn_task("sleeper", [](bool& reached) -> Awaitable<void> {
    co_await sleep_for(1h);
    reached = true;
  }(reached_end));
  run_ready_handlers();
  EXPECT_FALSE(task->done());
  task->cancel();
  // cancelled() becomes true at the call, before the body has actually stopped.
  EXPECT_TRUE(task->cancelled());
  ASSERT_TRUE(run_loop_until([&] { return task->done(); }, 30s));
  // The flag stays false because the aborted sleep throws out of the body before the assignment.
  EXPECT_FALSE(reached_end);
  EXPECT_TRUE(is_operation_aborted(task->error()));

  task->cancel();  // harmless once finished
  // After the task has finished, a second cancel must not leave it cancelled but not done.
  EXPECT_FALSE(task->cancelled() && !task->done());
}

TEST(Task, CancelBeforeTheBodyFirstRanStillStopsIt) {
  auto task = spawn_task("early", []() -> Awaitable<void> { co_await sleep_for(1h); }());
  // Cancel comes before any handler has run, so the body has not reached its sleep yet.
  task->cancel();
  ASSERT_TRUE(run_loop_until([&] { return task->done(); }, 30s));
  EXPECT_TRUE(is_operation_aborted(task->error()));
}

TEST(Task, OnDoneRunsOnceForEachCallbackIncludingLateOnes) {
  auto task = spawn_task("t", []() -> Awaitable<void> { co_await sleep_for(1ms); }());
  int early = 0, late = 0;
  // This callback is registered before completion and must see done() already true when it runs.
  task->on_done([&](Task& t) {
    EXPECT_TRUE(t.done());
    ++early;
  });
  ASSERT_TRUE(run_loop_until([&] { return task->done(); }, 30s));
  EXPECT_EQ(early, 1);
  task->on_done([&](Task&) { ++late; });
  // A callback added after completion runs at once, before any further handlers run.
  EXPECT_EQ(late, 1);
  run_ready_handlers();
  // Running the loop again does not invoke the earlier callback a second time.
  EXPECT_EQ(early, 1);
}

TEST(Task, WaitReturnsWhenTheBodyFinishesEvenByCancellation) {
  auto worker = spawn_task("worker", []() -> Awaitable<void> { co_await sleep_for(1h); }());
  auto watcher = [&]() -> Awaitable<bool> {
    co_await worker->wait();
    co_return worker->done();
  };
  // use_future lets the test poll the watcher's result from outside the loop with wait_for(0s).
  auto fut = asio::co_spawn(event_loop(), watcher(), asio::use_future);
  run_ready_handlers();
  worker->cancel();
  ASSERT_TRUE(run_loop_until([&] { return fut.wait_for(0s) == std::future_status::ready; }, 30s));
  // wait() resumes the watcher even though the worker ended by cancellation.
  EXPECT_TRUE(fut.get());
}

}  // namespace
}  // namespace obrik::core
