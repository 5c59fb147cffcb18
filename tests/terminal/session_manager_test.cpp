// Terminal sessions on real shells: output to viewers, replay, the buffer bound, the session
// limit, expiry, the end of a shell, termination, bad input and back-pressure.
#include "terminal/session_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>

#include "terminal_fixture.h"

namespace obrik::terminal::testing {
namespace {

using test::run_loop_until;
using test::run_sync;

class TerminalSessions : public ::testing::Test {
 protected:
  void make(TerminalOptions o = {}) { manager = std::make_unique<TerminalSessionManager>(o); }

  void SetUp() override { make(); }

  // Cleanup stops first so no sweep runs during shutdown; then every recorded shell must exit
  // within LIMIT, and the pid in the message names a straggler.
  void TearDown() override {
    run_sync(manager->stop_cleanup());
    for (auto& p : procs) EXPECT_TRUE(run_loop_until([&] { return !p->is_alive(); }, LIMIT)) << "shell " << p->pid();
  }

  std::shared_ptr<TerminalSession> create(const std::string& shell = "/bin/sh", WindowSize size = {24, 80}) {
    auto s = run_sync(manager->create_session(home.path().string(), shell, size));
    procs.push_back(s->proc_handle());
    return s;
  }

  // Waits until the shell has printed its first prompt.
  void settle(const std::shared_ptr<TerminalSession>& s) {
    // A non-empty buffer means the shell has printed its first prompt, so later byte counts do not
    // race with it.
    ASSERT_TRUE(run_loop_until([&] { return s->buffer_size() > 0; }, LIMIT));
  }

  std::string write_file(const std::string& name, const std::string& content, bool executable = false) {
    auto p = home.path() / name;
    std::ofstream(p, std::ios::binary) << content;
    if (executable) ::chmod(p.c_str(), 0755);
    return p.string();
  }

  TempHome home;
  std::unique_ptr<TerminalSessionManager> manager;
  std::vector<std::shared_ptr<PtyProcess>> procs;
};

std::string numbers(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

TEST_F(TerminalSessions, OutputReachesViewersAndRelayByteForByte) {
  // 10-byte groups of 1-, 2-, 3- and 4-byte characters: the 1024-byte reads cut through many.
  std::string content;
  // 3000 groups give 30000 bytes, roughly thirty reads of 1024 bytes.
  for (int i = 0; i < 3000; ++i) content += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  auto file = write_file("utf8.txt", content);

  for (const char* shell : {"/bin/sh", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    auto s = create(shell);
    auto viewer = std::make_shared<FakeViewer>();
    auto relay = std::make_shared<FakeViewer>();
    ASSERT_TRUE(manager->attach_client(s->session_id, viewer));
    // Setting relay_ws directly makes this fake viewer the relay connection, which receives type-0
    // binary output frames instead of text.
    s->relay_ws = relay;
    manager->send_input(s->session_id, "cat " + file + "; " + print_marker("DONE"));
    WAIT_UNTIL(viewer->text.find("DONE") != std::string::npos);

    EXPECT_NE(viewer->text.find(content), std::string::npos);
    // EF BF BD is the replacement character, which would appear if a character cut by a read were
    // decoded on its own.
    EXPECT_EQ(viewer->text.find("\xEF\xBF\xBD"), std::string::npos) << "a split character was replaced";
    std::string relayed;
    // Every relay message must be binary with a zero type byte; stripping that byte and joining
    // gives the raw output stream.
    for (auto& m : relay->sent) {
      ASSERT_TRUE(m.binary);
      ASSERT_FALSE(m.data.empty());
      EXPECT_EQ(m.data[0], '\0');
      relayed.append(m.data, 1);
    }
    EXPECT_NE(relayed.find(content), std::string::npos);
    // The local text is the relay's bytes, decoded: nothing added, nothing lost.
    EXPECT_EQ(viewer->text, relayed);
  }
}

TEST_F(TerminalSessions, ReattachReplaysRecentOutputBetweenCursorHideAndShow) {
  auto s = create();
  auto first = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(s->session_id, first));
  manager->send_input(s->session_id, print_marker("REPLAYME"));
  WAIT_UNTIL(first->text.find("REPLAYME") != std::string::npos);
  manager->detach_client(s->session_id, first);
  EXPECT_TRUE(s->clients().empty());

  auto second = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(s->session_id, second));
  // A replay is exactly three messages: hide the cursor, the whole buffer in one message, show the
  // cursor.
  ASSERT_EQ(second->sent.size(), 3u);
  EXPECT_EQ(second->sent[0].data, "\x1b[?25l");
  EXPECT_NE(second->sent[1].data.find("REPLAYME"), std::string::npos);
  EXPECT_EQ(second->sent[1].data, s->get_buffer());
  EXPECT_EQ(second->sent[2].data, "\x1b[?25h");
}

TEST_F(TerminalSessions, EmptyBufferSendsNoCursorMessages) {
  // exec replaces the script with sleep, so nothing is ever printed and the buffer stays empty;
  // attaching then sends neither a replay nor cursor sequences.
  auto quiet = write_file("quiet.sh", "#!/bin/sh\nexec sleep 1000\n", true);
  auto s = create(quiet);
  auto viewer = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(s->session_id, viewer));
  EXPECT_TRUE(viewer->sent.empty());
}

TEST_F(TerminalSessions, ReplayBufferKeepsOnlyTheNewestWholeChunks) {
  auto s = create();
  settle(s);
  // 200000 x characters, far more than MAX_BUFFER_SIZE, then a marker, so only the newest output
  // can survive in the buffer.
  manager->send_input(s->session_id, "head -c 200000 /dev/zero | tr '\\0' x; " + print_marker("TAIL"));
  WAIT_UNTIL(s->get_buffer().find("TAIL") != std::string::npos);

  // Whole chunks are dropped from the front, so the size lies between MAX_BUFFER_SIZE minus one
  // READ_CHUNK_SIZE and MAX_BUFFER_SIZE, and buffer_size must match the copied buffer's length.
  EXPECT_LE(s->buffer_size(), MAX_BUFFER_SIZE);
  EXPECT_GT(s->buffer_size(), MAX_BUFFER_SIZE - READ_CHUNK_SIZE);
  EXPECT_EQ(s->get_buffer().size(), s->buffer_size());

  auto late = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(s->session_id, late));
  ASSERT_EQ(late->sent.size(), 3u);
  EXPECT_LE(late->sent[1].data.size(), MAX_BUFFER_SIZE);
  EXPECT_NE(late->sent[1].data.find("TAIL"), std::string::npos);
}

TEST_F(TerminalSessions, AtTheLimitOnlyTheLeastRecentlyActiveSessionIsConsidered) {
  TerminalOptions o;
  o.max_sessions = 3;
  make(o);
  std::vector<std::shared_ptr<TerminalSession>> s;
  for (int i = 0; i < 3; ++i) s.push_back(create());
  for (auto& x : s) settle(x);
  for (auto& x : s) x->touch();  // s[0] is now the least recently active

  // No viewer on the oldest: it makes room.
  auto fourth = create();
  // Creating a fourth session at a limit of 3 evicts the unwatched s[0], so the count stays 3 and
  // its shell ends.
  EXPECT_EQ(manager->session_count(), 3u);
  EXPECT_EQ(manager->get_session(s[0]->session_id), nullptr);
  WAIT_UNTIL(!s[0]->proc().is_alive());

  // A viewer on the oldest: refused, although s[2] and the fourth sit idle without viewers.
  settle(fourth);
  auto viewer = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(s[1]->session_id, viewer));
  s[2]->touch();
  fourth->touch();  // s[1] (attached) is the least recently active again
  // Only the least recently active session is a candidate. Since it has a viewer, creation throws
  // SessionLimitError naming the limit instead of evicting some other idle session.
  try {
    run_sync(manager->create_session(home.path().string(), "/bin/sh"));
    FAIL() << "a fifth session was created";
  } catch (const SessionLimitError& e) {
    EXPECT_STREQ(e.what(), "Max terminal sessions (3) reached");
  }
  EXPECT_EQ(manager->session_count(), 3u);
  EXPECT_NE(manager->get_session(s[2]->session_id), nullptr);
}

TEST_F(TerminalSessions, UnwatchedSessionsExpireAfterTheGracePeriod) {
  TerminalOptions o;
  o.grace_period = 1500ms;
  o.cleanup_interval = 100ms;
  make(o);
  // Four sessions cover each kind of liveness (none, an open relay, recent output, an attached
  // viewer); only idle should expire.
  auto idle = create();
  auto relayed = create();
  auto chatty = create();
  auto watched = create();
  auto relay = std::make_shared<FakeViewer>();
  relayed->relay_ws = relay;
  // The loop prints every 0.1 s, well inside the 1.5 s grace period, so each sweep sees recent
  // activity.
  manager->send_input(chatty->session_id, "while :; do echo tick; sleep 0.1; done\n");
  auto viewer = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(watched->session_id, viewer));
  manager->start_cleanup();

  WAIT_UNTIL(manager->get_session(idle->session_id) == nullptr);
  WAIT_UNTIL(!idle->proc().is_alive());
  // Well past the grace period, the others are all still there.
  run_loop_until([] { return false; }, 2500ms);
  EXPECT_NE(manager->get_session(relayed->session_id), nullptr) << "an open relay connection counts as a viewer";
  EXPECT_NE(manager->get_session(chatty->session_id), nullptr) << "output counts as a sign of life";
  EXPECT_NE(manager->get_session(watched->session_id), nullptr);

  // Once the relay connection has closed, the sweep drops it and the grace period runs out.
  relay->close(1000, "");
  // After the close, a sweep detaches the relay, as the null relay_ws below shows, and the session
  // then counts as unwatched.
  WAIT_UNTIL(manager->get_session(relayed->session_id) == nullptr);
  EXPECT_EQ(relayed->relay_ws, nullptr);
}

TEST_F(TerminalSessions, ShellThatExitsNotifiesViewersAndCannotBeAttached) {
  auto s = create("/bin/bash");
  auto viewer = std::make_shared<FakeViewer>();
  auto relay = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(s->session_id, viewer));
  s->relay_ws = relay;
  manager->send_input(s->session_id, "exit 3\n");
  WAIT_UNTIL(viewer->text.find(PROCESS_EXITED_NOTICE) != std::string::npos);
  // The relay gets the same notice as its last message, framed as output with a leading zero byte.
  EXPECT_EQ(relay->sent.back().data, std::string(1, '\0') + PROCESS_EXITED_NOTICE);
  WAIT_UNTIL(s->proc().exit_status().has_value());
  EXPECT_EQ(*s->proc().exit_status(), 3);

  EXPECT_NE(manager->get_session(s->session_id), nullptr) << "an ended session stays listed until it expires";
  EXPECT_EQ(manager->attach_client(s->session_id, std::make_shared<FakeViewer>()), nullptr);
  auto sent = viewer->sent.size();
  // Input, resize, detach and terminate on an ended or unknown session are ignored without
  // throwing. No message reaches the viewer and the size stays at the initial 24 rows.
  manager->send_input(s->session_id, "echo nobody\n");
  manager->resize(s->session_id, {50, 50});
  manager->send_input("no-such-session", "x");
  manager->resize("no-such-session", {1, 1});
  manager->detach_client("no-such-session", viewer);
  run_sync(manager->terminate_session("no-such-session"));
  test::run_ready_handlers();
  EXPECT_EQ(viewer->sent.size(), sent);
  EXPECT_EQ(s->dimensions().rows, 24);
}

TEST_F(TerminalSessions, TerminateHangsUpTheShellAndItsForegroundJob) {
  for (const char* shell : {"/bin/bash", "/bin/sh"}) {
    SCOPED_TRACE(shell);
    auto s = create(shell);
    auto viewer = std::make_shared<FakeViewer>();
    ASSERT_TRUE(manager->attach_client(s->session_id, viewer));
    // The inner sh prints its own pid and execs sleep, so the foreground job keeps that pid;
    // terminating must end it as well as the shell.
    manager->send_input(s->session_id, "sh -c 'echo PID:$$ END; exec sleep 1000'\n");
    std::smatch m;
    std::regex pid_re("PID:(\\d+) END");
    WAIT_UNTIL(std::regex_search(viewer->text, m, pid_re));
    pid_t job = std::stoi(m[1]);
    pid_t shell_pid = s->proc().pid();

    run_sync(manager->terminate_session(s->session_id));
    EXPECT_EQ(manager->get_session(s->session_id), nullptr);
    EXPECT_NE(viewer->text.find(PROCESS_EXITED_NOTICE), std::string::npos);
    EXPECT_EQ(viewer->close_code, 1000);
    EXPECT_TRUE(s->clients().empty());

    run_sync(s->proc().wait_exit());
    int status;
    // After wait_exit the child is already reaped, so waitpid fails with -1; a zombie would still
    // return its pid.
    EXPECT_EQ(::waitpid(shell_pid, &status, WNOHANG), -1) << "the shell was left a zombie";
    // The job is not a child of the test process, so its end is polled with process_gone.
    WAIT_UNTIL(process_gone(job));
  }
}

TEST_F(TerminalSessions, RefusesMissingDirectoryAndUnusableShell) {
  try {
    run_sync(manager->create_session((home.path() / "nope").string(), "/bin/sh"));
    FAIL() << "created";
  } catch (const WorkingDirectoryNotFound& e) {
    EXPECT_EQ(std::string(e.what()), "Working directory does not exist: " + (home.path() / "nope").string());
  }
  // Three ways to fail: a file without execute permission, a missing path, and a bare name with no
  // such program. Each throws PtySpawnError and leaves no session.
  auto not_executable = write_file("plain.txt", "just text\n");
  for (std::string shell :
       {not_executable, (home.path() / "missing-shell").string(), std::string("no-such-shell-xyz")}) {
    EXPECT_THROW(run_sync(manager->create_session(home.path().string(), shell)), PtySpawnError) << shell;
  }
  EXPECT_EQ(manager->session_count(), 0u);
}

TEST_F(TerminalSessions, ResizeReachesTheShellAtBothExtremes) {
  // Starting at 1x1 makes every case a change; 0 and 65535 are the ends of the terminal's unsigned
  // 16-bit row count.
  auto s = create("/bin/sh", {1, 1});
  auto viewer = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(s->session_id, viewer));
  struct Case {
    WindowSize size;
    const char* expect;
  } cases[] = {{{0, 80}, "SIZE:0 80"}, {{65535, 80}, "SIZE:65535 80"}, {{40, 120}, "SIZE:40 120"}};
  for (auto& c : cases) {
    manager->resize(s->session_id, c.size);
    EXPECT_EQ(s->dimensions().rows, c.size.rows);
    manager->send_input(s->session_id, "echo SIZE:$(stty size)\n");
    WAIT_UNTIL(viewer->text.find(std::string(c.expect) + "\r\n") != std::string::npos);
  }
}

TEST_F(TerminalSessions, StalledViewerIsDetachedWithoutHoldingBackTheOthers) {
  TerminalOptions o;
  // With an 8192-byte high-water mark and a 300 ms stall timeout, the viewer that never reads is
  // closed with 1013, while the healthy one still receives everything.
  o.flow.viewer_high_water = 8192;
  o.flow.stall_timeout = 300ms;
  make(o);
  auto s = create();
  settle(s);
  auto stalled = std::make_shared<FakeViewer>();
  stalled->stalled = true;
  auto healthy = std::make_shared<FakeViewer>();
  ASSERT_TRUE(manager->attach_client(s->session_id, stalled));
  ASSERT_TRUE(manager->attach_client(s->session_id, healthy));
  manager->send_input(s->session_id, "seq 1 30000; " + print_marker("FINISHED"));
  WAIT_UNTIL(healthy->text.find("FINISHED") != std::string::npos);

  EXPECT_NE(healthy->text.find(numbers(1, 30000)), std::string::npos) << "output was lost";
  EXPECT_EQ(stalled->close_code, 1013);
  EXPECT_EQ(s->clients().size(), 1u);
  // The queue may pass the mark by at most one READ_CHUNK_SIZE.
  EXPECT_LE(stalled->max_queued, o.flow.viewer_high_water + READ_CHUNK_SIZE) << "the queue grew past its bound";
}

TEST_F(TerminalSessions, SlowViewerThatKeepsReadingLosesNothing) {
  TerminalOptions o;
  o.flow.viewer_high_water = 8192;
  // A 600 s stall timeout keeps the slow viewer attached, so the test observes back-pressure
  // pausing the output instead of a disconnect.
  o.flow.stall_timeout = 600s;
  make(o);
  auto s = create();
  settle(s);
  auto slow = std::make_shared<FakeViewer>();
  slow->stalled = true;
  ASSERT_TRUE(manager->attach_client(s->session_id, slow));
  manager->send_input(s->session_id, "seq 1 30000; " + print_marker("FINISHED"));
  int pauses = 0;
  while (slow->text.find("FINISHED") == std::string::npos) {
    // The pump stops at the high-water mark; the viewer then reads everything in one go.
    ASSERT_TRUE(run_loop_until(
        [&] {
          return slow->queued_bytes() > o.flow.viewer_high_water || slow->text.find("FINISHED") != std::string::npos;
        },
        LIMIT));
    // Pending handlers run before the check. When the pump has paused, the bound is checked and a
    // full drain lets it resume.
    test::run_ready_handlers();
    if (slow->queued_bytes() > o.flow.viewer_high_water) {
      EXPECT_LE(slow->queued_bytes(), o.flow.viewer_high_water + READ_CHUNK_SIZE);
      ++pauses;
      slow->drain();
    }
  }
  // seq's output is many times the 8192-byte mark, so the pump must have paused several times.
  EXPECT_GT(pauses, 3);
  EXPECT_NE(slow->text.find(numbers(1, 30000)), std::string::npos) << "output was lost";
  EXPECT_TRUE(slow->is_open());
  EXPECT_EQ(s->clients().size(), 1u);
}

}  // namespace
}  // namespace obrik::terminal::testing
