#pragma once
// Child processes on the event loop. Arguments are always a list, never a shell command line.
// Every child leads its own process group; time-outs and cancellation kill the whole group, and a
// Process that is destroyed while its child runs kills the group and reaps the child, so nothing
// is left running behind a cancelled task.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/loop.h"

namespace obrik::core {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment; nullopt inherits the daemon's.
  std::optional<std::map<std::string, std::string>> env;
  bool pipe_stdin = false;    // otherwise /dev/null
  bool merge_stderr = false;  // stderr joins stdout
};

// The program could not be found (or is not executable).
struct ProgramNotFound : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// Anything else that stopped the child from starting (bad cwd, fork failure, ...).
struct ProcessStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A line longer than the reader's limit.
struct LineTooLong : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ProcessResult;

class Process {
 public:
  // Starts the child. Throws ProgramNotFound or ProcessStartError.
  static std::unique_ptr<Process> start(ProcessOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Next line of standard output without its "\n" (a final unterminated line is returned too);
  // nullopt at end of output. Throws LineTooLong when a line exceeds `max_line` bytes.
  Awaitable<std::optional<std::string>> read_line(std::size_t max_line = 1 << 20);
  // Everything left on standard output / standard error until end of file.
  Awaitable<std::string> read_all_stdout();
  Awaitable<std::string> read_all_stderr();

  // Writes to standard input (opened with pipe_stdin). Throws std::system_error if the child closed it.
  Awaitable<void> write_stdin(std::string data);
  void close_stdin();

  // Waits for the child to exit: its exit status, or 128 + signal number when killed by a signal.
  Awaitable<int> wait();
  bool exited() const { return exit_code_.has_value(); }
  std::optional<int> exit_code() const { return exit_code_; }

  // Sends a signal to the child's whole process group.
  void signal_group(int sig);
  // Ends the child gently: closes stdin, waits up to `grace` for it to exit, then SIGTERM to the
  // group, another `grace`, then SIGKILL. Returns the exit status.
  Awaitable<int> stop(Clock::duration grace = 2s);

  struct Impl;

 private:
  // Collects both outputs straight into its result, so that a time-out keeps what was read.
  friend Awaitable<ProcessResult> run_process(ProcessOptions, Clock::duration, std::optional<std::string>);
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

struct ProcessResult {
  int exit_code = -1;  // see Process::wait
  std::string out;
  std::string err;
  bool timed_out = false;  // the group was killed at the time-out
};

// Runs a child to completion, capturing both outputs. `input` is written to its standard input.
// On time-out the group is killed and `timed_out` set. Throws ProgramNotFound / ProcessStartError.
Awaitable<ProcessResult> run_process(ProcessOptions opts, Clock::duration timeout,
                                     std::optional<std::string> input = std::nullopt);

// Looks `name` up on PATH (or checks it when it holds a slash); nullopt when not executable.
std::optional<std::filesystem::path> find_program(const std::string& name);

namespace detail {
// Makes children's exits be noticed by polling, the way used where the kernel has no pidfd, so
// that tests cover that way too. Affects processes started afterwards.
void set_exit_polling_for_tests(bool on);
}  // namespace detail

}  // namespace obrik::core
