#include "terminal/pty_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>

#include "core/process.h"

#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#include <sys/syscall.h>
#endif

namespace obrik::terminal {

namespace {

// What the child reports through the error pipe when it cannot get as far as exec.
struct ChildFailure {
  int stage;  // 1: chdir, 2: exec
  int error;
};

bool set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// In the child, after fork: only async-signal-safe calls until exec.
[[noreturn]] void child_fail(int fd, int stage) {
  ChildFailure f{stage, errno};
  [[maybe_unused]] auto n = ::write(fd, &f, sizeof f);
  ::_exit(127);
}

// Descriptors the daemon holds (sockets, other terminals' masters) must not reach the shell: a
// shell holding another terminal's master would keep that terminal from ever hanging up.
void close_inherited_descriptors() {
#if defined(__linux__) && defined(SYS_close_range)
  constexpr unsigned CLOSE_RANGE_CLOEXEC_FLAG = 1u << 2;
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC_FLAG) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

PtyProcess::PtyProcess(pid_t pid, int master_fd) : pid_(pid), master_(core::event_loop(), master_fd) {}

PtyProcess::~PtyProcess() = default;

Awaitable<std::shared_ptr<PtyProcess>> PtyProcess::spawn(PtySpawnOptions opts) {
  if (opts.argv.empty()) throw PtySpawnError("No program to run");
  std::string program = opts.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = core::find_program(program);
    if (!found) throw PtySpawnError("Cannot execute " + program + ": not found on PATH");
    program = found->string();
  }

  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  for (auto& a : opts.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  env_strings.reserve(opts.env.size());
  for (auto& [k, v] : opts.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct winsize ws {};
  ws.ws_row = opts.size.rows;
  ws.ws_col = opts.size.cols;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0)
    throw PtySpawnError("Cannot open a pseudo-terminal: " + errno_text(errno));
  set_cloexec(master);
  set_cloexec(slave);
#ifdef IUTF8
  // Line editing in the kernel (cooked mode) then erases whole UTF-8 characters.
  struct termios tio {};
  if (::tcgetattr(slave, &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave, TCSANOW, &tio);
  }
#endif

  int errpipe[2];
  if (::pipe(errpipe) != 0) {
    int err = errno;
    ::close(master);
    ::close(slave);
    throw PtySpawnError("Cannot create a pipe: " + errno_text(err));
  }
  set_cloexec(errpipe[0]);
  set_cloexec(errpipe[1]);

  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    ::close(master);
    ::close(slave);
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    throw PtySpawnError("Cannot fork: " + errno_text(err));
  }
  if (pid == 0) {
    ::setsid();
#ifdef TIOCSCTTY
    ::ioctl(slave, TIOCSCTTY, 0);
#endif
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    if (slave > 2) ::close(slave);
    ::close(master);
    // A disposition the daemon ignores (SIGPIPE) would survive exec and confuse the shell's jobs.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    if (::chdir(opts.cwd.c_str()) != 0) child_fail(errpipe[1], 1);
    close_inherited_descriptors();
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fail(errpipe[1], 2);
  }

  ::close(slave);
  ::close(errpipe[1]);
  std::shared_ptr<PtyProcess> self(new PtyProcess(pid, master));
  asio::co_spawn(core::event_loop(), reap(self), asio::detached);

  // The pipe closes at exec (success) or carries the reason the child gave up.
  asio::posix::stream_descriptor pipe(core::event_loop(), errpipe[0]);
  ChildFailure failure{};
  boost::system::error_code ec;
  std::size_t n = 0;
  try {
    n = co_await asio::async_read(pipe, asio::buffer(&failure, sizeof failure),
                                  asio::redirect_error(asio::use_awaitable, ec));
  } catch (...) {
    self->terminate();
    throw;
  }
  if (n == sizeof failure) {
    self->terminate();
    if (failure.stage == 1)
      throw PtySpawnError("Cannot change to directory " + opts.cwd + ": " + errno_text(failure.error));
    throw PtySpawnError("Cannot execute " + opts.argv[0] + ": " + errno_text(failure.error));
  }
  co_return self;
}

void PtyProcess::record_exit(int status) {
  if (exit_status_) return;
  if (WIFEXITED(status))
    exit_status_ = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    exit_status_ = 128 + WTERMSIG(status);
  else
    exit_status_ = -1;
  exited_.set();
}

bool PtyProcess::is_alive() {
  if (exit_status_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    record_exit(status);
    return false;
  }
  if (r < 0 && errno == ECHILD) {
    // Reaped elsewhere (SIGCHLD ignored): it is gone all the same.
    exit_status_ = -1;
    exited_.set();
    return false;
  }
  return true;
}

Awaitable<void> PtyProcess::reap(std::shared_ptr<PtyProcess> self) {
  bool notified = false;
#if defined(__linux__) && defined(SYS_pidfd_open)
  // A pidfd becomes readable when the child exits: no SIGCHLD handler to share with the rest of
  // the daemon, and no polling.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, self->pid_, 0));
  if (pidfd >= 0) {
    asio::posix::stream_descriptor d(core::event_loop(), pidfd);
    boost::system::error_code ec;
    co_await d.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    notified = !ec;
  }
#endif
  while (self->is_alive()) co_await core::sleep_for(notified ? 10ms : 100ms);
}

Awaitable<void> PtyProcess::wait_exit() { co_await exited_.wait(); }

Awaitable<std::string> PtyProcess::read(std::size_t max) {
  std::string buf(max, '\0');
  boost::system::error_code ec;
  std::size_t n = co_await master_.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // Linux answers EIO once the last holder of the terminal's other side has closed it.
    if (ec == asio::error::eof || ec == boost::system::errc::io_error || ec == asio::error::bad_descriptor)
      co_return std::string();
    throw boost::system::system_error(ec);
  }
  // A stream of output (a big `cat`, a build log) arrives in the kernel's small terminal chunks;
  // take whatever else is already waiting, without blocking, so a burst becomes one chunk (one
  // message per viewer) instead of many. Asio keeps the descriptor non-blocking, so `read`
  // answers EAGAIN as soon as nothing is left. Interactive output is a single small read and is
  // passed on at once.
  while (n < max && master_.is_open()) {
    ssize_t more = ::read(master_.native_handle(), buf.data() + n, max - n);
    if (more <= 0) break;  // EAGAIN, EIO at the end, EINTR: the next asynchronous read decides
    n += static_cast<std::size_t>(more);
  }
  buf.resize(n);
  co_return buf;
}

Awaitable<void> PtyProcess::write(const std::string& data) {
  co_await asio::async_write(master_, asio::buffer(data), asio::use_awaitable);
}

void PtyProcess::set_window_size(WindowSize size) {
  if (!master_.is_open()) return;
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ::ioctl(master_.native_handle(), TIOCSWINSZ, &ws);
}

void PtyProcess::terminate(Clock::duration term_grace) {
  if (is_alive()) {
    auto signal_group = [](pid_t pgid, int sig) {
      if (::kill(-pgid, sig) != 0 && errno == ESRCH) ::kill(pgid, sig);
    };
    signal_group(pid_, SIGHUP);
    signal_group(pid_, SIGCONT);
    if (master_.is_open()) {
      pid_t fg = ::tcgetpgrp(master_.native_handle());
      if (fg > 0 && fg != pid_) {
        ::kill(-fg, SIGHUP);
        ::kill(-fg, SIGCONT);
      }
    }
    auto self = shared_from_this();
    asio::co_spawn(
        core::event_loop(),
        [self, term_grace, signal_group]() -> Awaitable<void> {
          if (co_await self->exited_.wait_for(term_grace)) co_return;
          if (self->is_alive()) signal_group(self->pid_, SIGTERM);
        },
        asio::detached);
  }
  boost::system::error_code ec;
  master_.close(ec);
}

}  // namespace obrik::terminal
