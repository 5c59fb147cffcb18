// Child processes on the event loop: pipes, exits, time-outs and the guarantee that a cancelled or
// timed-out child leaves no process of its group behind.
#include "core/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "core/task.h"
#include "support/run.h"

namespace obrik::core {
namespace {

using test::run_loop_until;
using test::run_sync;

ProcessOptions cmd(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  return o;
}

// A directory of its own for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("obrik-proc-test-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
    auto p = path_ / name;
    std::ofstream(p) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::filesystem::path path_;
};

// Whether no process of group `pgid` is left. Killed members linger briefly as zombies until
// their new parent reaps them, so this allows that to happen (a hang guard, not a timing check).
bool group_is_gone(pid_t pgid) {
  const auto give_up = Clock::now() + 30s;
  while (Clock::now() < give_up) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

bool is_operation_aborted(std::exception_ptr e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return true;
    ADD_FAILURE() << "ended with " << se.what();
  } catch (const std::exception& ex) {
    ADD_FAILURE() << "ended with " << typeid(ex).name() << ": " << ex.what();
  }
  return false;
}

std::size_t open_fd_count() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Exit observation has two ways (pidfd, or polling where the kernel has none); the tests that
// depend on noticing an exit run under both.
enum class ExitWatch { kPidfd, kPolling };

class ProcessExit : public ::testing::TestWithParam<ExitWatch> {
 protected:
  void SetUp() override { detail::set_exit_polling_for_tests(GetParam() == ExitWatch::kPolling); }
  void TearDown() override { detail::set_exit_polling_for_tests(false); }
};

INSTANTIATE_TEST_SUITE_P(Ways, ProcessExit, ::testing::Values(ExitWatch::kPidfd, ExitWatch::kPolling),
                         [](const auto& info) { return info.param == ExitWatch::kPidfd ? "Pidfd" : "Polling"; });

TEST(Process, EchoesStandardInputBackThroughCat) {
  auto opts = cmd({"cat"});
  opts.pipe_stdin = true;
  auto p = Process::start(opts);
  EXPECT_GT(p->pid(), 0);
  auto out = run_sync([&]() -> Awaitable<std::string> {
    co_await p->write_stdin("hello\n");
    co_await p->write_stdin("world\n");
    p->close_stdin();
    co_return co_await p->read_all_stdout();
  }());
  EXPECT_EQ(out, "hello\nworld\n");
  EXPECT_EQ(run_sync(p->wait()), 0);
  EXPECT_TRUE(p->exited());
  EXPECT_EQ(p->exit_code(), 0);
}

TEST(Process, StandardInputIsEmptyUnlessPiped) {
  // cat would hang on an inherited terminal or pipe; /dev/null ends it at once.
  auto r = run_sync(run_process(cmd({"cat"}), 60s));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, ReadLineReturnsLinesAndAFinalUnterminatedOne) {
  // The last line arrives in two writes with a pause between, so it spans reads.
  auto p = Process::start(cmd({"sh", "-c", "printf 'one\\ntwo\\n\\npar'; sleep 0.2; printf 'tial'"}));
  std::vector<std::optional<std::string>> lines;
  run_sync([&]() -> Awaitable<void> {
    for (;;) {
      auto line = co_await p->read_line();
      lines.push_back(line);
      if (!line) break;
    }
  }());
  std::vector<std::optional<std::string>> expected{"one", "two", "", "partial", std::nullopt};
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(run_sync(p->wait()), 0);
}

// Reads every line of `p`'s output with read_line(max), noting errors in place of lines.
// (Assertions stay outside co_await expressions: GCC 12 miscompiles a co_await in a condition.)
Awaitable<std::vector<std::string>> read_lines(Process& p, std::size_t max) {
  std::vector<std::string> seen;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await p.read_line(max);
    } catch (const LineTooLong&) {
      seen.push_back("<too long>");
      continue;
    }
    if (!line) break;
    seen.push_back(*line);
  }
  co_return seen;
}

TEST(Process, OverlongLineThrowsAndReadingResumesAfterIt) {
  const std::string at_limit(10, 'a');
  const std::string too_long(25, 'b');
  auto p = Process::start(cmd({"printf", "%s", "short\n" + at_limit + "\n" + too_long + "\nafter\n" + too_long}));
  // An over-long final line without a newline is refused too, not returned truncated.
  std::vector<std::string> expected{"short", at_limit, "<too long>", "after", "<too long>"};
  EXPECT_EQ(run_sync(read_lines(*p, 10)), expected);
}

TEST(Process, ReadAllStdoutAfterReadLineKeepsTheBufferedRest) {
  auto p = Process::start(cmd({"printf", "first\nsecond\nthird"}));
  auto first = run_sync(p->read_line());
  EXPECT_EQ(first, "first");
  EXPECT_EQ(run_sync(p->read_all_stdout()), "second\nthird");
}

TEST(Process, StderrIsSeparateOrMerged) {
  auto script = cmd({"sh", "-c", "echo out; echo err >&2"});
  auto separate = run_sync(run_process(script, 60s));
  EXPECT_EQ(separate.out, "out\n");
  EXPECT_EQ(separate.err, "err\n");

  script.merge_stderr = true;
  auto merged = run_sync(run_process(script, 60s));
  EXPECT_EQ(merged.out, "out\nerr\n");
  EXPECT_EQ(merged.err, "");
}

TEST(Process, EnvironmentIsReplacedWholeOrInherited) {
  ::setenv("OBRIK_PROCESS_TEST_VAR", "inherited", 1);
  auto inherit = run_sync(run_process(cmd({"printenv", "OBRIK_PROCESS_TEST_VAR"}), 60s));
  EXPECT_EQ(inherit.out, "inherited\n");

  auto opts = cmd({"env"});
  opts.env = std::map<std::string, std::string>{{"ONLY", "this one"}, {"AND", "x=y"}};
  auto whole = run_sync(run_process(opts, 60s));
  EXPECT_EQ(whole.out, "AND=x=y\nONLY=this one\n");
  ::unsetenv("OBRIK_PROCESS_TEST_VAR");
}

TEST(Process, RunsInTheGivenWorkingDirectory) {
  TempDir dir;
  auto opts = cmd({"pwd"});
  opts.cwd = dir.path();
  auto r = run_sync(run_process(opts, 60s));
  EXPECT_EQ(r.out, dir.path().string() + "\n");
}

TEST(Process, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  const std::vector<std::string> args{"$HOME", "a b", "'quoted'", "; rm -rf /", "*", ""};
  std::vector<std::string> argv{"printf", "[%s]\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_sync(run_process(cmd(argv), 60s));
  EXPECT_EQ(r.out, "[$HOME]\n[a b]\n['quoted']\n[; rm -rf /]\n[*]\n[]\n");
}

TEST(Process, ChildGetsOnlyTheStandardStreamsAndDefaultSignals) {
  // A descriptor the daemon opened without close-on-exec must still not reach the child.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  auto fds = run_sync(run_process(cmd({"sh", "-c", "ls /proc/$$/fd"}), 60s));
  ::close(stray);
  EXPECT_EQ(fds.out, "0\n1\n2\n");

  // The daemon ignores SIGPIPE for itself; a child inheriting that would see `yes | head` fail.
  auto sigs = run_sync(run_process(cmd({"grep", "SigIgn", "/proc/self/status"}), 60s));
  EXPECT_EQ(sigs.out, "SigIgn:\t0000000000000000\n");
  auto piped = run_sync(run_process(cmd({"sh", "-c", "yes | head -n 1"}), 60s));
  EXPECT_EQ(piped.out, "y\n");
  EXPECT_EQ(piped.err, "");
}

TEST(Process, ChildLeadsItsOwnProcessGroup) {
  auto r = run_sync(run_process(cmd({"sh", "-c", "echo $$ $(cut -d' ' -f5 /proc/$$/stat)"}), 60s));
  std::istringstream in(r.out);
  pid_t pid = 0, pgid = 0;
  in >> pid >> pgid;
  EXPECT_GT(pid, 0);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(pgid, ::getpgrp());
}

TEST(Process, MissingProgramAndBadWorkingDirectoryAreDifferentErrors) {
  TempDir dir;
  auto not_executable = dir.write("data.txt", "just text\n", 0644);
  auto broken_interpreter = dir.write("script", "#!/nonexistent/interpreter\n", 0755);

  for (const auto& argv0 : {std::string("obrik-no-such-program"), std::string("/nonexistent/dir/prog"),
                            not_executable.string(), broken_interpreter.string(), dir.path().string()}) {
    SCOPED_TRACE(argv0);
    EXPECT_THROW(Process::start(cmd({argv0})), ProgramNotFound);
    EXPECT_THROW(run_sync(run_process(cmd({argv0}), 60s)), ProgramNotFound);
  }

  for (const auto& cwd : {dir.path() / "missing", not_executable}) {
    SCOPED_TRACE(cwd);
    auto opts = cmd({"true"});
    opts.cwd = cwd;
    EXPECT_THROW(Process::start(opts), ProcessStartError);
  }

  EXPECT_THROW(Process::start(cmd({})), ProcessStartError);
}

TEST(Process, WritingToAChildThatClosedItsInputThrowsInsteadOfKillingUs) {
  auto opts = cmd({"true"});
  opts.pipe_stdin = true;
  auto p = Process::start(opts);
  run_sync(p->wait());
  // More than a pipe holds, so the write cannot just land in the buffer.
  EXPECT_THROW(run_sync(p->write_stdin(std::string(1 << 20, 'x'))), std::system_error);

  auto no_pipe = Process::start(cmd({"true"}));
  EXPECT_THROW(run_sync(no_pipe->write_stdin("x")), std::system_error);
  run_sync(no_pipe->wait());
}

TEST(Process, RunProcessIgnoresInputTheChildDoesNotRead) {
  auto r = run_sync(run_process(cmd({"true"}), 60s, std::string(1 << 20, 'x')));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_FALSE(r.timed_out);
}

TEST(Process, LargeInputAndBothOutputsFlowAtOnce) {
  // The child fills stderr before it reads any input or writes stdout: a runner that wrote all
  // input first, or read the outputs one after the other, would deadlock on a full pipe.
  std::string input(3 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto r = run_sync(run_process(cmd({"sh", "-c", "head -c 500000 /dev/zero >&2; cat"}), 120s, input));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err.size(), 500000u);
  EXPECT_TRUE(r.out == input) << "stdout differs from input (" << r.out.size() << " bytes)";
}

struct ExitCase {
  std::vector<std::string> argv;
  int expected;
};

TEST_P(ProcessExit, ExitStatusOrSignalNumber) {
  const std::vector<ExitCase> cases{
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "exit 255"}, 255},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto p = Process::start(cmd(c.argv));
    EXPECT_EQ(run_sync(p->wait()), c.expected);
    EXPECT_EQ(p->exit_code(), c.expected);
    EXPECT_EQ(run_sync(p->wait()), c.expected);  // waiting again answers at once
    EXPECT_EQ(run_sync(run_process(cmd(c.argv), 60s)).exit_code, c.expected);
  }
}

struct StopCase {
  std::string name;
  std::vector<std::string> argv;
  bool pipe_stdin;
  int expected;
};

TEST_P(ProcessExit, StopEscalatesFromClosingInputToTermToKill) {
  const std::vector<StopCase> cases{
      {"ends on end of input", {"cat"}, true, 0},
      {"ends on SIGTERM", {"sleep", "30"}, false, 128 + SIGTERM},
      {"ignores SIGTERM", {"sh", "-c", "trap '' TERM; sleep 30"}, false, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opts = cmd(c.argv);
    opts.pipe_stdin = c.pipe_stdin;
    auto p = Process::start(opts);
    EXPECT_EQ(run_sync(p->stop(200ms)), c.expected);
    EXPECT_TRUE(group_is_gone(p->pid()));
  }
}

TEST_P(ProcessExit, TimeOutKillsTheWholeGroupAndKeepsPartialOutput) {
  // The grandchild keeps the output pipe open, so only killing the group ends the run.
  auto r = run_sync(run_process(cmd({"sh", "-c", "sleep 30 & echo $$; echo started >&2; wait"}), 300ms));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + SIGKILL);
  EXPECT_EQ(r.err, "started\n");
  pid_t pgid = std::atoi(r.out.c_str());
  ASSERT_GT(pgid, 0) << r.out;
  EXPECT_TRUE(group_is_gone(pgid));
}

TEST_P(ProcessExit, ConcurrentWaitersAllGetTheStatus) {
  auto p = Process::start(cmd({"sh", "-c", "sleep 0.1; exit 5"}));
  auto first = asio::co_spawn(event_loop(), p->wait(), asio::use_future);
  auto second = asio::co_spawn(event_loop(), p->wait(), asio::use_future);
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(run_loop_until([&] { return ready(first) && ready(second); }, 60s));
  EXPECT_EQ(first.get(), 5);
  EXPECT_EQ(second.get(), 5);
}

TEST_P(ProcessExit, SignalGroupReachesGrandchildren) {
  auto p = Process::start(cmd({"sh", "-c", "sleep 30 & echo ready; wait"}));
  EXPECT_EQ(run_sync(p->read_line()), "ready");
  p->signal_group(SIGTERM);
  EXPECT_EQ(run_sync(p->wait()), 128 + SIGTERM);
  EXPECT_TRUE(group_is_gone(p->pid()));
}

TEST(Process, DestroyingARunningProcessKillsItsGroupAndReapsIt) {
  auto p = Process::start(cmd({"sh", "-c", "sleep 30 & echo ready; wait"}));
  pid_t pid = p->pid();
  EXPECT_EQ(run_sync(p->read_line()), "ready");
  p.reset();
  // Reaped, not a zombie: the pid is no longer ours to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(group_is_gone(pid));
}

TEST(Process, CancellingTheTaskKillsTheWholeGroup) {
  TempDir dir;
  const auto pid_file = dir.path() / "pgid";
  ProcessResult result;
  bool returned = false;
  // The shell writes its pid (its group's id) once the grandchild has been started.
  // Coroutine lambdas given to spawn_task take what they use as parameters, never as captures:
  // the lambda object is gone before the body runs.
  auto task = spawn_task("runner", [](std::string file, ProcessResult& out, bool& done) -> Awaitable<void> {
    std::vector<std::string> argv{"sh", "-c", "sleep 30 & echo $$ > \"$0\"; wait", file};
    out = co_await run_process(cmd(argv), 1h);
    done = true;
  }(pid_file.string(), result, returned));

  std::string pgid_text;
  ASSERT_TRUE(run_loop_until(
      [&] {
        std::ifstream f(pid_file);
        std::getline(f, pgid_text);
        return !f.fail() && f.eof() == false;
      },
      60s));
  pid_t pgid = std::atoi(pgid_text.c_str());
  ASSERT_GT(pgid, 0);
  ASSERT_EQ(::kill(-pgid, 0), 0) << "the group should be running before the cancel";

  task->cancel();
  ASSERT_TRUE(run_loop_until([&] { return task->done(); }, 60s));
  EXPECT_FALSE(returned);
  EXPECT_TRUE(is_operation_aborted(task->error()));
  EXPECT_TRUE(group_is_gone(pgid));
}

TEST(Process, CancellingAReaderKillsTheGroupWhenItsOwnerUnwinds) {
  pid_t pgid = 0;
  auto task = spawn_task("reader", [](pid_t& group) -> Awaitable<void> {
    auto p = Process::start(cmd({"sh", "-c", "sleep 30 & echo $$; wait"}));
    group = p->pid();
    co_await p->read_line();
    co_await p->read_line();  // nothing more comes until the group ends
  }(pgid));
  ASSERT_TRUE(run_loop_until([&] { return pgid != 0; }, 60s));
  task->cancel();
  ASSERT_TRUE(run_loop_until([&] { return task->done(); }, 60s));
  EXPECT_TRUE(is_operation_aborted(task->error()));
  EXPECT_TRUE(group_is_gone(pgid));
}

TEST(Process, ManyConcurrentProcessesEachGetTheirOwnOutput) {
  // The loop's own descriptors (epoll, eventfd, timerfd) appear on first use; count after them.
  run_sync(run_process(ProcessOptions{.argv = {"true"}}, 10s));
  const std::size_t fds_before = open_fd_count();
  constexpr int kCount = 64;
  std::vector<std::optional<ProcessResult>> results(kCount);
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < kCount; ++i) {
    tasks.push_back(
        spawn_task("p" + std::to_string(i), [](std::optional<ProcessResult>& out, int n) -> Awaitable<void> {
          // Input in, a line on each stream out, with a little delay so that they overlap.
          // (GCC 12 cannot compile a braced list inside a co_await expression.)
          std::vector<std::string> argv{"sh", "-c", "sleep 0.05; cat; echo \"err $0\" >&2; exit $(($0 % 7))",
                                        std::to_string(n)};
          out = co_await run_process(cmd(argv), 120s, "in " + std::to_string(n) + "\n");
        }(results[i], i)));
  }
  ASSERT_TRUE(run_loop_until(
      [&] { return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->done(); }); }, 120s));
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(tasks[i]->error());
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(results[i]->out, "in " + std::to_string(i) + "\n");
    EXPECT_EQ(results[i]->err, "err " + std::to_string(i) + "\n");
    EXPECT_EQ(results[i]->exit_code, i % 7);
  }
  EXPECT_EQ(open_fd_count(), fds_before) << "a pipe or pidfd was left open";
}

TEST(FindProgram, LooksUpPathAndChecksExplicitPaths) {
  TempDir dir;
  auto tool = dir.write("obrik-test-tool", "#!/bin/sh\n", 0755);
  auto plain = dir.write("obrik-plain-file", "text\n", 0644);
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("/nonexistent:" + dir.path().string() + ":" + old_path).c_str(), 1);

  EXPECT_EQ(find_program("obrik-test-tool"), tool);
  EXPECT_EQ(find_program(tool.string()), tool);
  EXPECT_EQ(find_program("obrik-plain-file"), std::nullopt);  // not executable
  EXPECT_EQ(find_program(plain.string()), std::nullopt);
  EXPECT_EQ(find_program(dir.path().filename().string()), std::nullopt);
  EXPECT_EQ(find_program(dir.path().string()), std::nullopt);  // a directory
  EXPECT_EQ(find_program("obrik-no-such-program"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
  auto sh = find_program("sh");
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(sh->is_absolute());
  EXPECT_EQ(sh->filename(), "sh");

  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace obrik::core
