// The cloud relay of terminals against a local stand-in of the relay's "terminal" party, driven
// through the two cloud tasks.
#include "terminal/cloud_relay.h"

#include <gtest/gtest.h>

#include <fstream>

#include "daemon/config.h"
#include "support/terminal_relay_standin.h"
#include "terminal/install.h"
#include "terminal_fixture.h"

namespace obrik::terminal::testing {
namespace {

using test::run_loop_until;
using test::run_sync;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

class TerminalRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& cfg = daemon::get_config();
    cfg.cloud.partykit_host = standin.host();
    cfg.cloud.token = "tok-123";
  }

  // Relays stop before the manager's cleanup, and each shell a test started must then exit within
  // LIMIT, so no test leaves processes behind.
  void TearDown() override {
    run_sync(relay->stop_all());
    run_sync(manager->stop_cleanup());
    for (auto& p : procs) EXPECT_TRUE(run_loop_until([&] { return !p->is_alive(); }, LIMIT));
  }

  // Runs the create task as the cloud would. When it yields a session, it keeps a handle to that
  // session's process so TearDown can wait for the shell even after the session is gone.
  Json create(Json data) {
    auto result = run_sync(create_terminal_session_task(*manager, *relay, std::move(data)));
    if (result.contains("sessionId"))
      if (auto s = manager->get_session(result["sessionId"])) procs.push_back(s->proc_handle());
    return result;
  }

  Json kill(Json data) { return run_sync(kill_terminal_session_task(*manager, *relay, std::move(data))); }

  TempHome home;
  test::TerminalRelayStandIn standin;
  void make(TerminalOptions o = {}) {
    // The old relay refers to the old manager, so it is reset before that manager is replaced; the
    // new relay is bound to the new manager.
    relay.reset();
    manager = std::make_unique<TerminalSessionManager>(o);
    relay = std::make_unique<TerminalCloudRelay>(*manager);
  }

  std::unique_ptr<TerminalSessionManager> manager = std::make_unique<TerminalSessionManager>();
  std::unique_ptr<TerminalCloudRelay> relay = std::make_unique<TerminalCloudRelay>(*manager);
  std::vector<std::shared_ptr<PtyProcess>> procs;
};

TEST_F(TerminalRelay, CreateTaskJoinsTheRoomAndRelaysBothWays) {
  auto result = create({{"cwd", home.path().string()}, {"shell", "/bin/bash"}, {"userId", "user-1"}, {"taskId", "t1"}});
  ASSERT_TRUE(result.contains("sessionId")) << result.dump();
  std::string id = result["sessionId"];
  EXPECT_EQ(result["cwd"], home.path().string());
  ASSERT_EQ(standin.connections().size(), 1u);
  auto c = standin.connections()[0];
  EXPECT_EQ(c->room, "user-1:" + id);
  EXPECT_EQ(c->target, "/parties/terminal/user-1:" + id + "?daemon=true&daemonId=" + daemon::get_daemon_id());
  EXPECT_EQ(c->headers["Authorization"], "Bearer tok-123");
  auto s = manager->get_session(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->relay_ws, relay->connection(id));
  // The first prompt proves output flows from the shell to the relay, and every frame so far must
  // be an output frame with type byte zero.
  WAIT_UNTIL(!c->output.empty());  // the prompt
  for (auto& m : c->received) EXPECT_TRUE(m.binary && m.data[0] == '\0') << "the daemon sends output frames only";

  // Keystrokes as a frame and as plain text.
  c->ws->send_binary(bytes({1}) + print_marker("VIAFRAME"));
  WAIT_UNTIL(c->output.find("VIAFRAME") != std::string::npos);
  c->ws->send_text(print_marker("VIATEXT"));
  WAIT_UNTIL(c->output.find("VIATEXT") != std::string::npos);

  // Input that is not UTF-8 is typed with replacement characters.
  c->ws->send_binary(bytes({1}) +
                     "echo A\xFF"
                     "B\n");
  // 0xFF is not valid UTF-8, so the shell is typed the replacement character EF BF BD in its
  // place, and the line comes back ending in CRLF from the terminal.
  WAIT_UNTIL(c->output.find("A\xEF\xBF\xBD"
                            "B\r\n") != std::string::npos);

  // Malformed frames are ignored one by one; the connection stays.
  for (auto frame : {std::string(), bytes({2}), bytes({2, 0x28, 0x00, 0x78}), bytes({3}) + "{bad", bytes({7, 1})})
    c->ws->send_binary(frame);
  // Only this frame is well formed. If any malformed frame before it had dropped the connection,
  // the size would never become 40 by 120; bytes past the first four payload bytes are ignored.
  c->ws->send_binary(bytes({2, 0x28, 0x00, 0x78, 0x00, 0x09, 0x09}));
  WAIT_UNTIL(s->dimensions().rows == 40 && s->dimensions().cols == 120);
  c->ws->send_binary(bytes({1}) + "echo SIZE:$(stty size)\n");
  WAIT_UNTIL(c->output.find("SIZE:40 120\r\n") != std::string::npos);

  // Output bytes travel raw, a character split between two reads included.
  std::string content;
  // 2500 groups of 11 bytes (a 4-byte character, two letters, a 2-byte and a 3-byte character)
  // give 27500 bytes, enough that reads from the terminal cut through characters.
  for (int i = 0; i < 2500; ++i)
    content +=
        "\xF0\x9F\x98\x80"
        "ab\xC3\xA9\xE2\x82\xAC";
  std::ofstream(home.path() / "emoji.txt", std::ios::binary) << content;
  c->ws->send_text("cat " + (home.path() / "emoji.txt").string() + "; " + print_marker("CATDONE"));
  WAIT_UNTIL(c->output.find("CATDONE") != std::string::npos);
  // The whole file must appear unbroken in the joined output, so no split character was replaced
  // or lost.
  EXPECT_NE(c->output.find(content), std::string::npos);

  // Kill: the relay closes first, so the browser never sees the exit notice; then the shell ends.
  EXPECT_EQ(kill({{"sessionId", id}}), (Json{{"ok", true}}));
  WAIT_UNTIL(c->closed);
  EXPECT_EQ(c->output.find("[Process exited]"), std::string::npos);
  EXPECT_EQ(manager->get_session(id), nullptr);
  EXPECT_EQ(relay->connection(id), nullptr);
  WAIT_UNTIL(!procs.back()->is_alive());
}

TEST_F(TerminalRelay, OutputWrittenBeforeTheRelayOpensReachesItFirst) {
  // A local-only session prints something, then a relay joins it: the browser gets the earlier
  // output before anything live, not a blank screen until the next keystroke.
  auto result = create({{"cwd", home.path().string()}, {"shell", "/bin/sh"}});
  std::string id = result["sessionId"];
  auto s = manager->get_session(id);
  ASSERT_TRUE(s);
  manager->send_input(id, print_marker("BEFORE"));
  WAIT_UNTIL(s->get_buffer().find("BEFORE") != std::string::npos);
  run_sync(relay->start_relay(id, "user-2"));
  ASSERT_EQ(standin.connections().size(), 1u);
  auto c = standin.connections()[0];
  WAIT_UNTIL(c->output.find("BEFORE") != std::string::npos);
  manager->send_input(id, print_marker("AFTER"));
  WAIT_UNTIL(c->output.find("AFTER") != std::string::npos);
  EXPECT_LT(c->output.find("BEFORE"), c->output.find("AFTER"));
  // find equal to rfind means BEFORE appears once: the buffered output was not delivered both as
  // replay and live.
  EXPECT_EQ(c->output.find("BEFORE"), c->output.rfind("BEFORE")) << "the earlier output came twice";
}

TEST_F(TerminalRelay, WithoutUserIdTheSessionIsLocalOnly) {
  ::setenv("SHELL", "/bin/bash", 1);
  // An empty cwd falls back to the home directory and the shell comes from SHELL; with no userId
  // no relay connection is opened.
  auto result = create({{"cwd", ""}});
  ASSERT_TRUE(result.contains("sessionId")) << result.dump();
  EXPECT_EQ(result["cwd"], home.path().string());
  auto s = manager->get_session(result["sessionId"]);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->shell, "/bin/bash");
  EXPECT_EQ(s->relay_ws, nullptr);
  test::run_ready_handlers();
  EXPECT_TRUE(standin.connections().empty());
}

TEST_F(TerminalRelay, TaskErrorsAreAnswersNotFailures) {
  EXPECT_EQ(kill({{"taskId", "t"}}), (Json{{"error", "Missing sessionId"}}));
  EXPECT_EQ(kill({{"sessionId", ""}}), (Json{{"error", "Missing sessionId"}}));
  EXPECT_EQ(kill({{"sessionId", "unknown"}}), (Json{{"ok", true}}));

  auto missing = (home.path() / "gone").string();
  EXPECT_EQ(create({{"cwd", missing}, {"userId", "u"}}),
            (Json{{"error", "Working directory does not exist: " + missing}}));
  auto no_shell = create({{"shell", "/nonexistent/shell"}, {"userId", "u"}});
  ASSERT_TRUE(no_shell.contains("error"));
  EXPECT_NE(no_shell["error"].get<std::string>().find("/nonexistent/shell"), std::string::npos);
  // A cwd that is not a string is answered with an error too. None of these failed creates leaves
  // a session or a relay connection behind.
  EXPECT_TRUE(create({{"cwd", 42}}).contains("error"));
  EXPECT_EQ(manager->session_count(), 0u);
  test::run_ready_handlers();
  EXPECT_TRUE(standin.connections().empty());
}

TEST_F(TerminalRelay, UnreachableRelayLeavesAWorkingLocalSession) {
  // Nothing is expected to listen on port 1, so the connect fails, yet the task still returns a
  // session id with no relay attached.
  daemon::get_config().cloud.partykit_host = "localhost:1";
  auto result = create({{"userId", "u"}});
  ASSERT_TRUE(result.contains("sessionId")) << result.dump();
  std::string id = result["sessionId"];
  EXPECT_EQ(relay->connection(id), nullptr);
  EXPECT_EQ(manager->get_session(id)->relay_ws, nullptr);
}

TEST_F(TerminalRelay, OpenRelayKeepsTheSessionAliveUntilTheCloudCloses) {
  TerminalOptions o;
  o.grace_period = 300ms;
  o.cleanup_interval = 100ms;
  make(o);
  manager->start_cleanup();

  std::string relayed = create({{"userId", "u"}})["sessionId"];
  std::string local = create({})["sessionId"];
  // With a 300 ms grace period and a 100 ms sweep, the unwatched local session expires quickly,
  // while the relayed one survives a further second of sweeps.
  WAIT_UNTIL(manager->get_session(local) == nullptr);
  EXPECT_NE(manager->get_session(relayed), nullptr);
  run_loop_until([] { return false; }, 1s);
  EXPECT_NE(manager->get_session(relayed), nullptr);

  standin.close_all();
  WAIT_UNTIL(manager->get_session(relayed) == nullptr);
}

TEST_F(TerminalRelay, StopAllClosesEveryConnection) {
  std::string a = create({{"userId", "u"}})["sessionId"];
  std::string b = create({{"userId", "u"}})["sessionId"];
  ASSERT_EQ(standin.connections().size(), 2u);
  run_sync(relay->stop_all());
  WAIT_UNTIL(standin.connections()[0]->closed && standin.connections()[1]->closed);
  EXPECT_EQ(relay->connection(a), nullptr);
  EXPECT_EQ(manager->get_session(b)->relay_ws, nullptr);
  EXPECT_NE(manager->get_session(a), nullptr) << "stopping relays leaves the sessions to the manager";
}

}  // namespace
}  // namespace obrik::terminal::testing
