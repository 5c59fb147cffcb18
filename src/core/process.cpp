#include "core/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "core/log.h"

extern char** environ;

namespace obrik::core {

using asio::posix::stream_descriptor;
using namespace asio::experimental::awaitable_operators;

namespace {

// How often the exit of a child is polled for where the kernel offers no pidfd.
constexpr auto EXIT_POLL_INTERVAL = 20ms;
constexpr std::size_t READ_CHUNK = 64 * 1024;

bool pidfd_enabled = true;

// A child that writes to a pipe whose reader went away must not kill the daemon: the write fails
// with EPIPE instead. Children get the default disposition back before exec.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Owns one raw descriptor until it is handed to Asio or the child.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

Pipe make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw ProcessStartError(std::string("Cannot create a pipe: ") + std::strerror(errno));
  }
  return {Fd(fds[0]), Fd(fds[1])};
}

// What the child reports through the error pipe when it cannot get as far as running the program.
enum class ChildStage : int { kChdir = 1, kExec = 2, kDup = 3 };
struct ChildFailure {
  int stage;
  int error;
};

// Everything the child needs, prepared before fork: after fork in a threaded process only
// async-signal-safe calls are allowed, so no allocation happens in the child.
struct ChildPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;  // equal to stdout_fd when merged
  int error_fd = -1;
  int max_fd = 1024;
};

[[noreturn]] void report_and_exit(int error_fd, ChildStage stage) {
  ChildFailure f{static_cast<int>(stage), errno};
  ssize_t n;
  do {
    n = ::write(error_fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) {
  // Its own group, so that a time-out or a cancellation can kill everything the child started.
  ::setpgid(0, 0);

  // Dispositions set to "ignore" survive exec (the daemon ignores SIGPIPE); the child starts clean.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }

  // Lift the sources above 2 first so that installing one standard stream cannot overwrite another
  // (a daemon started with closed standard streams gets pipes numbered 0..2).
  int in = ::fcntl(plan.stdin_fd, F_DUPFD_CLOEXEC, 3);
  int out = ::fcntl(plan.stdout_fd, F_DUPFD_CLOEXEC, 3);
  int err = plan.stderr_fd == plan.stdout_fd ? out : ::fcntl(plan.stderr_fd, F_DUPFD_CLOEXEC, 3);
  if (in < 0 || out < 0 || err < 0) report_and_exit(plan.error_fd, ChildStage::kDup);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) report_and_exit(plan.error_fd, ChildStage::kDup);

  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) report_and_exit(plan.error_fd, ChildStage::kChdir);

  // Nothing of the daemon's (sockets, files, other children's pipes) may leak into the program.
  // The error pipe is close-on-exec too, which is how the parent learns that exec succeeded.
  if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < plan.max_fd; ++fd) {
      if (fd != plan.error_fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }

  ::execve(plan.path, plan.argv, plan.envp);
  report_and_exit(plan.error_fd, ChildStage::kExec);
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Awaitable operators report a group whose branches all failed (typically: all cancelled) as
// multiple_exceptions (nested groups nest them); callers expect the plain cause.
std::exception_ptr first_cause(std::exception_ptr e) {
  for (;;) {
    try {
      std::rethrow_exception(e);
    } catch (const asio::multiple_exceptions& m) {
      e = m.first_exception();
    } catch (...) {
      return e;
    }
  }
}

template <class F>
auto unwrap_group_errors(F body) -> decltype(body()) {
  std::exception_ptr failure;
  try {
    co_return co_await body();
  } catch (const asio::multiple_exceptions&) {
    failure = first_cause(std::current_exception());
  }
  std::rethrow_exception(failure);
}

[[noreturn]] void throw_io_error(const boost::system::error_code& ec, const char* what) {
  // Cancellation keeps its Asio type: task owners recognise it as such.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw std::system_error(std::error_code(ec.value(), std::system_category()), what);
}

}  // namespace

namespace detail {
void set_exit_polling_for_tests(bool on) { pidfd_enabled = !on; }
}  // namespace detail

struct Process::Impl {
  std::string program;  // argv[0], for messages
  pid_t pid = -1;
  std::optional<stream_descriptor> in;
  std::optional<stream_descriptor> out;
  std::optional<stream_descriptor> err;
  std::optional<stream_descriptor> exit_fd;  // pidfd; readable once the child has exited

  // Standard output read ahead of the line reader.
  std::string out_buffer;
  std::size_t scanned = 0;  // bytes of out_buffer known to hold no newline
  bool discarding = false;  // skipping the rest of a line that was too long
  bool out_eof = false;

  // Reads more of `d` into `into`; false at end of file (the descriptor is then closed).
  static Awaitable<bool> read_more(std::optional<stream_descriptor>& d, std::string& into) {
    if (!d) co_return false;
    std::size_t old = into.size();
    into.resize(old + READ_CHUNK);
    boost::system::error_code ec;
    std::size_t n = co_await d->async_read_some(asio::buffer(into.data() + old, READ_CHUNK),
                                                asio::redirect_error(asio::use_awaitable, ec));
    into.resize(old + n);
    if (ec == asio::error::eof || ec == asio::error::broken_pipe) {
      d.reset();
      co_return false;
    }
    if (ec) throw_io_error(ec, "reading a child's output");
    co_return true;
  }

  static Awaitable<void> read_to_end(std::optional<stream_descriptor>& d, std::string& into) {
    // (GCC 12 miscompiles a co_await inside a loop or if condition; keep them in statements.)
    for (;;) {
      bool more = co_await read_more(d, into);
      if (!more) break;
    }
  }
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), pid_(impl_->pid) {}

std::unique_ptr<Process> Process::start(ProcessOptions opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) throw ProcessStartError("Cannot start a process without a program");
  ignore_sigpipe_once();

  const std::string& program = opts.argv[0];
  auto path = find_program(program);
  if (!path) throw ProgramNotFound("Program not found: " + program);

  // Everything the child touches is built now; see ChildPlan.
  std::string path_str = path->string();
  std::vector<char*> argv = c_strings(opts.argv);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  if (opts.env) {
    for (const auto& [k, v] : *opts.env) env_strings.push_back(k + "=" + v);
    envp = c_strings(env_strings);
  }
  std::string cwd_str = opts.cwd ? opts.cwd->string() : std::string();

  Pipe in, out, err, errors;
  Fd dev_null;
  if (opts.pipe_stdin) {
    in = make_pipe();
  } else {
    dev_null = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!dev_null) throw ProcessStartError(std::string("Cannot open /dev/null: ") + std::strerror(errno));
  }
  out = make_pipe();
  if (!opts.merge_stderr) err = make_pipe();
  errors = make_pipe();

  ChildPlan plan;
  plan.path = path_str.c_str();
  plan.argv = argv.data();
  plan.envp = opts.env ? envp.data() : environ;
  plan.cwd = opts.cwd ? cwd_str.c_str() : nullptr;
  plan.stdin_fd = opts.pipe_stdin ? in.read.get() : dev_null.get();
  plan.stdout_fd = out.write.get();
  plan.stderr_fd = opts.merge_stderr ? out.write.get() : err.write.get();
  plan.error_fd = errors.write.get();
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    plan.max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  }

  pid_t pid = ::fork();
  if (pid < 0) throw ProcessStartError("Cannot start " + program + ": " + std::strerror(errno));
  if (pid == 0) run_child(plan);

  // The child's ends belong to the child now; holding them would hide its end of output.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  errors.write.reset();
  dev_null.reset();

  // Blocks only until the child has called exec (or failed to): the error pipe closes on exec.
  ChildFailure failure{};
  std::size_t got = 0;
  while (got < sizeof failure) {
    ssize_t n = ::read(errors.read.get(), reinterpret_cast<char*>(&failure) + got, sizeof failure - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const char* reason = std::strerror(failure.error);
    switch (static_cast<ChildStage>(failure.stage)) {
      case ChildStage::kChdir:
        throw ProcessStartError("Cannot start " + program + ": working directory " + cwd_str + ": " + reason);
      case ChildStage::kExec:
        if (failure.error == ENOENT || failure.error == EACCES || failure.error == ENOTDIR || failure.error == ELOOP ||
            failure.error == ENAMETOOLONG) {
          throw ProgramNotFound("Program not found: " + program + " (" + reason + ")");
        }
        throw ProcessStartError("Cannot start " + program + ": " + reason);
      default:
        throw ProcessStartError("Cannot start " + program + ": " + reason);
    }
  }

  auto impl = std::make_unique<Impl>();
  impl->program = program;
  impl->pid = pid;
  auto& io = event_loop();
  if (opts.pipe_stdin) impl->in.emplace(io, in.write.release());
  impl->out.emplace(io, out.read.release());
  if (!opts.merge_stderr) impl->err.emplace(io, err.read.release());
  if (pidfd_enabled) {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) impl->exit_fd.emplace(io, pidfd);  // pidfd_open sets close-on-exec itself
  }
  return std::unique_ptr<Process>(new Process(std::move(impl)));
}

Process::~Process() {
  if (!impl_) return;
  if (!exit_code_ && pid_ > 0) {
    // Still running: nobody will ever wait for it, so end the whole group now and reap the leader.
    // SIGKILL cannot be caught, so the blocking wait is short.
    ::kill(-pid_, SIGKILL);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

Awaitable<std::optional<std::string>> Process::read_line(std::size_t max_line) {
  auto& s = *impl_;
  for (;;) {
    if (s.discarding) {
      auto nl = s.out_buffer.find('\n');
      if (nl != std::string::npos) {
        s.out_buffer.erase(0, nl + 1);
        s.discarding = false;
        s.scanned = 0;
        continue;
      }
      s.out_buffer.clear();
      s.scanned = 0;
      if (s.out_eof) {
        s.discarding = false;  // the over-long line was the last one
        continue;
      }
    } else {
      auto nl = s.out_buffer.find('\n', s.scanned);
      if (nl != std::string::npos && nl <= max_line) {
        std::string line = s.out_buffer.substr(0, nl);
        s.out_buffer.erase(0, nl + 1);
        s.scanned = 0;
        co_return line;
      }
      if (nl != std::string::npos || s.out_buffer.size() > max_line) {
        // Drop the offending line so that the next call resumes at the line after it.
        s.discarding = true;
        throw LineTooLong("Output line of " + s.program + " exceeds " + std::to_string(max_line) + " bytes");
      }
      s.scanned = s.out_buffer.size();
      if (s.out_eof) {
        if (s.out_buffer.empty()) co_return std::nullopt;
        std::string last = std::move(s.out_buffer);
        s.out_buffer.clear();
        s.scanned = 0;
        co_return last;
      }
    }
    bool more = co_await Impl::read_more(s.out, s.out_buffer);
    if (!more) s.out_eof = true;
  }
}

Awaitable<std::string> Process::read_all_stdout() {
  auto& s = *impl_;
  std::string all = std::move(s.out_buffer);
  s.out_buffer.clear();
  s.scanned = 0;
  co_await Impl::read_to_end(s.out, all);
  s.out_eof = true;
  if (s.discarding) {
    auto nl = all.find('\n');
    all.erase(0, nl == std::string::npos ? all.size() : nl + 1);
    s.discarding = false;
  }
  co_return all;
}

Awaitable<std::string> Process::read_all_stderr() {
  std::string all;
  co_await Impl::read_to_end(impl_->err, all);
  co_return all;
}

Awaitable<void> Process::write_stdin(std::string data) {
  auto& in = impl_->in;
  if (!in) {
    throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor),
                            "standard input of " + impl_->program + " is not open");
  }
  boost::system::error_code ec;
  co_await asio::async_write(*in, asio::buffer(data), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) throw_io_error(ec, "writing to a child's standard input");
}

void Process::close_stdin() { impl_->in.reset(); }

Awaitable<int> Process::wait() {
  auto& s = *impl_;
  while (!exit_code_) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // exit_fd stays open: closing it would abort another waiter's pending wait on it.
      exit_code_ = decode_status(status);
      break;
    }
    if (r < 0 && errno != EINTR) {
      // Someone else reaped it (a stray waitpid(-1)); its status is lost.
      logger("core")->warn("[process] Lost the exit status of {} ({}): {}", s.program, pid_, std::strerror(errno));
      exit_code_ = -1;
      break;
    }
    if (r < 0) continue;
    if (s.exit_fd) {
      co_await s.exit_fd->async_wait(stream_descriptor::wait_read, asio::use_awaitable);
    } else {
      co_await sleep_for(EXIT_POLL_INTERVAL);
    }
  }
  co_return *exit_code_;
}

void Process::signal_group(int sig) {
  if (pid_ > 0) ::kill(-pid_, sig);
}

namespace {

// Waits at most `d` for the child to exit; whether it did.
Awaitable<bool> wait_exit_for(Process& p, Clock::duration d) {
  if (p.exited()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await unwrap_group_errors([&] { return p.wait() || timer.async_wait(asio::use_awaitable); });
  co_return r.index() == 0;
}

}  // namespace

Awaitable<int> Process::stop(Clock::duration grace) {
  close_stdin();
  bool ended = co_await wait_exit_for(*this, grace);
  if (ended) co_return *exit_code_;
  signal_group(SIGTERM);
  ended = co_await wait_exit_for(*this, grace);
  if (ended) co_return *exit_code_;
  signal_group(SIGKILL);
  co_return co_await wait();
}

Awaitable<ProcessResult> run_process(ProcessOptions opts, Clock::duration timeout, std::optional<std::string> input) {
  if (input) opts.pipe_stdin = true;
  auto p = Process::start(std::move(opts));
  ProcessResult result;

  auto feed = [&]() -> Awaitable<void> {
    if (input && !input->empty()) {
      try {
        co_await p->write_stdin(std::move(*input));
      } catch (const std::system_error&) {
        // The child closed its input early; it simply did not want the rest.
      }
    }
    p->close_stdin();
  };
  auto collect = [&](std::optional<stream_descriptor>& d, std::string& into) -> Awaitable<void> {
    co_await Process::Impl::read_to_end(d, into);
  };

  // Both outputs are drained while input is fed, so a child blocked on a full pipe never stalls
  // the others. Reaching the time-out cancels all of it; what was read so far is kept.
  asio::steady_timer deadline(co_await asio::this_coro::executor, timeout);
  auto outcome = co_await unwrap_group_errors([&] {
    return (feed() && collect(p->impl_->out, result.out) && collect(p->impl_->err, result.err) && p->wait()) ||
           deadline.async_wait(asio::use_awaitable);
  });
  if (outcome.index() == 0) {
    result.exit_code = std::get<0>(outcome);
  } else {
    result.timed_out = true;
    p->signal_group(SIGKILL);
    result.exit_code = co_await p->wait();
  }
  co_return result;
  // A cancelled caller unwinds through here: ~Process kills the group and reaps the child.
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string search = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= search.size()) {
    std::size_t end = search.find(':', begin);
    if (end == std::string::npos) end = search.size();
    // An empty entry would mean "the current directory", which the daemon's children never want.
    if (end > begin) {
      std::filesystem::path candidate = std::filesystem::path(search.substr(begin, end - begin)) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    begin = end + 1;
  }
  return std::nullopt;
}

}  // namespace obrik::core
