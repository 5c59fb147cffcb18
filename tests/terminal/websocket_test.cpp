// WebSocket /api/terminal/ws end to end: a real server, a real client, real shells.
#include <gtest/gtest.h>

#include <fstream>

#include "daemon/config.h"
#include "terminal/session_manager.h"
#include "terminal_fixture.h"

namespace obrik::terminal::testing {
namespace {

using test::run_loop_until;
using test::run_sync;

// Members are built in declaration order (home, manager, server) and destroyed in reverse. The
// server therefore stops before the manager, and HOME is restored last.
class TerminalWebSocket : public ::testing::Test {
 protected:
  // Shells are stopped through the manager before TempHome removes their working directory.
  void TearDown() override {
    for (auto& c : clients)
      if (c->ws->is_open()) run_sync(c->ws->close_and_wait(1000, {}));
    run_sync(manager.stop_cleanup());
  }

  std::shared_ptr<RecordingClient> open(const std::string& query = {},
                                        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // Every client is kept so that TearDown can close whichever are still open.
    clients.push_back(connect(server.port(), query, headers));
    return clients.back();
  }

  // Opens a viewer and waits for its session to start.
  std::shared_ptr<RecordingClient> open_started(const std::string& query = {}) {
    auto c = open(query);
    // This also returns once the client is closed, so a refused start fails fast instead of
    // waiting for LIMIT. Callers still check started_id themselves.
    EXPECT_TRUE(run_loop_until([&] { return c->started_id().has_value() || c->closed; }, LIMIT));
    return c;
  }

  TempHome home;
  TerminalSessionManager manager;
  LocalTerminalServer server{manager};
  std::vector<std::shared_ptr<RecordingClient>> clients;
};

TEST_F(TerminalWebSocket, NewSessionEchoesKeystrokesAndKeepsUtf8Whole) {
  auto c = open_started("cwd=" + home.path().string());
  ASSERT_TRUE(c->started_id());
  // The cwd comes from the query, and the shell from the SHELL that TempHome set.
  auto s = manager.get_session(*c->started_id());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cwd, home.path().string());
  EXPECT_EQ(s->shell, "/bin/sh");

  std::string content;
  // 2000 repetitions of multi-byte characters make output long enough to span several
  // pseudo-terminal reads. Any character split between reads would then show up as U+FFFD.
  for (int i = 0; i < 2000; ++i) content += "\xE2\x82\xAC\xF0\x9F\x98\x80x\xC3\xA9";
  { std::ofstream(home.path() / "u.txt", std::ios::binary) << content; }
  // The marker appears only after cat finishes, so once it arrives the whole file has been
  // received.
  c->ws->send_text("cat u.txt; " + print_marker("THEEND"));
  WAIT_UNTIL(c->has("THEEND"));
  EXPECT_TRUE(c->has(content));
  EXPECT_FALSE(c->has("\xEF\xBF\xBD"));
  // Only text messages go to the desktop shell.
  for (auto& m : c->messages) EXPECT_FALSE(m.binary);
}

TEST_F(TerminalWebSocket, ReconnectWithIdReplaysThenReportsTheSameSession) {
  auto first = open_started();
  std::string id = *first->started_id();
  first->ws->send_text(print_marker("BEFORERELOAD"));
  WAIT_UNTIL(first->has("BEFORERELOAD"));
  run_sync(first->ws->close_and_wait(1000, {}));
  // Waiting for the first viewer to detach ensures the second one attaches to an unwatched
  // session.
  WAIT_UNTIL(manager.get_session(id)->clients().empty());

  auto second = open_started("sessionId=" + id);
  ASSERT_EQ(second->started_id(), id);
  ASSERT_GE(second->messages.size(), 4u);
  // The replay comes first, wrapped in hide-cursor and show-cursor sequences, and only then does
  // session_started arrive.
  EXPECT_EQ(second->messages[0].data, "\x1b[?25l");
  EXPECT_NE(second->messages[1].data.find("BEFORERELOAD"), std::string::npos);
  EXPECT_EQ(second->messages[2].data, "\x1b[?25h");
  EXPECT_NE(second->messages[3].data.find("session_started"), std::string::npos);
  EXPECT_EQ(manager.session_count(), 1u);
}

TEST_F(TerminalWebSocket, StaleOrExitedIdGivesANewSession) {
  // An unknown id starts a new session instead of being refused.
  auto c = open_started("sessionId=00000000-0000-4000-8000-000000000000");
  ASSERT_TRUE(c->started_id());
  EXPECT_NE(*c->started_id(), "00000000-0000-4000-8000-000000000000");

  std::string id = *c->started_id();
  c->ws->send_text("exit\n");
  // Once the shell has exited, its id no longer attaches.
  WAIT_UNTIL(c->has("[Process exited]"));
  auto again = open_started("sessionId=" + id);
  ASSERT_TRUE(again->started_id());
  EXPECT_NE(*again->started_id(), id);
}

TEST_F(TerminalWebSocket, ControlMessagesAndTypedText) {
  // Zero rows and cols at start are raised to 1.
  auto c = open_started("rows=0&cols=0");
  auto s = manager.get_session(*c->started_id());
  EXPECT_EQ(s->dimensions().rows, 1);
  EXPECT_EQ(s->dimensions().cols, 1);

  struct Case {
    std::string message;
    int rows, cols;  // dimensions after it
  } cases[] = {
      {R"({"type":"resize","rows":40,"cols":120})", 40, 120},
      {R"({"type":"resize","rows":"50","cols":100.7})", 50, 100},
      {R"({"type":"resize"})", 24, 80},
      {R"({"type":"resize","rows":0,"cols":65535})", 0, 65535},
      {R"({"type":"resize","rows":99999999,"cols":-5})", 65535, 0},
      {R"({"type":"attach","sessionId":"x"})", 65535, 0},
  };
  // The cases show that string numbers are parsed and fractions truncated, and that a bare resize
  // gives 24x80. During a resize, values are clamped to 0..65535. An attach message leaves the
  // size unchanged.
  for (auto& k : cases) {
    c->ws->send_text(k.message);
    WAIT_UNTIL(s->dimensions().rows == k.rows && s->dimensions().cols == k.cols) << k.message;
  }
  // A known size is set first so the next step can show it stays unchanged.
  c->ws->send_text(R"({"type":"resize","rows":10,"cols":10})");
  WAIT_UNTIL(s->dimensions().rows == 10);
  // Not a usable resize: typed into the shell as it is (the shell then echoes it).
  c->ws->send_text(R"({"type":"resize","rows":"many","cols":5})");
  WAIT_UNTIL(c->has(R"("rows":"many")"));
  EXPECT_EQ(s->dimensions().rows, 10);
  c->ws->send_text("[1,2]");
  WAIT_UNTIL(c->has("[1,2]"));
}

TEST_F(TerminalWebSocket, ForeignOriginIsRefusedBeforeAnySessionExists) {
  auto evil = open({}, {{"Origin", "https://evil.example"}});
  WAIT_UNTIL(evil->closed);
  // 1008 is the policy-violation close code. No session is created.
  EXPECT_EQ(evil->close_code, 1008);
  EXPECT_EQ(manager.session_count(), 0u);
  EXPECT_FALSE(evil->started_id());

  for (const char* origin : {"tauri://localhost", "http://tauri.localhost", "http://localhost:3000"}) {
    auto ok = open({}, {{"Origin", origin}});
    WAIT_UNTIL(ok->started_id().has_value()) << origin;
  }
  auto no_origin = open_started();
  EXPECT_TRUE(no_origin->started_id());
}

TEST_F(TerminalWebSocket, BadStartsCloseWithoutLeavingASession) {
  auto missing = open("cwd=" + (home.path() / "does-not-exist").string());
  WAIT_UNTIL(missing->closed);
  EXPECT_FALSE(missing->started_id());
  EXPECT_TRUE(missing->text.empty()) << "only the session limit is reported to the viewer";

  auto bad_rows = open("rows=abc");
  WAIT_UNTIL(bad_rows->closed);
  EXPECT_EQ(bad_rows->close_code, 1008);

  ::setenv("SHELL", (home.path() / "no-shell").c_str(), 1);
  auto no_shell = open();
  WAIT_UNTIL(no_shell->closed);
  EXPECT_FALSE(no_shell->started_id());
  EXPECT_EQ(manager.session_count(), 0u);
}

TEST_F(TerminalWebSocket, EleventhTerminalWithTenWatchedSessionsIsRefusedInRed) {
  // Ten sessions, each with a viewer attached.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(open_started()->started_id());
  auto eleventh = open();
  WAIT_UNTIL(eleventh->closed);
  EXPECT_EQ(eleventh->text, "\r\n\x1b[31mMax terminal sessions (10) reached\x1b[0m\r\n");
  EXPECT_EQ(manager.session_count(), 10u);
}

TEST_F(TerminalWebSocket, BinaryMessageEndsTheConnectionButNotTheSession) {
  auto c = open_started();
  std::string id = *c->started_id();
  // Binary frames are not taken as input. The connection closes, but the shell keeps running.
  c->ws->send_binary(std::string("\x01ls\n", 4));
  WAIT_UNTIL(c->closed);
  WAIT_UNTIL(manager.get_session(id)->clients().empty());
  EXPECT_TRUE(manager.get_session(id)->is_alive());
}

TEST_F(TerminalWebSocket, ViewerLeavingDuringTheReplayLeavesTheSessionIntact) {
  auto c = open_started();
  std::string id = *c->started_id();
  // 100000 bytes of output fill the session's replay.
  c->ws->send_text("head -c 100000 /dev/zero | tr '\\0' y; " + print_marker("FULL"));
  WAIT_UNTIL(c->has("FULL"));
  for (int i = 0; i < 5; ++i) {
    // Connect and drop at once, before reading a byte of the 64 KiB replay.
    auto quitter = connect(server.port(), "sessionId=" + id, {}, false);
    run_sync(quitter->ws->close_and_wait(1000, {}));
  }
  // All five quitters must be detached, leaving only the original viewer.
  WAIT_UNTIL(manager.get_session(id)->clients().size() == 1u);
  c->ws->send_text(print_marker("STILLHERE"));
  WAIT_UNTIL(c->has("STILLHERE"));
}

TEST_F(TerminalWebSocket, SessionStartsInTheFirstRegisteredRepository) {
  auto repo = home.path() / "repo";
  std::filesystem::create_directories(repo);
  // A registered repository becomes the default cwd when the query gives none.
  daemon::get_config().repos.push_back(daemon::RepoConfig{repo.string()});
  auto c = open_started();
  EXPECT_EQ(manager.get_session(*c->started_id())->cwd, repo.string());
}

}  // namespace
}  // namespace obrik::terminal::testing
