#pragma once
// What the terminal tests share: a throw-away home and configuration, a scriptable in-memory
// viewer, a local server carrying the terminal WebSocket, and a recording WebSocket client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http_server.h"
#include "core/router.h"
#include "core/websocket.h"
#include "support/run.h"
#include "terminal/session_manager.h"

namespace obrik::terminal::testing {

using namespace std::chrono_literals;
inline constexpr auto LIMIT = 20s;  // guard against a hanging test, not a timing check

// A viewer the test drives: records every message; while `stalled`, nothing it is sent leaves
// its queue, as with a peer that stopped reading.
class FakeViewer : public core::WebSocket {
 public:
  FakeViewer();
  Awaitable<std::optional<core::WsMessage>> receive() override;
  void send(core::WsMessage msg) override;
  std::size_t queued_bytes() const override { return queued_; }
  Awaitable<void> drained() override;
  void close(std::uint16_t code, std::string reason) override;
  Awaitable<void> close_and_wait(std::uint16_t code, std::string reason) override;
  bool is_open() const override { return open_; }
  std::optional<std::uint16_t> peer_close_code() const override { return std::nullopt; }

  // Lets everything queued go (the peer read it).
  void drain();

  bool stalled = false;
  std::vector<core::WsMessage> sent;
  std::string text;  // every message sent, joined
  std::size_t max_queued = 0;
  std::optional<std::uint16_t> close_code;

 private:
  bool open_ = true;
  std::size_t queued_ = 0;
  asio::steady_timer wake_;
};

// HOME, SHELL and the configuration directory point into a temporary directory for one test.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_home_, old_shell_;
};

// The terminal WebSocket on a loopback port, over a manager of the test's own.
class LocalTerminalServer {
 public:
  explicit LocalTerminalServer(TerminalSessionManager& manager);
  ~LocalTerminalServer();
  std::uint16_t port() const { return server_->port(); }

 private:
  core::Router router_;
  std::unique_ptr<core::HttpServer> server_;
};

// A WebSocket client that records everything it receives (reading in the background), or does
// not read at all when started `reading = false`.
struct RecordingClient {
  std::shared_ptr<core::WebSocket> ws;
  std::vector<core::WsMessage> messages;
  std::string text;  // text messages joined
  bool closed = false;
  std::optional<std::uint16_t> close_code;

  // The sessionId of the "session_started" message, if one came.
  std::optional<std::string> started_id() const;
  bool has(const std::string& needle) const { return text.find(needle) != std::string::npos; }
};

std::shared_ptr<RecordingClient> connect(std::uint16_t port, const std::string& query = {},
                                         const std::vector<std::pair<std::string, std::string>>& headers = {},
                                         bool reading = true);

// Whether the process `pid` is gone (or a zombie that is no longer ours to reap).
bool process_gone(pid_t pid);

// Runs the loop until `cond` holds; fails the test when it does not within LIMIT.
#define WAIT_UNTIL(cond) \
  ASSERT_TRUE(::obrik::test::run_loop_until([&] { return static_cast<bool>(cond); }, LIMIT)) << #cond

// A command line that prints `word` without the terminal's echo of the command containing it.
std::string print_marker(const std::string& word);

}  // namespace obrik::terminal::testing
