#pragma once
// A child process on a pseudo-terminal, driven from the event loop: the master side is read and
// written asynchronously (no thread per terminal) and the child is reaped asynchronously, so an
// ended shell never lingers as a zombie. Platform differences stay inside pty_process.cpp.
#include <sys/types.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/loop.h"

namespace obrik::terminal {

struct WindowSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

struct PtySpawnOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no slash
  std::string cwd;
  std::map<std::string, std::string> env;  // the child's whole environment
  WindowSize size;
};

// The child could not be started: no pseudo-terminal, fork failed, or the program could not be
// executed (the message names the program and the reason).
struct PtySpawnError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The child leads a new session whose controlling terminal is the pseudo-terminal, so job control
// works inside it and a hangup reaches everything the user started in the foreground.
class PtyProcess : public std::enable_shared_from_this<PtyProcess> {
 public:
  // Starts the child and returns once it has executed the program (or throws PtySpawnError).
  static Awaitable<std::shared_ptr<PtyProcess>> spawn(PtySpawnOptions opts);
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Whether the child has not yet exited (reaps it when it just has).
  bool is_alive();
  // The exit status once the child has exited: its code, or 128 + the signal that ended it.
  std::optional<int> exit_status() const { return exit_status_; }
  // Waits until the child has exited and been reaped.
  Awaitable<void> wait_exit();

  // Reads what the terminal has written, at most `max` bytes: waits for output, then also takes
  // whatever more is already waiting (without waiting again). An empty result means end of
  // output (every process holding the terminal has closed it, or the master was closed).
  // Cancellation propagates as operation_aborted; other failures as boost::system::system_error.
  Awaitable<std::string> read(std::size_t max);

  // Writes `data` whole to the terminal (input to the child). Throws boost::system::system_error.
  Awaitable<void> write(const std::string& data);

  // Sets the window size; the child gets SIGWINCH. Ignored once the master is closed.
  void set_window_size(WindowSize size);

  // Asks the child to end without forcing it: SIGHUP and SIGCONT to its process group and to the
  // terminal's foreground process group, then the master is closed (the hangup a closing terminal
  // window gives). A child still alive after `term_grace` gets SIGTERM. Never SIGKILL: a program
  // that chose to survive a hangup (nohup) is the user's to keep. Reaping continues in the
  // background either way.
  void terminate(Clock::duration term_grace = 3s);

  // Whether the master side has been closed (after terminate).
  bool closed() const { return !master_.is_open(); }

 private:
  PtyProcess(pid_t pid, int master_fd);
  void record_exit(int status);
  static Awaitable<void> reap(std::shared_ptr<PtyProcess> self);

  pid_t pid_;
  asio::posix::stream_descriptor master_;
  std::optional<int> exit_status_;
  core::Event exited_;
};

}  // namespace obrik::terminal
