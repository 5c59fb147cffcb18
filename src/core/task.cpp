/*
 * Runs coroutines on the event loop with a cancellable handle. Each Task's State owns a
 * cancellation signal whose slot is bound to the spawned body. cancel() emits on it. When the body
 * ends, the completion handler logs non-cancellation failures, stores the exception, sets done_,
 * and runs the queued on_done callbacks.
 */
#include "core/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.h"

namespace obrik::core {

struct Task::State {
  asio::cancellation_signal signal;
};

Task::Task(std::string name) : name_(std::move(name)), state_(std::make_unique<State>()) {}
Task::~Task() = default;

void Task::cancel() {
  // A finished task ignores cancel(), and cancelled() stays false.
  if (done()) return;
  cancel_requested_ = true;
  state_->signal.emit(asio::cancellation_type::terminal);
}

void Task::on_done(std::function<void(Task&)> cb) {
  // A callback registered after completion runs at once, inside this call.
  if (done()) {
    cb(*this);
    return;
  }
  done_callbacks_.push_back(std::move(cb));
}

namespace {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Only operation_aborted counts as cancellation; every other error is logged.
    return se.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& me) {
    // A cancelled parallel group (awaitable operators) reports every branch's abort at once.
    return is_cancellation(me.first_exception());
  } catch (...) {
    return false;
  }
}

void log_failure(const std::string& name, std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logger()->error("Background task {} failed: {}", name, ex.what());
  } catch (...) {
    logger()->error("Background task {} failed", name);
  }
}

}  // namespace

std::shared_ptr<Task> spawn_task(std::string name, Awaitable<void> body) {
  auto task = std::make_shared<Task>(std::move(name));
  asio::co_spawn(event_loop(), std::move(body),
                 asio::bind_cancellation_slot(task->state_->signal.slot(), [task](std::exception_ptr e) {
                   if (e && !is_cancellation(e)) log_failure(task->name_, e);
                   task->error_ = e;
                   task->done_.set();
                   // The callbacks are moved out first, so a callback that calls on_done runs
                   // immediately instead of appending to a vector being iterated.
                   auto callbacks = std::move(task->done_callbacks_);
                   for (auto& cb : callbacks) cb(*task);
                 }));
  return task;
}

void spawn_detached(std::string name, Awaitable<void> body) {
  // With no handle, this coroutine cannot be cancelled through Task.
  asio::co_spawn(event_loop(), std::move(body), [name = std::move(name)](std::exception_ptr e) {
    if (e && !is_cancellation(e)) log_failure(name, e);
  });
}

}  // namespace obrik::core
