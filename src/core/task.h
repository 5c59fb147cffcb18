#pragma once
// Background tasks: a coroutine started on the loop with a handle that reports "done" and can be
// cancelled. Cancelling aborts the operation the coroutine awaits; child processes the task owns
// (core::Process) die with it because their owners unwind.
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/loop.h"

namespace obrik::core {

class Task : public std::enable_shared_from_this<Task> {
 public:
  const std::string& name() const { return name_; }
  bool done() const { return done_.is_set(); }
  bool cancelled() const { return cancel_requested_; }
  // The exception the body ended with, if any (a cancelled task usually ends with operation_aborted).
  std::exception_ptr error() const { return error_; }
  // Requests cancellation; harmless on a finished task.
  void cancel();
  // Waits until the body has finished (normally, by error or by cancellation).
  Awaitable<void> wait() { return done_.wait(); }
  // Called once on the loop when the body has finished.
  void on_done(std::function<void(Task&)> cb);

  Task(std::string name);
  ~Task();

 private:
  friend std::shared_ptr<Task> spawn_task(std::string, Awaitable<void>);
  struct State;
  std::string name_;
  Event done_;
  bool cancel_requested_ = false;
  std::exception_ptr error_;
  std::unique_ptr<State> state_;
  std::vector<std::function<void(Task&)>> done_callbacks_;
};

// Starts `body` on the event loop. Exceptions other than cancellation are logged under `name`.
std::shared_ptr<Task> spawn_task(std::string name, Awaitable<void> body);

// Starts a coroutine whose result nobody awaits; exceptions are logged, never rethrown.
void spawn_detached(std::string name, Awaitable<void> body);

}  // namespace obrik::core
